#include "core/listener/socks/socks.h"

#include "core/adapter/inbound/settings.h"
#include "core/common/net/packet/enhance.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/base/tls.h"
#include "core/common/sockopt/sockopt.h"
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

Error FromCode(std::error_code ec) { return ec ? Error(ec) : Error(); }

asio::awaitable<void> handleSocks(net::ConnPtr c, constant::TunnelPtr tunnel, AuthStorePtr store, Additions additions,
                                  std::string listenAddr) {
  auto conn = net::NewBufferedConn(c);
  auto p = co_await conn->Peek(1);
  if (p.ec || p.bytes.empty()) {
    conn->Close();
    co_return;
  }
  switch (p.bytes[0]) {
    case socks4::Version:
      co_await HandleSocks4(conn, std::move(tunnel), std::move(store), std::move(additions));
      break;
    case 5:
      co_await HandleSocks5(conn, std::move(tunnel), std::move(store), std::move(additions), std::move(listenAddr));
      break;
    default:
      conn->Close();
  }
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

struct UDPState {
  net::PacketConnPtr conn;    // reads
  net::PacketConnPtr writer;  // replies from the tunnel's tasks
  std::string listen;
  AuthStorePtr store;
  bool policy = false;
  Additions additions;
  constant::TunnelPtr tunnel;
  ClosedFlag closed;
};

void handleSocksUDP(const UDPState& st, net::Datagram d) {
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
  auto pkt = std::make_shared<packet>(st.writer, d.from, std::move(d.payload), payload);
  auto md = ai::NewPacket(target, *pkt, constant::Type::kSocks5, st.additions);
  st.tunnel->HandleUDPPacket(std::move(pkt), std::move(md));
}

asio::awaitable<void> udpReadLoop(std::shared_ptr<UDPState> st) {
  RetryBackoff backoff;
  for (;;) {
    auto d = co_await st->conn->WaitReadFrom();
    if (d.ec) {
      if (st->closed->load(std::memory_order_acquire)) co_return;
      co_await backoff.Wait();
      if (st->closed->load(std::memory_order_acquire)) co_return;
      continue;
    }
    backoff.Reset();
    if (d.payload.IsEmpty()) continue;
    handleSocksUDP(*st, std::move(d));
  }
}

}  // namespace

int Associations(const std::string& listenAddr, const netip::IPAddr& client) {
  std::lock_guard lock(g_assoc_mu);
  auto it = g_assoc.find({listenAddr, client.Unmap().String()});
  return it == g_assoc.end() ? 0 : it->second;
}

asio::awaitable<void> HandleSocks4(std::shared_ptr<net::BufferedConn> conn, constant::TunnelPtr tunnel,
                                   AuthStorePtr store, Additions additions) {
  auto authenticator = store ? store->Authenticator() : nullptr;
  auto hs = co_await socks4::ServerHandshake(*conn, authenticator.get());
  if (hs.err) {
    conn->Close();
    co_return;
  }
  auto target = transport::socks5::ParseAddr(hs.addr);
  if (target.empty()) {
    conn->Close();
    co_return;
  }
  additions.push_back(ai::WithInUser(hs.user));
  auto md = ai::NewSocket(target, *conn, constant::Type::kSocks4, additions);
  co_await tunnel->HandleTCPConn(conn, std::move(md));
}

asio::awaitable<void> HandleSocks5(std::shared_ptr<net::BufferedConn> conn, constant::TunnelPtr tunnel,
                                   AuthStorePtr store, Additions additions, std::string listenAddr) {
  auto authenticator = store ? store->Authenticator() : nullptr;
  auto hs = co_await s5::ServerHandshake(*conn, authenticator.get());
  if (hs.err) {
    conn->Close();
    co_return;
  }
  if (hs.command == s5::CmdUDPAssociate) {
    const netip::IPAddr client = conn->RemoteAddr().IP();
    AddAssociation(listenAddr, client);
    std::array<uint8_t, 512> sink{};
    for (;;) {
      auto r = co_await conn->Read(sink);
      if (r.ec) break;
    }
    RemoveAssociation(listenAddr, client);
    conn->Close();
    co_return;
  }
  additions.push_back(ai::WithInUser(hs.user));
  auto md = ai::NewSocket(hs.addr, *conn, constant::Type::kSocks5, additions);
  co_await tunnel->HandleTCPConn(conn, std::move(md));
}

Result<std::shared_ptr<Listener>> Listener::NewWithConfig(const asio::any_io_executor& ex,
                                                          const constant::InboundListenConfig* lc,
                                                          const AuthServer& config, constant::TunnelPtr tunnel,
                                                          Additions additions) {
  const bool withoutAdditions = additions.empty();
  if (withoutAdditions) additions = DefaultAdditions("DEFAULT-SOCKS");
  auto l = ListenTCP(ex, lc, config.Listen);
  if (!l) return l.error();
  auto wrapped = WrapTLS(*l, config);
  if (!wrapped) {
    (*l)->Close();
    SyncWith(ex);
    return wrapped.error();
  }
  *l = *wrapped;
  std::shared_ptr<Listener> sl(new Listener());
  sl->listener_ = *l;
  sl->ex_ = ex;
  sl->addr_ = config.Listen;
  const AuthStorePtr store = config.AuthStore ? config.AuthStore : GlobalAuthStore();
  const bool policy = AppliesLanPolicy(withoutAdditions, store);
  std::string listen = config.Listen;
  StartAcceptLoop(
      ex, sl->listener_, sl->closed_,
      [tunnel, store, policy, additions, listen](net::ConnPtr c) {
        auto chosen = AdmitClient(c->RemoteAddr(), store, policy);
        if (!chosen) {
          c->Close();
          return;
        }
        auto ex = c->GetExecutor();
        runtime::Spawn(ex, handleSocks(std::move(c), tunnel, *chosen, additions, listen), "socks conn");
      },
      "socks accept");
  return sl;
}

Result<std::shared_ptr<Listener>> Listener::New(const asio::any_io_executor& ex, const std::string& addr,
                                                constant::TunnelPtr tunnel, Additions additions) {
  AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = addr;
  cfg.AuthStore = GlobalAuthStore();
  return NewWithConfig(ex, nullptr, cfg, std::move(tunnel), std::move(additions));
}

Listener::~Listener() = default;

std::string Listener::Address() const { return listener_->Addr().String(); }

Error Listener::Close() {
  closed_->store(true, std::memory_order_release);
  auto ec = listener_->Close();
  SyncWith(ex_);
  return FromCode(ec);
}

Result<std::shared_ptr<UDPListener>> UDPListener::NewWithConfig(const asio::any_io_executor& ex,
                                                                const constant::InboundListenConfig* lc,
                                                                const AuthServer& config, constant::TunnelPtr tunnel,
                                                                Additions additions) {
  const bool withoutAdditions = additions.empty();
  if (withoutAdditions) additions = DefaultAdditions("DEFAULT-SOCKS");
  auto pc = ListenUDP(ex, lc, config.Listen);
  if (!pc) return pc.error();
  if (auto err = sockopt::UDPReuseaddr(**pc); err) log::Warnln("Failed to Reuse UDP Address: {}", err.Message());
  std::shared_ptr<UDPListener> ul(new UDPListener());
  ul->packetConn_ = net::packet::NewEnhancePacketConn(*pc);
  ul->ex_ = ex;
  ul->addr_ = config.Listen;
  auto st = std::make_shared<UDPState>();
  st->conn = ul->packetConn_;
  st->writer = net::packet::NewThreadSafePacketConn(ul->packetConn_);
  st->listen = config.Listen;
  st->store = config.AuthStore ? config.AuthStore : GlobalAuthStore();
  st->policy = AppliesLanPolicy(withoutAdditions, st->store);
  st->additions = std::move(additions);
  st->tunnel = std::move(tunnel);
  st->closed = ul->closed_;
  runtime::Spawn(ex, udpReadLoop(std::move(st)), "socks udp");
  return ul;
}

Result<std::shared_ptr<UDPListener>> UDPListener::New(const asio::any_io_executor& ex, const std::string& addr,
                                                      constant::TunnelPtr tunnel, Additions additions) {
  AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = addr;
  cfg.AuthStore = GlobalAuthStore();
  return NewWithConfig(ex, nullptr, cfg, std::move(tunnel), std::move(additions));
}

UDPListener::~UDPListener() = default;

std::string UDPListener::Address() const { return packetConn_->LocalAddr().String(); }

Error UDPListener::Close() {
  closed_->store(true, std::memory_order_release);
  auto ec = packetConn_->Close();
  SyncWith(ex_);
  return FromCode(ec);
}

}  // namespace veltrane::listener::socks
