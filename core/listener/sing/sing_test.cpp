// The listener handler: the records it hands the tunnel (addition order,
// raw addresses, the context's user last), the reserved destinations (UDP
// over TCP in both versions, a multiplexed session with a stream and a
// datagram stream), datagram sessions as NAT entries of their own, the
// keys of NewPacket, write-backs after a session ended, and the type copy.
#include "core/listener/sing/sing.h"

#include "core/common/net/deadline/pipe.h"
#include "core/common/utils/uuid.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/mux/server.h"
#include "core/transport/mux/session.h"
#include "core/transport/socks5/socks5.h"
#include "core/transport/uot/uot.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace veltrane::listener::sing {
namespace {

namespace ai = adapter::inbound;
namespace s5 = transport::socks5;
namespace uot = transport::uot;
namespace mux = transport::mux;
using testing::RunCo;
using testing::ScriptedConn;

// Keeps what it is handed; streams are closed at once.
class RecordingTunnel final : public constant::Tunnel {
 public:
  asio::awaitable<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu);
      tcp.push_back(*m);
    }
    c->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    std::lock_guard lk(mu);
    udp.push_back(*m);
    packets.push_back(std::move(p));
  }
  constant::NatTable& NatTable() override { std::abort(); }
  std::mutex mu;
  std::vector<constant::Metadata> tcp, udp;
  std::vector<constant::UDPPacketPtr> packets;
};

struct Fixture {
  std::shared_ptr<RecordingTunnel> tunnel = std::make_shared<RecordingTunnel>();
  ListenerHandlerPtr Handler(constant::Type type = constant::Type::kTrojan, ai::Additions additions = {}) {
    ListenerConfig cfg;
    cfg.Tunnel = tunnel;
    cfg.Type = type;
    cfg.Additions = std::move(additions);
    auto h = ListenerHandler::New(std::move(cfg));
    EXPECT_TRUE(h);
    return *h;
  }
};

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

net::Address V4(uint8_t d, uint16_t port) { return net::Address::Socks(netip::IPAddr::V4(10, 0, 0, d), "", port); }

TEST(ListenerHandler, BrutalIsRefused) {
  ListenerConfig cfg;
  cfg.MuxOption.Brutal.Enabled = true;
  auto h = ListenerHandler::New(cfg);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "TCP Brutal is only supported on Linux");
}

// Destination, source and inbound address first, then the listener's
// additions, then the context's, and the context's user last of all.
TEST(ListenerHandler, StreamRecordOrder) {
  Fixture f;
  auto h = f.Handler(constant::Type::kVless, {ai::WithInName("in"), ai::WithInUser("listener-user"),
                                              ai::WithSpecialRules("r")});
  asio::io_context io;
  auto conn = ScriptedConn::Make(io.get_executor(), "");
  auto ctx = WithUser(WithAdditions(Context::Background(), {ai::WithInName("ctx-name")}), "ctx-user");
  netip::IPAddr mapped = *netip::IPAddr::Parse("::ffff:192.0.2.7");
  SessionMetadata md{"", net::Address::Socks(mapped, "", 4000), net::Address::Socks({}, "example.org", 443)};
  Error err = RunCo(io, h->NewConnection(ctx, conn, md));
  EXPECT_FALSE(err);
  ASSERT_EQ(f.tunnel->tcp.size(), 1u);
  const auto& m = f.tunnel->tcp[0];
  EXPECT_EQ(m.Type, constant::Type::kVless);
  EXPECT_EQ(m.NetWork, constant::NetWork::kTCP);
  EXPECT_EQ(m.Host, "example.org");
  EXPECT_EQ(m.DstPort, 443);
  EXPECT_EQ(m.SrcIP.String(), "192.0.2.7");
  EXPECT_EQ(m.SrcPort, 4000);
  EXPECT_EQ(m.RawSrcAddr.String(), "192.0.2.7:4000");
  EXPECT_FALSE(m.RawDstAddr.IsValid());  // a name has no raw address
  EXPECT_EQ(m.InPort, 1080);            // the stream's local address
  EXPECT_EQ(m.InName, "ctx-name");
  EXPECT_EQ(m.InUser, "ctx-user");
  EXPECT_EQ(m.SpecialRules, "r");
}

TEST(ListenerHandler, ConvertMetadata) {
  constant::Metadata m;
  m.Type = constant::Type::kShadowSocks;
  m.DstPort = 53;
  EXPECT_EQ(ConvertMetadata(m).Destination.Host(), "<nil>");
  EXPECT_EQ(ConvertMetadata(m).Protocol, "ShadowSocks");
  m.DstIP = netip::IPAddr::V4(192, 0, 2, 1);
  auto c = ConvertMetadata(m);
  EXPECT_FALSE(c.Destination.IsFqdn());
  EXPECT_EQ(c.Destination.String(), "192.0.2.1:53");
  m.Host = "1.2.3.4";  // a host that is an IP text is an IP
  EXPECT_FALSE(ConvertMetadata(m).Destination.IsFqdn());
  m.Host = "dns.example";
  EXPECT_EQ(ConvertMetadata(m).Destination.Host(), "dns.example");
  EXPECT_EQ(UpstreamMetadata(ConvertMetadata(m)).Protocol, "");
}

TEST(ListenerHandler, SpecialNames) {
  EXPECT_TRUE(IsSpecialFqdn(kMuxDestination));
  EXPECT_TRUE(IsSpecialFqdn(kVmessMuxDestination));
  EXPECT_TRUE(IsSpecialFqdn(kUoTDestination));
  EXPECT_TRUE(IsSpecialFqdn(kUoTLegacyDestination));
  EXPECT_FALSE(IsSpecialFqdn(kPacketAddrDestination));
  EXPECT_FALSE(IsSpecialFqdn("example.org"));
  Fixture f;
  asio::io_context io;
  auto conn = ScriptedConn::Make(io.get_executor(), "");
  Error err = RunCo(io, f.Handler()->ParseSpecialFqdn(Context::Background(), conn,
                                                      {"", V4(1, 1), net::Address::Socks({}, "example.org", 1)}));
  EXPECT_EQ(err.Message(), "not special fqdn");
}

TEST(ListenerHandler, ShouldIgnorePacketError) {
  EXPECT_TRUE(ShouldIgnorePacketError(Error(NetErrc::eof)));
  EXPECT_TRUE(ShouldIgnorePacketError(Error(NetErrc::closed)));
  EXPECT_TRUE(ShouldIgnorePacketError(Error(NetErrc::timeout)));
  EXPECT_TRUE(ShouldIgnorePacketError(Error::Wrap("read", Error(NetErrc::closed_pipe))));
  EXPECT_TRUE(ShouldIgnorePacketError(Error(std::make_error_code(std::errc::operation_canceled))));
  EXPECT_TRUE(ShouldIgnorePacketError(Error(std::make_error_code(std::errc::connection_reset))));
  EXPECT_FALSE(ShouldIgnorePacketError(Error::New("bad packet")));
  EXPECT_FALSE(ShouldIgnorePacketError(Error(std::make_error_code(std::errc::protocol_error))));
}

// A UoT version 1 stream reaches the tunnel as datagrams, each to its own
// destination; version 2 reads its request first.
TEST(ListenerHandler, UdpOverTcp) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    Fixture f;
    auto h = f.Handler(constant::Type::kShadowSocks);
    asio::io_context io;
    auto [client, server] = net::deadline::Pipe(io.get_executor());
    net::PacketConnPtr pc;
    if (version == 1) {
      pc = uot::NewConn(client);
    } else {
      auto lazy = uot::NewLazyConn(client, {false, net::Address::UDP({netip::IPAddr::V4(10, 0, 0, 9), 9})});
      ASSERT_TRUE(lazy);
      pc = *lazy;
    }
    const std::string name(version == 1 ? kUoTLegacyDestination : kUoTDestination);
    auto send = [](net::PacketConnPtr pc) -> asio::awaitable<void> {
      const auto first = net::Address::UDP({netip::IPAddr::V4(10, 0, 0, 1), 53});
      const auto second = net::Address::UDP({netip::IPAddr::V4(10, 0, 0, 2), 54});
      const auto one = Bytes("one"), two = Bytes("two");
      co_await pc->WriteTo(one, first);
      co_await pc->WriteTo(two, second);
      pc->Close();
    };
    asio::co_spawn(io, send(pc), asio::detached);
    Error err = RunCo(io, h->NewConnection(Context::Background(), server,
                                           {"", V4(7, 7000), net::Address::Socks({}, name, 0)}));
    EXPECT_FALSE(err) << err.Message();
    ASSERT_EQ(f.tunnel->udp.size(), 2u);
    EXPECT_EQ(f.tunnel->udp[0].DstIP.String(), "10.0.0.1");
    EXPECT_EQ(f.tunnel->udp[0].DstPort, 53);
    EXPECT_EQ(f.tunnel->udp[1].DstIP.String(), "10.0.0.2");
    EXPECT_EQ(f.tunnel->udp[0].NetWork, constant::NetWork::kUDP);
    EXPECT_EQ(f.tunnel->packets[0]->LocalAddr().String(), f.tunnel->packets[1]->LocalAddr().String());
    EXPECT_TRUE(f.tunnel->tcp.empty());
  }
}

TEST(ListenerHandler, UnreadableUoTRequest) {
  Fixture f;
  asio::io_context io;
  auto conn = ScriptedConn::Make(io.get_executor(), std::string("\x05", 1));
  Error err = RunCo(io, f.Handler()->NewConnection(Context::Background(), conn,
                                                   {"", V4(1, 1), net::Address::Socks({}, std::string(kUoTDestination), 0)}));
  EXPECT_EQ(err.Message().rfind("read UoT request: ", 0), 0u) << err.Message();
  EXPECT_TRUE(f.tunnel->udp.empty());
  auto cut = ScriptedConn::Make(io.get_executor(), std::string("\x00\x01\x7f", 3));
  err = RunCo(io, f.Handler()->NewConnection(Context::Background(), cut,
                                             {"", V4(1, 1), net::Address::Socks({}, std::string(kUoTDestination), 0)}));
  EXPECT_EQ(err.Message().rfind("read UoT request: ", 0), 0u) << err.Message();
}

// A packet connection that yields the given datagrams, then ends.
class ScriptedPackets final : public net::PacketConn {
 public:
  ScriptedPackets(asio::any_io_executor ex, std::vector<std::pair<std::string, net::Address>> in)
      : ex_(std::move(ex)), in_(std::move(in)) {}
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    if (at_ == in_.size()) co_return net::PacketResult{0, {}, make_error_code(NetErrc::eof)};
    auto& [data, from] = in_[at_++];
    std::copy(data.begin(), data.end(), b.begin());
    co_return net::PacketResult{data.size(), from, {}};
  }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    written.emplace_back(std::string(b.begin(), b.end()), to.String());
    co_return std::error_code{};
  }
  std::error_code Close() override {
    closed = true;
    return {};
  }
  net::Address LocalAddr() const override { return net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 1), 1234}); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}
  std::vector<std::pair<std::string, std::string>> written;
  bool closed = false;

 private:
  asio::any_io_executor ex_;
  std::vector<std::pair<std::string, net::Address>> in_;
  size_t at_ = 0;
};

// Two sessions from one client address are two NAT entries; a reply after
// a session ended fails, one without an address too.
TEST(ListenerHandler, PacketSessions) {
  Fixture f;
  auto h = f.Handler(constant::Type::kVmess);
  asio::io_context io;
  const auto dest = net::Address::UDP({netip::IPAddr::V4(10, 0, 0, 1), 53});
  std::vector<std::shared_ptr<ScriptedPackets>> sessions;
  for (int i = 0; i < 2; i++) {
    auto pc = std::make_shared<ScriptedPackets>(io.get_executor(), std::vector<std::pair<std::string, net::Address>>{
                                                                        {"q", dest}});
    sessions.push_back(pc);
    Error err = RunCo(io, h->NewPacketConnection(WithInAddr(Context::Background(), V4(3, 3333)), pc,
                                                 {"", V4(5, 5555), V4(1, 53)}));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(pc->closed);
  }
  ASSERT_EQ(f.tunnel->packets.size(), 2u);
  EXPECT_NE(f.tunnel->packets[0]->LocalAddr().String(), f.tunnel->packets[1]->LocalAddr().String());
  EXPECT_EQ(f.tunnel->packets[0]->LocalAddr().Network(), "Vmess");
  EXPECT_EQ(f.tunnel->udp[0].SrcIP.String(), "10.0.0.5");
  EXPECT_EQ(f.tunnel->udp[0].InPort, 3333);  // the context's inbound address
  auto wb = [](constant::UDPPacketPtr p, net::Address a) -> asio::awaitable<std::string> {
    const auto payload = Bytes("a");
    auto r = co_await p->WriteBack(payload, a);
    std::string out = "ok";
    if (!r) out = r.error().Message();
    co_return out;
  };
  EXPECT_EQ(RunCo(io, wb(f.tunnel->packets[0], dest)), "writeBack to closed connection");
  EXPECT_EQ(RunCo(io, wb(f.tunnel->packets[0], net::Address())), "address is invalid");
}

// NewPacket: a non-TUN handler keys by its id and the client address, so
// two listeners never share a key; TUN keys by the client address; a type
// copy keeps the id. Replies go through init's writer.
TEST(ListenerHandler, NewPacketKeys) {
  Fixture f;
  auto a = f.Handler(constant::Type::kShadowSocks);
  auto b = f.Handler(constant::Type::kShadowSocks);
  auto tun = a->TypeMutation(constant::Type::kTun);
  EXPECT_EQ(tun->HandlerID(), a->HandlerID());
  EXPECT_EQ(tun->Type(), constant::Type::kTun);
  EXPECT_EQ(a->Type(), constant::Type::kShadowSocks);
  asio::io_context io;
  auto writer = std::make_shared<ScriptedPackets>(io.get_executor(), std::vector<std::pair<std::string, net::Address>>{});
  const netip::AddrPort key{*netip::IPAddr::Parse("2001:db8::1"), 5000};
  const SessionMetadata md{"", net::Address::Socks(key.addr, "", key.port), V4(1, 53)};
  for (const auto& h : {a, b, tun}) {
    h->NewPacket(Context::Background(), key, buf::Buffer(), md, [writer] { return writer; });
  }
  ASSERT_EQ(f.tunnel->packets.size(), 3u);
  const std::string ka = f.tunnel->packets[0]->LocalAddr().String(), kb = f.tunnel->packets[1]->LocalAddr().String();
  EXPECT_EQ(ka, utils::UUID{a->HandlerID()}.String() + ":[2001:db8::1]:5000");
  EXPECT_NE(ka, kb);
  EXPECT_EQ(f.tunnel->packets[2]->LocalAddr().String(), "[2001:db8::1]:5000");
  EXPECT_EQ(f.tunnel->udp[2].Type, constant::Type::kTun);
  auto wb = [](constant::UDPPacketPtr p) -> asio::awaitable<bool> {
    const auto reply = Bytes("reply");
    const auto from = net::Address::UDP({netip::IPAddr::V4(10, 0, 0, 1), 53});
    auto r = co_await p->WriteBack(reply, from);
    co_return bool(r);
  };
  EXPECT_TRUE(RunCo(io, wb(f.tunnel->packets[0])));
  ASSERT_EQ(writer->written.size(), 1u);
  EXPECT_EQ(writer->written[0].first, "reply");
}

// A multiplexed session: a stream and a datagram stream come back through
// the handler with their own destinations and the context's user.
TEST(ListenerHandler, MultiplexedSession) {
  Fixture f;
  auto h = f.Handler(constant::Type::kTrojan);
  asio::io_context io;
  auto [client, server] = net::deadline::Pipe(io.get_executor());
  auto session = mux::Session::Client(client, {.protocol = mux::Protocol::Smux});
  auto drive = [](mux::SessionPtr s) -> asio::awaitable<std::string> {
    auto a = co_await s->Open();
    if (!a) co_return "open";
    auto tcp = mux::NewClientStream(*a, 0, *s5::AddrFromName("example.org", 80));
    const auto get = Bytes("GET");
    co_await tcp->Write(get);
    std::array<uint8_t, 8> b{};
    auto r = co_await tcp->Read(b);  // the tunnel closed it
    auto u = co_await s->Open();
    if (!u) co_return "open udp";
    auto udp = mux::NewClientStream(*u, mux::FlagUDP | mux::FlagPacketAddr,
                                    s5::AddrFromStdAddrPort({netip::IPAddr::V4(10, 0, 0, 1), 53}));
    auto pc = mux::NewStreamPacketConn(udp, true, net::Address());
    const auto q1 = Bytes("q1"), q2 = Bytes("q2");
    const auto to1 = net::Address::UDP({netip::IPAddr::V4(10, 0, 0, 1), 53});
    const auto to2 = net::Address::UDP({netip::IPAddr::V4(10, 0, 0, 2), 53});
    co_await pc->WriteTo(q1, to1);
    co_await pc->WriteTo(q2, to2);
    co_return r.ec ? "closed" : "open";
  };
  auto ctx = WithUser(Context::Background(), "alice");
  asio::co_spawn(io, h->NewConnection(ctx, server, {"", V4(9, 900), net::Address::Socks({}, std::string(kMuxDestination), 444)}),
                 asio::detached);
  EXPECT_EQ(RunCo(io, drive(session)), "closed");
  for (int i = 0; i < 200 && f.tunnel->udp.size() < 2; i++) io.run_one_for(std::chrono::milliseconds(50));
  session->Close();
  ASSERT_EQ(f.tunnel->tcp.size(), 1u);
  EXPECT_EQ(f.tunnel->tcp[0].Host, "example.org");
  EXPECT_EQ(f.tunnel->tcp[0].InUser, "alice");
  EXPECT_EQ(f.tunnel->tcp[0].SrcIP.String(), "10.0.0.9");
  ASSERT_EQ(f.tunnel->udp.size(), 2u);
  EXPECT_EQ(f.tunnel->udp[1].DstIP.String(), "10.0.0.2");
  EXPECT_EQ(f.tunnel->udp[1].InUser, "alice");
}

// HandleSocket: an ordinary target goes to the tunnel with the
// per-connection additions last; a failing reserved-name path closes the
// connection.
TEST(ListenerHandler, HandleSocket) {
  Fixture f;
  auto h = f.Handler(constant::Type::kTrojan, {ai::WithInName("DEFAULT-TROJAN")});
  asio::io_context io;
  auto conn = ScriptedConn::Make(io.get_executor(), "");
  RunCo(io, h->HandleSocket(*s5::AddrFromName("example.org", 443), conn, {ai::WithInUser("bob")}));
  ASSERT_EQ(f.tunnel->tcp.size(), 1u);
  EXPECT_EQ(f.tunnel->tcp[0].InUser, "bob");
  EXPECT_EQ(f.tunnel->tcp[0].InName, "DEFAULT-TROJAN");
  auto bad = ScriptedConn::Make(io.get_executor(), std::string("\x09", 1));
  RunCo(io, h->HandleSocket(*s5::AddrFromName(kUoTDestination, 0), bad, {}));
  EXPECT_TRUE(bad->Closed());
  EXPECT_TRUE(f.tunnel->udp.empty());
}

}  // namespace
}  // namespace veltrane::listener::sing
