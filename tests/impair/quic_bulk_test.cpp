// Bulk data through the impairment relay arrives whole whatever controller
// sends it and however lossy the path.
#include "core/common/quic/congestion_adapter.h"
#include "core/common/quic/quic.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/async.h"
#include "core/transport/tuic/common/quic.h"
#include "core/transport/tuic/congestion_v2/brutal_sender.h"
#include "tests/support/udp_impair.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;

struct PKI {
  tls::testcerts::Issued ca = tls::testcerts::MakeCA("impair test CA");
  tls::testcerts::Issued leaf = tls::testcerts::MakeLeaf("localhost", {"localhost"}, &ca);
};
const PKI& Certs() {
  static PKI p;
  return p;
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
  return b;
}

// Reads each stream to its end and answers with the bytes' count and sum.
asio::awaitable<void> Sink(quic::ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    asio::co_spawn(
        (*c)->GetExecutor(),
        [c = *c]() -> asio::awaitable<void> {
          auto s = co_await c->AcceptStream();
          if (!s) co_return;
          std::vector<uint8_t> b(65536);
          uint64_t n = 0, sum = 0;
          for (;;) {
            auto r = co_await (*s)->Read(b);
            for (size_t i = 0; i < r.n; i++) sum = sum * 1099511628211ull + b[i] + (n + i);
            n += r.n;
            if (r.ec) break;
          }
          uint64_t out[2] = {n, sum};
          co_await (*s)->Write(std::span(reinterpret_cast<const uint8_t*>(out), sizeof out));
          (*s)->CloseWrite();
        },
        asio::detached);
  }
}

void Install(quic::Connection& c, const std::string& name) {
  if (name == "brutal") {
    quic::InstallCongestionControl(c, std::make_unique<transport::tuic::congestion_v2::BrutalSender>(8'000'000));
  } else {
    transport::tuic::common::SetCongestionController(c, name, 0, "");
  }
}

TEST(ImpairedQuic, BulkDataArrivesWholeWithEachControllerAndLoss) {
  const size_t kSize = 256 * 1024;
  const auto data = Pattern(kSize);
  uint64_t want = 0;
  for (size_t i = 0; i < kSize; i++) want = want * 1099511628211ull + data[i] + i;

  for (const char* name : {"cubic", "new_reno", "bbr_orbis_v1", "bbr", "brutal"}) {
    for (double loss : {0.0, 0.01, 0.10}) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(loss));
      asio::io_context io;
      quic::TLSSettings st;
      auto der = Certs().leaf.Cert.Raw();
      st.certChain.push_back(std::vector<uint8_t>(der.begin(), der.end()));
      st.keyPEM = Certs().leaf.KeyPEM;
      st.alpn.push_back("bulk");
      auto spc = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
      auto l = quic::Listener::Listen(*spc, st, {});
      ASSERT_TRUE(l.ok());
      asio::co_spawn(io, Sink(*l), asio::detached);

      Impairment imp;
      imp.loss = loss;
      imp.delay = 2ms;
      imp.rate = 20'000'000;
      imp.queue = 256 * 1024;
      auto srv = (*l)->Addr();
      UdpImpairRelay relay(boost::asio::ip::udp::endpoint(srv.IP().ToAsio(), srv.Port()), imp, imp, 42);

      RunCo(io, [&]() -> asio::awaitable<void> {
        quic::TLSSettings ct;
        ct.serverName = "localhost";
        auto ca = Certs().ca.Cert.Raw();
        ct.rootCAs.push_back(std::vector<uint8_t>(ca.begin(), ca.end()));
        ct.alpn.push_back("bulk");
        auto pc = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
        auto ra = relay.Addr();
        auto to = net::Address::UDP({*netip::IPAddr::Parse(ra.address().to_string()), ra.port()});
        auto c = co_await quic::Dial(*pc, to, ct, {});
        if (!c) {
          ADD_FAILURE() << c.error().Message();
          co_return;
        }
        Install(**c, name);
        auto s = co_await (*c)->OpenStream();
        if (!s) co_return;
        auto w = co_await (*s)->Write(data);
        EXPECT_FALSE(w.ec);
        (*s)->CloseWrite();
        uint64_t got[2] = {0, 0};
        auto ec = co_await net::ReadFull(**s, std::span(reinterpret_cast<uint8_t*>(got), sizeof got));
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(got[0], kSize);
        EXPECT_EQ(got[1], want);
        (*c)->CloseWithError(0, "");
      }());
      if (loss > 0) {
        EXPECT_GT(relay.Up().lost, 0u);
      }
      (*l)->Close();
      io.run_for(20ms);
    }
  }
}

}  // namespace
}  // namespace veltrane::testing
