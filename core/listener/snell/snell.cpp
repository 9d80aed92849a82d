#include "core/listener/snell/snell.h"

#include "core/common/net/adapters.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/common/utils/uuid.h"
#include "core/listener/base/listen.h"
#include "core/listener/base/security.h"
#include "core/listener/camouflage/camouflage.h"
#include "core/transport/jls/jls.h"
#include "core/transport/shadowtls/shadowtls.h"
#include "core/transport/simple-obfs/obfs.h"
#include "core/transport/snell/snell.h"
#include "core/transport/socks5/socks5.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <vector>

namespace veltrane::listener::snell {

namespace ai = adapter::inbound;
namespace sn = transport::snell;
namespace s5 = transport::socks5;

struct Server {
  config::SnellServer cfg;
  constant::TunnelPtr tunnel;
  ai::Additions additions;
  SocketsWrap layer;  // the camouflage layer; null without one
};

namespace {

inline constexpr uint8_t kRemoteEOFCode = 101;
inline constexpr std::string_view kRemoteEOF = "Remote EOF";

std::vector<uint8_t> CommandError(uint8_t code, std::string_view msg) {
  if (msg.size() > 255) msg = msg.substr(0, 255);
  std::vector<uint8_t> b(3 + msg.size());
  b[0] = sn::ResponseError;
  b[1] = code;
  b[2] = uint8_t(msg.size());
  std::copy(msg.begin(), msg.end(), b.begin() + 3);
  return b;
}

// The stream of one connect request as the tunnel sees it: the success
// byte leaves with the first data; its end sends the end marker (reuse),
// closes the stream, or, when nothing was written back, the "Remote EOF"
// reply. The end runs once, from whichever of CloseWrite and Close comes
// first.
class RequestConn final : public net::WrapperConn {
 public:
  struct State {
    sn::SnellPtr s;
    bool reuse = false;
    runtime::AsyncMutex mu;
    bool replied = false;
    std::atomic<bool> ending{false};
    runtime::AsyncEvent done;
  };

  explicit RequestConn(std::shared_ptr<State> st) : net::WrapperConn(st->s), st_(std::move(st)) {}

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    auto r = co_await st_->s->Read(b);
    if (r.ec == sn::ErrChunkLengthZero) r.ec = make_error_code(NetErrc::eof);
    co_return r;
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    std::shared_ptr<State> st = st_;
    if (auto ec = co_await st->mu.Lock()) co_return net::IoResult{0, ec};
    net::IoResult r;
    if (st->ending.load()) {
      r.ec = make_error_code(NetErrc::closed);
    } else if (!st->replied) {
      std::vector<uint8_t> out;
      out.reserve(b.size() + 1);
      out.push_back(sn::ResponseTunnel);
      out.insert(out.end(), b.begin(), b.end());
      auto w = co_await st->s->Write(out);
      if (w.ec) {
        r.ec = w.ec;
      } else {
        st->replied = true;
        r.n = b.size();
      }
    } else {
      r = co_await st->s->Write(b);
    }
    st->mu.Unlock();
    co_return r;
  }
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override { return Close(); }
  std::error_code Close() override {
    if (st_->ending.exchange(true)) return {};
    asio::co_spawn(st_->s->GetExecutor(), end(st_), asio::detached);
    return {};
  }

  // Runs the end when the tunnel left without closing, then waits for it.
  static asio::awaitable<void> Finish(const std::shared_ptr<RequestConn>& c) {
    std::shared_ptr<State> st = c->st_;
    c->Close();
    co_await st->done.Wait();
  }

 private:
  static asio::awaitable<void> end(std::shared_ptr<State> st) {
    auto locked = co_await st->mu.Lock();
    if (!locked) {
      if (st->replied) {
        if (st->reuse) {
          std::span<const uint8_t> none;
          co_await st->s->Write(none);
        } else {
          st->s->Close();
        }
      } else {
        auto e = CommandError(kRemoteEOFCode, kRemoteEOF);
        co_await st->s->Write(e);
        if (!st->reuse) st->s->Close();
      }
      st->mu.Unlock();
    }
    st->done.Set();
  }

  std::shared_ptr<State> st_;
};

// The target of a request in SOCKS form: an IP when the host text is one.
s5::Addr Target(const std::string& host, uint16_t port) {
  if (auto ip = netip::IPAddr::Parse(host)) return s5::AddrFromStdAddrPort({ip->Unmap(), port});
  auto a = s5::AddrFromName(host, port);
  return a ? *a : s5::Addr{};
}

// One datagram of an association; replies leave as response packets under
// the association's write lock.
class Packet final : public constant::UDPPacket {
 public:
  Packet(sn::SnellPtr s, std::shared_ptr<runtime::AsyncMutex> mu, net::Address local, net::Address dst,
         std::vector<uint8_t> data)
      : s_(std::move(s)), mu_(std::move(mu)), local_(std::move(local)), dst_(std::move(dst)), data_(std::move(data)) {}
  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override { data_ = {}; }
  net::Address LocalAddr() const override { return local_; }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address& addr) override {
    const net::Address from = addr.IsValid() ? addr : dst_;
    sn::SnellPtr s = s_;
    std::shared_ptr<runtime::AsyncMutex> mu = mu_;
    if (auto ec = co_await mu->Lock()) co_return Error(ec);
    auto r = co_await sn::WritePacketResponse(*s, from, b);
    mu->Unlock();
    co_return r;
  }

 private:
  sn::SnellPtr s_;
  std::shared_ptr<runtime::AsyncMutex> mu_;
  net::Address local_, dst_;
  std::vector<uint8_t> data_;
};

ai::Additions WithClientID(const ai::Additions& base, const std::string& clientID) {
  ai::Additions a = base;
  if (!clientID.empty()) a.push_back(ai::WithInUser(clientID));
  return a;
}

// Outside the coroutine: one datagram request into its packet and record
// (false for a malformed one).
bool ParseDatagram(std::span<const uint8_t> b, const sn::SnellPtr& s, const std::shared_ptr<runtime::AsyncMutex>& mu,
                   const net::Address& local, const ai::Additions& additions, constant::UDPPacketPtr& pkt,
                   constant::MetadataPtr& md) {
  auto req = sn::ParseUDPRequest(b);
  if (!req) return false;
  s5::Addr target = req->ip.IsValid() ? s5::AddrFromStdAddrPort({req->ip, req->port}) : Target(req->host, req->port);
  if (target.empty()) return false;
  net::Address dst = req->ip.IsValid() ? net::Address::UDP({req->ip, req->port}) : net::Address::UDP({{}, req->port});
  auto p = std::make_shared<Packet>(s, mu, local, dst, std::vector<uint8_t>(req->payload.begin(), req->payload.end()));
  md = ai::NewPacket(target, *p, constant::Type::kSnell, additions);
  pkt = std::move(p);
  return true;
}

asio::awaitable<Error> handleUDP(ServerPtr srv, sn::SnellPtr s, ai::Additions additions) {
  uint8_t ready = sn::ResponseTunnel;
  std::span<const uint8_t> readyByte(&ready, 1);
  auto w = co_await s->Write(readyByte);
  if (w.ec) co_return Error(w.ec);
  const net::Address local = net::NewCustomAddr("Snell", utils::NewUUIDV4().String(), s->RemoteAddr());
  auto mu = std::make_shared<runtime::AsyncMutex>();
  std::vector<uint8_t> b(sn::kMaxPayload);
  for (;;) {
    auto r = co_await s->Read(b);
    if (r.ec) {
      if (r.ec == make_error_code(NetErrc::eof) || r.ec == sn::ErrChunkLengthZero) co_return Error();
      co_return Error(r.ec);
    }
    constant::UDPPacketPtr pkt;
    constant::MetadataPtr md;
    if (!ParseDatagram(std::span(b).first(r.n), s, mu, local, additions, pkt, md)) {
      co_return Error::New("snell: malformed UDP request");
    }
    srv->tunnel->HandleUDPPacket(std::move(pkt), std::move(md));
  }
}

// One request; true when the connection carries the next one. additions
// hold the user a camouflage layer authenticated, if any.
asio::awaitable<Result<bool>> handleRequest(ServerPtr srv, sn::SnellPtr s, const ai::Additions& additions,
                                            bool layerUser) {
  std::array<uint8_t, 2> head{};
  if (auto ec = co_await net::ReadFull(*s, head)) co_return Error(ec);
  if (head[0] != 1) co_return Error::Format("snell invalid protocol version: {}", head[0]);
  if (head[1] == sn::CommandPing) {
    uint8_t pong = sn::ResponsePong;
    std::span<const uint8_t> pongByte(&pong, 1);
    co_await s->Write(pongByte);
    co_return false;
  }
  uint8_t idLen = 0;
  std::span<uint8_t> idLenByte(&idLen, 1);
  if (auto ec = co_await net::ReadFull(*s, idLenByte)) co_return Error(ec);
  std::vector<uint8_t> id(idLen);
  if (idLen) {
    if (auto ec = co_await net::ReadFull(*s, id)) co_return Error(ec);
  }
  // The client id is the client's own claim: it names the inbound user
  // only when no layer has authenticated one.
  std::string clientID(id.begin(), id.end());
  if (layerUser) clientID.clear();
  const uint8_t cmd = head[1];
  if (cmd == sn::CommandUDP) {
    if (!srv->cfg.UDP) co_return Error::New("snell UDP is disabled");
    ai::Additions withID = WithClientID(additions, clientID);
    if (auto err = co_await handleUDP(srv, s, std::move(withID))) co_return err;
    co_return false;
  }
  if (cmd != sn::CommandConnect && cmd != sn::CommandConnectV2) {
    co_return Error::Format("snell unknown command: {}", cmd);
  }
  uint8_t hostLen = 0;
  std::span<uint8_t> hostLenByte(&hostLen, 1);
  if (auto ec = co_await net::ReadFull(*s, hostLenByte)) co_return Error(ec);
  if (hostLen == 0) co_return Error::New("snell connect host is empty");
  std::vector<uint8_t> hp(size_t(hostLen) + 2);
  if (auto ec = co_await net::ReadFull(*s, hp)) co_return Error(ec);
  const std::string host(hp.begin(), hp.begin() + hostLen);
  const uint16_t port = uint16_t(hp[hostLen] << 8 | hp[size_t(hostLen) + 1]);
  const s5::Addr target = Target(host, port);
  if (target.empty()) co_return Error::New("snell connect host is invalid");
  auto st = std::make_shared<RequestConn::State>();
  st->s = s;
  st->reuse = cmd == sn::CommandConnectV2;
  auto conn = std::make_shared<RequestConn>(st);
  auto md = ai::NewSocket(target, *s, constant::Type::kSnell, WithClientID(additions, clientID));
  md->Type = constant::Type::kSnell;
  co_await srv->tunnel->HandleTCPConn(conn, std::move(md));
  co_await RequestConn::Finish(conn);
  co_return st->reuse;
}

}  // namespace

asio::awaitable<void> HandleConn(ServerPtr srv, net::ConnPtr c) {
  net::ConnPtr raw = c;
  if (srv->cfg.ObfsMode == "tls") {
    raw = transport::simpleobfs::NewTLSObfsServer(raw);
  } else if (srv->cfg.ObfsMode == "http") {
    raw = transport::simpleobfs::NewHTTPObfsServer(raw);
  }
  std::span<const uint8_t> psk(reinterpret_cast<const uint8_t*>(srv->cfg.Psk.data()), srv->cfg.Psk.size());
  auto s = sn::ServerStreamConn(raw, psk, srv->cfg.Version);
  co_await ServeRequests(srv, s, c, LayerUser(c));
}

asio::awaitable<void> ServeRequests(ServerPtr srv, sn::SnellPtr s, net::ConnPtr c, std::string layerUser) {
  ai::Additions additions = srv->additions;
  const bool byLayer = !layerUser.empty();
  if (byLayer) additions.push_back(ai::WithInUser(std::move(layerUser)));
  bool first = true;
  for (;;) {
    auto r = co_await handleRequest(srv, s, additions, byLayer);
    if (first) {
      first = false;
      // A first request that does not open under the PSK, not a client
      // that left before sending one.
      if (!r && r.error().Code() && !IsEOFCode(r.error().Code()) && !IsTimeoutCode(r.error().Code()) &&
          r.error().Code() != make_error_code(NetErrc::closed))
        LogRefusedLogin("Snell", InNameOf(srv->additions), c->RemoteAddr(), "wrong PSK");
      EndHandshake(*c);
    }
    if (!r || !*r) break;
  }
  s->Close();
  c->Close();
}

Result<ServerPtr> NewServer(const config::SnellServer& cfg, constant::TunnelPtr tunnel, ai::Additions additions) {
  auto s = std::make_shared<Server>();
  s->cfg = cfg;
  if (s->cfg.Version == 0) s->cfg.Version = 4;
  if (s->cfg.Version < 1 || s->cfg.Version > 5) {
    return Error::Format("snell inbound version {} is not supported", s->cfg.Version);
  }
  if (cfg.Psk.empty()) return Error::New("snell inbound requires psk");
  if (!cfg.ObfsMode.empty() && cfg.ObfsMode != "tls" && cfg.ObfsMode != "http") {
    return Error::Format("snell inbound obfs mode error: {}", cfg.ObfsMode);
  }
  SecurityModes modes{.ShadowTLS = cfg.ShadowTLS.Enable, .ResTLS = cfg.ResTLS.Enable, .JLS = cfg.JLSConfig.Enable};
  if (auto err = CheckSecurityModes(modes)) return err;
  auto layer = CamouflageWrap(tunnel, cfg.ShadowTLS, cfg.ResTLS, cfg.JLSConfig);
  if (!layer) return layer.error();
  s->layer = std::move(*layer);
  s->tunnel = std::move(tunnel);
  s->additions = std::move(additions);
  return ServerPtr(std::move(s));
}

Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::SnellServer& cfg, constant::TunnelPtr tunnel,
                                 ai::Additions additions) {
  auto s = NewServer(cfg, std::move(tunnel), std::move(additions));
  if (!s) return s.error();
  ServerPtr server = *s;
  std::vector<std::string> pieces;
  for (auto piece : SplitListen(cfg.Listen)) {
    boost::algorithm::trim(piece);
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  ProtocolSockets p;
  p.name = "snell";
  p.stream = [server](net::ConnPtr c) { return HandleConn(server, std::move(c)); };
  p.wrap = server->layer;
  return MultiAddrListener::New(exs, lc, fmt::format("{}", fmt::join(pieces, ",")), server->cfg.String(),
                                std::move(p));
}

}  // namespace veltrane::listener::snell
