#include "core/listener/socks/socks.h"

#include "core/adapter/inbound/settings.h"
#include "core/common/net/packet/enhance.h"
#include "core/common/runtime/runtime.h"
#include "core/common/sockopt/sockopt.h"
#include "core/listener/base/listen.h"
#include "core/listener/base/tls.h"
#include "core/listener/socks/socks4.h"
#include "core/log/log.h"
#include "core/transport/socks5/socks5.h"

#include <map>
#include <mutex>

namespace veltrane::listener::socks {
namespace {

namespace s5 = transport::socks5;
namespace ai = adapter::inbound;

// Open UDP associations per (listen address, client IP).
std::mutex g_assoc_mu;
std::map<std::pair<std::string, std::string>, int> g_assoc;

void AddAssociation(const std::string& listen, const netip::IPAddr& ip) {
  std::lock_guard lock(g_assoc_mu);
  ++g_assoc[{listen, ip.Unmap().String()}];
}

void RemoveAssociation(const std::string& listen, const netip::IPAddr& ip) {
  std::lock_guard lock(g_assoc_mu);
  auto it = g_assoc.find({listen, ip.Unmap().String()});
  if (it == g_assoc.end()) return;
  if (--it->second <= 0) g_assoc.erase(it);
}

bool HasAssociation(const std::string& listen, const netip::IPAddr& ip) {
  std::lock_guard lock(g_assoc_mu);
  return g_assoc.count({listen, ip.Unmap().String()}) != 0;
}

// One SOCKS5 datagram; owns its receive buffer until Drop.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(net::PacketConnPtr pc, net::Address rAddr, buf::Buffer storage, std::span<uint8_t> payload)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), storage_(std::move(storage)), payload_(payload) {}

  std::span<const uint8_t> Data() const override { return payload_; }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address& addr) override {
    auto frame = s5::EncodeUDPPacket(s5::ParseAddrToSocksAddr(addr), b);
    if (!frame) co_return frame.error();
    auto ec = co_await pc_->WriteTo(*frame, rAddr_);
    if (ec) co_return Error(ec);
    co_return frame->size();
  }
  net::Address LocalAddr() const override { return rAddr_; }
  void Drop() override {
    storage_ = buf::Buffer();
    payload_ = {};
  }
  net::Address InAddr() const override { return pc_->LocalAddr(); }

 private:
  net::PacketConnPtr pc_;
  net::Address rAddr_;
  buf::Buffer storage_;
  std::span<uint8_t> payload_;
};

// What the datagrams of one UDP listener share.
struct UDPState {
  std::string listen;
  AuthStorePtr store;
  bool policy = false;
  Additions additions;
  constant::TunnelPtr tunnel;
};

void handleSocksUDP(const UDPState& st, const PacketListener::Socket& from, net::Datagram d) {
  if (d.payload.IsEmpty()) return;
  if (st.policy) {
    auto admitted = AdmitClient(d.from, st.store, true);
    if (!admitted) return;
    if ((*admitted)->Authenticator() && !HasAssociation(st.listen, d.from.IP())) return;
  } else if (st.store && st.store->Authenticator() && !HasAssociation(st.listen, d.from.IP())) {
    return;
  }
  auto decoded = s5::DecodeUDPPacket(d.payload.Bytes());
  if (!decoded) return;
  s5::Addr target(decoded->addr.begin(), decoded->addr.end());
  auto payload = decoded->payload;
  auto pkt = std::make_shared<packet>(from.writer, d.from, std::move(d.payload), payload);
  auto md = ai::NewPacket(target, *pkt, constant::Type::kSocks5, st.additions);
  st.tunnel->HandleUDPPacket(std::move(pkt), std::move(md));
}

}  // namespace

asio::awaitable<void> handleSocks(net::ConnPtr c, ProxyConn pc) {
  auto conn = net::NewBufferedConn(c);
  const int first = co_await PeekFirstByte(*conn);
  if (first == socks4::Version) {
    co_await HandleSocks4(conn, std::move(pc));
  } else if (first == 5) {
    co_await HandleSocks5(conn, std::move(pc));
  } else {
    conn->Close();
  }
}

int Associations(const std::string& listenAddr, const netip::IPAddr& client) {
  std::lock_guard lock(g_assoc_mu);
  auto it = g_assoc.find({listenAddr, client.Unmap().String()});
  return it == g_assoc.end() ? 0 : it->second;
}

namespace {

// The handshakes: each gives the connection's metadata, or null once the
// connection is done with.
asio::awaitable<constant::MetadataPtr> negotiateSocks4(std::shared_ptr<net::BufferedConn> conn, ProxyConn& pc) {
  auto authenticator = pc.store ? pc.store->Authenticator() : nullptr;
  auto hs = co_await socks4::ServerHandshake(*conn, authenticator.get());
  if (hs.err.Is(socks4::ErrRequestRejected))
    LogRefusedLogin("SOCKS4", InNameOf(pc.additions), conn->RemoteAddr(), "unknown user");
  if (!Handshaken(*conn, hs.err)) co_return nullptr;
  auto target = transport::socks5::ParseAddr(hs.addr);
  if (target.empty()) {
    conn->Close();
    co_return nullptr;
  }
  pc.additions.push_back(ai::WithInUser(hs.user));
  co_return ai::NewSocket(target, *conn, constant::Type::kSocks4, pc.additions);
}

// A UDP association lasts as long as its control connection.
asio::awaitable<void> holdAssociation(std::shared_ptr<net::BufferedConn> conn, std::string listen) {
  const netip::IPAddr client = conn->RemoteAddr().IP();
  AddAssociation(listen, client);
  std::array<uint8_t, 512> sink{};
  for (;;) {
    auto r = co_await conn->Read(sink);
    if (r.ec) break;
  }
  RemoveAssociation(listen, client);
  conn->Close();
}

asio::awaitable<constant::MetadataPtr> negotiateSocks5(std::shared_ptr<net::BufferedConn> conn, ProxyConn& pc) {
  auto authenticator = pc.store ? pc.store->Authenticator() : nullptr;
  auto hs = co_await s5::ServerHandshake(*conn, authenticator.get());
  if (hs.err.Is(s5::ErrAuthFailed))
    LogRefusedLogin("SOCKS5", InNameOf(pc.additions), conn->RemoteAddr(), "wrong username or password");
  if (!Handshaken(*conn, hs.err)) co_return nullptr;
  if (hs.command == s5::CmdUDPAssociate) {
    co_await holdAssociation(conn, pc.listen);
    co_return nullptr;
  }
  pc.additions.push_back(ai::WithInUser(hs.user));
  co_return ai::NewSocket(hs.addr, *conn, constant::Type::kSocks5, pc.additions);
}

// The tunnel's part runs as a task of its own on this worker: the handler
// and the listener frames above it end here instead of lasting as long as
// the relay.
void relayThroughTunnel(std::shared_ptr<net::BufferedConn> conn, const constant::TunnelPtr& tunnel,
                        constant::MetadataPtr md) {
  tunnel->StartTCPConn(tunnel, std::move(conn), std::move(md), "socks conn");
}

}  // namespace

asio::awaitable<void> HandleSocks4(std::shared_ptr<net::BufferedConn> conn, ProxyConn pc) {
  auto md = co_await negotiateSocks4(conn, pc);
  if (md) relayThroughTunnel(std::move(conn), pc.tunnel, std::move(md));
}

asio::awaitable<void> HandleSocks5(std::shared_ptr<net::BufferedConn> conn, ProxyConn pc) {
  auto md = co_await negotiateSocks5(conn, pc);
  if (md) relayThroughTunnel(std::move(conn), pc.tunnel, std::move(md));
}

Result<std::shared_ptr<PacketListener>> NewUDPWithConfig(const Executors& exs, const constant::InboundListenConfig* lc,
                                                         const AuthServer& config, constant::TunnelPtr tunnel,
                                                         Additions additions) {
  auto st = std::make_shared<UDPState>();
  const bool withoutAdditions = additions.empty();
  st->additions = withoutAdditions ? DefaultAdditions("DEFAULT-SOCKS") : std::move(additions);
  st->listen = config.Listen;
  st->store = config.AuthStore ? config.AuthStore : GlobalAuthStore();
  st->policy = AppliesLanPolicy(withoutAdditions, st->store);
  st->tunnel = std::move(tunnel);
  auto u = std::make_shared<PacketListener>();
  auto err = u->Start(
      exs, ListenUDP(exs, lc, config.Listen),
      [st](const PacketListener::Socket& from, net::Datagram d) { handleSocksUDP(*st, from, std::move(d)); },
      {.name = "socks udp", .prepare = [](std::vector<net::PacketConnPtr>& sockets) {
         for (auto& pc : sockets) {
           if (auto e = sockopt::UDPReuseaddr(*pc); e) log::Warnln("Failed to Reuse UDP Address: {}", e.Message());
           pc = net::packet::NewEnhancePacketConn(pc);
         }
         return Error();
       }});
  if (err) return err;
  return u;
}

Result<std::shared_ptr<PacketListener>> NewUDP(const Executors& exs, const std::string& addr,
                                               constant::TunnelPtr tunnel, Additions additions) {
  return NewUDPWithConfig(exs, nullptr, PlainAuthServer(addr), std::move(tunnel), std::move(additions));
}

}  // namespace veltrane::listener::socks
