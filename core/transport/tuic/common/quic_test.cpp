#include "core/transport/tuic/common/quic.h"

#include "core/component/resolver/resolver.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/async.h"
#include "core/transport/tuic/congestion/bbr_sender.h"
#include "core/transport/tuic/congestion/cubic_sender.h"
#include "core/transport/tuic/congestion_v2/bbr_sender.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace veltrane::transport::tuic::common {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

struct PKI {
  tls::testcerts::Issued ca = tls::testcerts::MakeCA("tuic test CA");
  tls::testcerts::Issued leaf = tls::testcerts::MakeLeaf("quic.test", {"quic.test"}, &ca);

  quic::TLSSettings Server() const {
    quic::TLSSettings s;
    auto der = leaf.Cert.Raw();
    s.certChain.push_back(std::vector<uint8_t>(der.begin(), der.end()));
    s.keyPEM = leaf.KeyPEM;
    s.alpn.push_back("test");
    return s;
  }
  quic::TLSSettings Client(std::string alpn) const {
    quic::TLSSettings s;
    s.serverName = "quic.test";
    auto der = ca.Cert.Raw();
    s.rootCAs.push_back(std::vector<uint8_t>(der.begin(), der.end()));
    s.alpn.push_back(std::move(alpn));
    return s;
  }
};
const PKI& Certs() {
  static PKI p;
  return p;
}

class FixedResolver : public dialer::HostResolver {
 public:
  explicit FixedResolver(std::vector<std::string> ips) {
    for (const auto& s : ips) ips_.push_back(*netip::IPAddr::Parse(s));
  }
  asio::awaitable<Result<dialer::IPList>> LookupIP(Context::Ptr, std::string) override { co_return Only(0); }
  asio::awaitable<Result<dialer::IPList>> LookupIPv4(Context::Ptr, std::string) override { co_return Only(4); }
  asio::awaitable<Result<dialer::IPList>> LookupIPv6(Context::Ptr, std::string) override { co_return Only(6); }

 private:
  Result<dialer::IPList> Only(int v) {
    dialer::IPList out;
    for (const auto& ip : ips_)
      if (v == 0 || (v == 4) == ip.Is4()) out.push_back(ip);
    return out;
  }
  dialer::IPList ips_;
};

// Opens plain UDP sockets and remembers what it was asked for.
class RecordingPacketDialer : public PacketDialer {
 public:
  explicit RecordingPacketDialer(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  struct Call {
    std::string network, address;
    netip::AddrPort remote;
  };
  std::vector<Call> calls;
  std::vector<net::PacketConnPtr> opened;
  Error fail;

  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr, std::string network, std::string address,
                                                          netip::AddrPort remote) override {
    calls.push_back({network, address, remote});
    if (fail) co_return fail;
    auto any = *netip::IPAddr::Parse(remote.addr.Is4() ? "0.0.0.0" : "::");
    auto pc = net::UdpConn::Listen(ex_, {any, 0});
    if (!pc) co_return pc.error();
    opened.push_back(*pc);
    co_return net::PacketConnPtr(*pc);
  }

 private:
  asio::any_io_executor ex_;
};

// A QUIC server on 127.0.0.1 and [::1] with one port; it keeps what it
// accepted and echoes each stream.
struct Server {
  asio::io_context& io;
  quic::ListenerPtr v4, v6;
  std::vector<quic::ConnectionPtr> accepted4, accepted6;
  uint16_t port = 0;

  explicit Server(asio::io_context& ctx) : io(ctx) {
    auto pc4 = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
    port = (*pc4)->LocalAddr().Port();
    auto pc6 = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("::1"), port});
    EXPECT_TRUE(pc6.ok()) << pc6.error().Message();
    v4 = *quic::Listener::Listen(*pc4, Certs().Server(), {});
    v6 = *quic::Listener::Listen(*pc6, Certs().Server(), {});
    asio::co_spawn(io, Accept(v4, &accepted4), asio::detached);
    asio::co_spawn(io, Accept(v6, &accepted6), asio::detached);
  }
  ~Server() {
    v4->Close();
    v6->Close();
    io.run_for(50ms);
  }
  static asio::awaitable<void> Accept(quic::ListenerPtr l, std::vector<quic::ConnectionPtr>* out) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      out->push_back(*c);
      asio::co_spawn((*c)->GetExecutor(), Echo(*c), asio::detached);
    }
  }
  static asio::awaitable<void> Echo(quic::ConnectionPtr c) {
    for (;;) {
      auto s = co_await c->AcceptStream();
      if (!s) co_return;
      std::vector<uint8_t> b(65536);
      for (;;) {
        auto r = co_await (*s)->Read(b);
        if (r.n) {
          if (auto awaited = co_await (*s)->Write(std::span(b).first(r.n)); awaited.ec) break;
        }
        if (r.ec) break;
      }
      (*s)->CloseWrite();
    }
  }
};

struct Fixture {
  asio::io_context io;
  Server server{io};
  std::shared_ptr<RecordingPacketDialer> pd = std::make_shared<RecordingPacketDialer>(io.get_executor());

  Fixture() { resolver::GlobalDisableIPv6.Store(false); }
  asio::awaitable<Result<QuicDialed>> Dial(std::string address, std::vector<std::string> answers,
                                           std::string alpn = "test") {
    std::vector<dialer::Option> opts;
    opts.push_back(dialer::WithResolver(std::make_shared<FixedResolver>(std::move(answers))));
    co_return co_await DialQuic(Context::Background(), std::move(address), std::move(opts), pd,
                                Certs().Client(std::move(alpn)), quic::Config{}, DialQuicOption{});
  }
};

// Resolver answers. No braced lists at calls inside coroutines: g++ 12
// rejects their backing arrays there.
std::vector<std::string> BothFamilies() { return {"127.0.0.1", "::1"}; }
std::vector<std::string> OnlyV4() { return {"127.0.0.1"}; }

// Round trip of a few bytes on a new stream.
asio::awaitable<bool> Echoes(quic::Connection& c) {
  auto s = co_await c.OpenStream();
  if (!s) co_return false;
  std::vector<uint8_t> msg(3000, 7), got(msg.size());
  co_await (*s)->Write(msg);
  (*s)->CloseWrite();
  auto ec = co_await net::ReadFull(**s, got);
  co_return !ec && got == msg;
}

TEST(DialQuic, DualStackRaceKeepsOneConnectionAndClosesTheLoserWithCodeZero) {
  Fixture f;
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto r = co_await f.Dial("quic.test:" + std::to_string(f.server.port), BothFamilies());
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      co_return;
    }
    // Both attempts went to the packet dialer with numeric addresses.
    EXPECT_EQ(f.pd->calls.size(), 2u);
    for (auto& c : f.pd->calls) {
      EXPECT_EQ(c.network, "udp");
      EXPECT_EQ(c.address, "");
      EXPECT_EQ(c.remote.port, f.server.port);
    }
    // The loser's server side ends at once on its close (code 0, see
    // quicNetConn's test), long before any time-out; the winner's stays.
    const bool won4 = r->conn->RemoteAddr().IP().Is4();
    EXPECT_EQ(r->pc->LocalAddr().IP().Is4(), won4);
    auto& loser = won4 ? f.server.v6 : f.server.v4;
    auto& winner = won4 ? f.server.v4 : f.server.v6;
    for (int i = 0; i < 200 && loser->NumConnections() != 0; i++) co_await Sleep(10ms);
    EXPECT_EQ(loser->NumConnections(), 0u);
    EXPECT_EQ(winner->NumConnections(), 1u);
    // The loser's socket is closed too.
    auto& lost_pc = f.pd->opened[0]->LocalAddr().IP().Is4() == won4 ? f.pd->opened[1] : f.pd->opened[0];
    std::vector<uint8_t> b(10);
    lost_pc->SetReadDeadline(net::Clock::now() + 2s);
    auto rd = co_await lost_pc->ReadFrom(b);
    EXPECT_EQ(rd.ec, make_error_code(NetErrc::closed));
    EXPECT_TRUE(co_await Echoes(*r->conn));
    EXPECT_EQ(winner->NumConnections(), 1u);
    r->conn->CloseWithError(0, "");
  }());
}

TEST(DialQuic, FailuresLeaveNoSocket) {
  Fixture f;
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    co_await Sleep(10ms);
    const size_t before = OpenFds();
    const std::string addr = "quic.test:" + std::to_string(f.server.port);
    // A refused handshake, over both families.
    for (int i = 0; i < 2; i++) {
      auto r = co_await f.Dial(addr, BothFamilies(), "nope");
      EXPECT_FALSE(r.ok());
    }
    EXPECT_EQ(f.pd->opened.size(), 4u);
    co_await Sleep(50ms);
    EXPECT_EQ(OpenFds(), before);
    // The packet dialer's error comes back as it was.
    f.pd->fail = Error::New("no socket today");
    auto r = co_await f.Dial("127.0.0.1:" + std::to_string(f.server.port), OnlyV4());
    EXPECT_TRUE(!r.ok() && r.error().Is(f.pd->fail)) << (r.ok() ? "" : r.error().Message());
  }());
}

TEST(QuicNetConn, StreamCallsFailWithTheirTextsAndCloseEndsWithCodeZero) {
  Fixture f;
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto pc = net::UdpConn::Listen(f.io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
    auto c = co_await quic::Dial(*pc, f.server.v4->Addr(), Certs().Client("test"), {});
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      co_return;
    }
    auto q = std::make_shared<quicNetConn>(*c, *pc);
    EXPECT_TRUE(co_await Echoes(*q->Conn));  // the server has accepted it
    std::vector<uint8_t> b(10);
    auto rr = co_await q->Read(b);
    EXPECT_EQ(rr.ec, make_error_code(QuicNetConnErrc::read));
    EXPECT_EQ(rr.ec.message(), "should not call Read on quicNetConn");
    auto wr = co_await q->Write(b);
    EXPECT_EQ(wr.ec.message(), "should not call Write on quicNetConn");
    EXPECT_EQ(make_error_code(QuicNetConnErrc::set_deadline).message(), "should not call SetDeadline on quicNetConn");
    EXPECT_EQ(make_error_code(QuicNetConnErrc::set_read_deadline).message(),
              "should not call SetReadDeadline on quicNetConn");
    EXPECT_EQ(make_error_code(QuicNetConnErrc::set_write_deadline).message(),
              "should not call SetWriteDeadline on quicNetConn");
    q->SetDeadline(net::Clock::now());  // logged, nothing else
    EXPECT_EQ(q->RemoteAddr(), f.server.v4->Addr());
    EXPECT_FALSE(q->Close());
    if (f.server.accepted4.size() != 1) {
      ADD_FAILURE() << "accepted " << f.server.accepted4.size();
      co_return;
    }
    co_await f.server.accepted4[0]->Done();
    auto why = f.server.accepted4[0]->CloseReason();
    EXPECT_TRUE(why && why->remote && why->kind == quic::Errc::application_no_error && why->reason.empty());
    (*pc)->SetReadDeadline(net::Clock::now() + 2s);
    auto rd = co_await (*pc)->ReadFrom(b);
    EXPECT_EQ(rd.ec, make_error_code(NetErrc::closed));
  }());
}

TEST(SetCongestionController, SelectionTable) {
  struct Case {
    std::string name;
    int64_t window, packet;
    std::string profile;
    std::string kind;  // "" for nothing
    int64_t initial, third;
  };
  const std::vector<Case> cases = {
      {"cubic", 0, 1280, "", "cubic", 40960, 0},
      {"cubic", 10, 1400, "", "cubic", 32 * 1400, 0},
      {"new_reno", 100, 1280, "", "reno", 40960, 0},
      {"bbr_orbis_v1", 32, 1280, "", "bbr1", 40960, 12800000},
      {"bbr_orbis_v1", 0, 1400, "", "bbr1", 32 * 1280, 12800000},
      {"bbr", 0, 1280, "aggressive", "bbr2", 32 * 1280, 20000 * 1280},
      {"bbr_orbis_v2", 10, 1400, "conservative", "bbr2", 14000, 20000 * 1400},
      // A window of 10 at 1350 bytes: 13,500 for BBR, 12,800 for v1 (which
      // counts 1280-byte packets).
      {"bbr", 10, 1350, "", "bbr2", 13500, 20000 * 1350},
      {"bbr_orbis_v1", 10, 1350, "", "bbr1", 12800, 12800000},
      {"BBR", 10, 1280, "", "", 0, 0},
      {"Cubic", 10, 1280, "", "", 0, 0},
      {"reno", 10, 1280, "", "", 0, 0},
      {"", 10, 1280, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.window) + " " + std::to_string(c.packet));
    auto cc = NewCongestionController(c.name, c.window, c.profile, c.packet);
    if (c.kind.empty()) {
      EXPECT_EQ(cc, nullptr);
      continue;
    }
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->GetCongestionWindow(), c.initial);
    if (auto* cubic = dynamic_cast<congestion::CubicSender*>(cc.get())) {
      EXPECT_EQ(c.kind, cubic->reno() ? "reno" : "cubic");
      EXPECT_EQ(cubic->MaxDatagramSize(), c.packet);
      // The ceiling: 20000 datagrams of the packet size; slow start stops
      // growing there.
      const int64_t ceiling = 20000 * c.packet;
      cubic->set_congestion_window(ceiling);
      quic::RTTStats rtt(10'000'000, 10'000'000, 10'000'000);
      cubic->SetRTTStatsProvider(&rtt);
      cubic->OnPacketSent(1000, ceiling, 1, c.packet, true);
      cubic->OnPacketAcked(1, c.packet, ceiling, 2000);
      EXPECT_EQ(cubic->GetCongestionWindow(), ceiling);
      cubic->set_congestion_window(ceiling - 1);
      cubic->OnPacketSent(3000, ceiling, 2, c.packet, true);
      cubic->OnPacketAcked(2, c.packet, ceiling, 4000);
      EXPECT_GT(cubic->GetCongestionWindow(), ceiling - 1);
    } else if (auto* b1 = dynamic_cast<congestion::BbrSender*>(cc.get())) {
      EXPECT_EQ(c.kind, "bbr1");
      EXPECT_EQ(b1->recovery_window(), c.third);
    } else if (auto* b2 = dynamic_cast<congestion_v2::BbrSender*>(cc.get())) {
      EXPECT_EQ(c.kind, "bbr2");
      EXPECT_EQ(b2->initial_congestion_window(), c.initial);
      EXPECT_EQ(b2->max_congestion_window(), c.third);
      EXPECT_EQ(b2->profile(), c.profile);
    } else {
      ADD_FAILURE() << "unexpected controller";
    }
  }
}

TEST(SetCongestionController, LiveSwapShowsOnTheRunningConnection) {
  Fixture f;
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto r = co_await f.Dial("127.0.0.1:" + std::to_string(f.server.port), OnlyV4());
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      co_return;
    }
    auto& c = *r->conn;
    const uint64_t builtin = c.Stats().congestionWindow;
    SetCongestionController(c, "reno", 10, "");  // nothing installed
    EXPECT_EQ(c.Stats().congestionWindow, builtin);
    SetCongestionController(c, "cubic", 0, "");
    EXPECT_EQ(c.Stats().congestionWindow, 40960u);
    EXPECT_TRUE(co_await Echoes(c));
    SetCongestionController(c, "bbr", 10, "standard");
    EXPECT_EQ(c.Stats().congestionWindow, 12800u);
    SetCongestionController(c, "Cubic", 0, "");
    EXPECT_EQ(c.Stats().congestionWindow, 12800u);
    EXPECT_TRUE(co_await Echoes(c));
    // Brutal at a rate; a rate of 0 leaves the controller in place.
    const uint64_t bbr = c.Stats().congestionWindow;
    SetBrutalCongestionController(c, 0);
    EXPECT_EQ(c.Stats().congestionWindow, bbr);
    SetBrutalCongestionController(c, 10'000'000);
    EXPECT_NE(c.Stats().congestionWindow, bbr);
    EXPECT_TRUE(co_await Echoes(c));
    r->conn->CloseWithError(0, "");
  }());
}

}  // namespace
}  // namespace veltrane::transport::tuic::common
