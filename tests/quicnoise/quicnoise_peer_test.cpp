// Random datagrams at the QUIC servers' ports (noise.py): a plain port
// answers only what RFC 9000 lets a stranger's datagram draw, and never a
// datagram under 1200 bytes; a port under Salamander answers nothing at all.
#include "core/transport/hysteria2/test_server.h"
#include "core/transport/shadowquic/server.h"
#include "core/transport/tuic/server.h"

#include "core/testing/process.h"
#include "core/testing/quic_pki.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using testing::QuicCerts;

net::PacketConnPtr Udp(asio::io_context& io) {
  auto r = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  EXPECT_TRUE(r.ok());
  return *r;
}

struct Answers {
  int count = -1, largest = 0, notSmaller = 0;
};

Answers Noise(uint16_t port, int count, size_t size) {
  auto r = testing::Run({PYTHON3, NOISE_PY, "127.0.0.1", std::to_string(port), std::to_string(count),
                         std::to_string(size)});
  EXPECT_EQ(r.status, 0) << r.err;
  Answers a;
  std::istringstream(r.out) >> a.count >> a.largest >> a.notSmaller;
  return a;
}

// The servers, on a thread of their own.
struct Servers {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<transport::tuic::Server> tuic;
  std::shared_ptr<transport::shadowquic::Server> shadowquic;
  std::shared_ptr<transport::hysteria2::testing::TestServer> hy2, hy2Salamander;
  std::thread thread;

  Servers() {
    transport::tuic::ServerOption to;
    to.TlsConfig = QuicCerts().Server();
    to.TlsConfig.alpn = {"h3"};
    to.Users[{1, 2, 3}] = "secret";
    to.HandleTcpFn = [](net::ConnPtr, transport::socks5::Addr, std::string) -> asio::awaitable<Error> { co_return Error{}; };
    to.HandleUdpFn = [](transport::tuic::ServerUDPPacket) -> asio::awaitable<void> { co_return; };
    tuic = *transport::tuic::Server::New(std::move(to), Udp(io));
    asio::co_spawn(io, [s = tuic]() -> asio::awaitable<void> { co_await s->Serve(); }, asio::detached);

    transport::shadowquic::ServerOption so;
    so.TLSConfig = QuicCerts().Server();
    so.HandleTcpFn = [](net::ConnPtr, transport::socks5::Addr, std::string) -> asio::awaitable<Error> { co_return Error{}; };
    so.HandleUdpFn = [](transport::shadowquic::ServerUDPPacket) -> asio::awaitable<void> { co_return; };
    shadowquic = *transport::shadowquic::Server::New(std::move(so), Udp(io));
    asio::co_spawn(io, [s = shadowquic]() -> asio::awaitable<void> { (void)co_await s->Serve(); }, asio::detached);

    using transport::hysteria2::testing::TestServer;
    using transport::hysteria2::testing::TestServerOptions;
    TestServerOptions ho;
    hy2 = TestServer::Start(io.get_executor(), QuicCerts().Server(), ho);
    ho.salamander = "cry me a river";
    hy2Salamander = TestServer::Start(io.get_executor(), QuicCerts().Server(), ho);
    thread = std::thread([this] { io.run(); });
  }
  ~Servers() {
    asio::post(io, [this] {
      tuic->Close();
      shadowquic->Close();
      hy2->Close();
      hy2Salamander->Close();
    });
    work.reset();
    std::this_thread::sleep_for(100ms);
    io.stop();
    thread.join();
  }
};

TEST(QuicNoise, RandomDatagramsDrawOnlyWhatTheRulesAllow) {
  Servers s;
  struct Case {
    const char* name;
    uint16_t port;
    bool obfuscated;
  };
  const std::vector<Case> cases = {
      {"TUIC", s.tuic->Listener()->Addr().Port(), false},
      {"ShadowQUIC", s.shadowquic->Addr().Port(), false},
      {"Hysteria 2", s.hy2->Addr().Port(), false},
      {"Hysteria 2 with Salamander", s.hy2Salamander->Addr().Port(), true},
  };
  for (const auto& c : cases) {
    for (size_t size : {100, 1199, 1200, 1400}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
      auto a = Noise(c.port, 10, size);
      std::printf("%s, 10 datagrams of %zu bytes: %d answers (largest %d bytes)\n", c.name, size, a.count, a.largest);
      if (c.obfuscated || size < 1200) {
        EXPECT_EQ(a.count, 0);
      } else {
        EXPECT_GE(a.count, 0);
        EXPECT_LE(a.count, 10);
      }
      EXPECT_EQ(a.notSmaller, 0);
    }
  }
}

}  // namespace
}  // namespace veltrane
