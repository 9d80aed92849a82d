#include "core/listener/sing_vless/vless.h"

#include "core/common/net/adapters.h"
#include "core/common/netip/netip.h"
#include "core/listener/base/tls.h"
#include "core/listener/camouflage/camouflage.h"
#include "core/listener/fronts/fronts.h"
#include "core/listener/sing/sing.h"
#include "core/transport/gun/gun.h"
#include "core/transport/vless/encryption/encryption.h"
#include "core/transport/vless/outer.h"
#include "core/transport/vless/vision/vision.h"
#include "core/transport/vless/vless.h"
#include "core/transport/vmess/protocol/protocol.h"
#include "core/transport/xhttp/server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>

namespace veltrane::listener::sing_vless {

namespace ai = adapter::inbound;
namespace s5 = transport::socks5;
namespace vl = transport::vless;
namespace vp = transport::vmess::protocol;

struct Service {
  config::VlessServer cfg;
  sing::ListenerHandlerPtr handler;
  std::map<std::array<uint8_t, 16>, std::string> userMap;  // UUID -> user name
  std::map<std::string, std::string> userFlow;  // user name -> flow
  std::shared_ptr<veltrane::vless::encryption::ServerInstance> decryption;
  // The XHTTP handler when the record has an xhttp-config: every socket is
  // then served by the HTTP server with it; closer ends its sessions.
  std::optional<httpserver::Handler> xhttp;
  std::shared_ptr<std::function<void()>> xhttpCloser;
};

asio::awaitable<Result<Request>> ReadRequest(net::Conn& c) {
  Request r;
  std::array<uint8_t, 256> b{};
  auto field = [&](size_t n) { return net::ReadFull(c, std::span<uint8_t>(b.data(), n)); };
  if (auto ec = co_await field(1)) co_return Error(ec);
  if (b[0] != vl::kVersion) co_return Error::Format("unknown version: {}", b[0]);
  if (auto ec = co_await field(16)) co_return Error(ec);
  std::copy_n(b.begin(), 16, r.id.bytes.begin());
  if (auto ec = co_await field(1)) co_return Error(ec);
  if (const size_t n = b[0]) {
    if (auto ec = co_await field(n)) co_return Error(ec);
    auto addons = vl::DecodeAddons(std::span<const uint8_t>(b.data(), n));
    if (!addons) co_return addons.error();
    r.flow = addons->Flow;
  }
  if (auto ec = co_await field(1)) co_return Error(ec);
  r.command = b[0];
  if (r.command == vl::kCommandMux) co_return r;
  if (auto ec = co_await field(3)) co_return Error(ec);
  const uint16_t port = uint16_t(b[0] << 8 | b[1]);
  const uint8_t atyp = b[2];
  switch (atyp) {
    case vl::kAtypIPv4: {
      if (auto ec = co_await field(4)) co_return Error(ec);
      r.target = s5::AddrFromStdAddrPort({netip::IPAddr::V4({b[0], b[1], b[2], b[3]}), port});
      break;
    }
    case vl::kAtypIPv6: {
      if (auto ec = co_await field(16)) co_return Error(ec);
      std::array<uint8_t, 16> a{};
      std::copy_n(b.begin(), 16, a.begin());
      r.target = s5::AddrFromStdAddrPort({netip::IPAddr::V6(a), port});
      break;
    }
    case vl::kAtypDomain: {
      if (auto ec = co_await field(1)) co_return Error(ec);
      const size_t len = b[0];
      if (auto ec = co_await field(len)) co_return Error(ec);
      const std::string_view name(reinterpret_cast<const char*>(b.data()), len);
      // A name that spells an IP is that IP.
      if (auto ip = netip::IPAddr::Parse(name)) {
        r.target = s5::AddrFromStdAddrPort({*ip, port});
      } else {
        r.target = *s5::AddrFromName(name, port);  // at most 255 bytes: fits
      }
      break;
    }
    default:
      co_return Error::Format("unknown address family: {}", atyp);
  }
  co_return r;
}

namespace {

// The stream handed out: the 2-byte response header goes in front of the
// first write, whatever that write's outcome.
class ServerConn final : public net::WrapperConn {
 public:
  using net::WrapperConn::WrapperConnT;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (written_) co_return co_await conn_->Write(b);
    written_ = true;
    std::vector<uint8_t> out(sizeof(vl::kResponse) + b.size());
    std::copy_n(vl::kResponse, sizeof(vl::kResponse), out.begin());
    std::copy(b.begin(), b.end(), out.begin() + sizeof(vl::kResponse));
    auto r = co_await conn_->Write(out);
    if (r.ec) co_return net::IoResult{0, r.ec};
    co_return net::IoResult{b.size(), {}};
  }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override {
    if (written_) co_return co_await conn_->WriteBuffer(std::move(b));
    co_return (co_await Write(b.Bytes())).ec;
  }
  bool CanCloseWrite() const override { return conn_->CanCloseWrite(); }
  std::error_code CloseWrite() override { return conn_->CloseWrite(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return written_; }

 private:
  bool written_ = false;
};

}  // namespace

net::ConnPtr NewServerConn(net::ConnPtr c) { return std::make_shared<ServerConn>(std::move(c)); }

asio::awaitable<Error> NewConnection(ServicePtr s, net::ConnPtr c) {
  auto req = co_await ReadRequest(*c);
  if (!req) co_return req.error();
  auto user = s->userMap.find(req->id.bytes);
  if (user == s->userMap.end()) {
    LogRefusedLogin("VLESS", InNameOf(s->handler->Config().Additions), c->RemoteAddr(), "unknown UUID");
    // The UUID is a credential: no error text carries it.
    co_return Error::New("unknown UUID");
  }
  const std::string& name = user->second;
  std::string want;
  if (auto f = s->userFlow.find(name); f != s->userFlow.end()) want = f->second;
  if (!req->flow.empty() && req->flow != want) {
    // No conditional over strings in this coroutine: g++ 12 frees its
    // temporary wrongly.
    std::string expected = "none";
    if (!want.empty()) expected = want;
    co_return Error::Format("flow mismatch: expected {}, but got {}", expected, req->flow);
  }
  if (req->command != vl::kCommandTCP && req->command != vl::kCommandUDP && req->command != vl::kCommandMux) {
    co_return Error::Format("unknown command: {}", req->command);
  }
  net::ConnPtr stream = NewServerConn(c);
  if (!req->flow.empty()) {
    if (req->flow != vl::kFlowVision) co_return Error::Format("unknown flow: {}", req->flow);
    if (req->command == vl::kCommandUDP) co_return Error::Format("{} flow does not support UDP", vl::kFlowVision);
    auto v = vl::vision::NewConn(stream, c, req->id);
    if (!v) co_return Error::Wrap("initialize vision", v.error());
    stream = *v;
  }
  // The request is whole: the relay keeps its own idle rules from here.
  EndHandshake(*c);
  auto ctx = sing::WithUser(Context::Background(), name);
  sing::SessionMetadata md{"Vless", c->RemoteAddr(), fronts::Origin(req->target)};
  Error err;
  switch (req->command) {
    case vl::kCommandTCP:
      err = co_await s->handler->NewConnection(ctx, std::move(stream), std::move(md));
      break;
    case vl::kCommandUDP: {
      // A packet-addr destination is unwrapped by the handler.
      auto pc = net::NewThreadSafePacketConn(vl::NewPacketConn(stream, md.Destination));
      err = co_await s->handler->NewPacketConnection(ctx, std::move(pc), std::move(md));
      break;
    }
    default:
      md.Destination = net::Address::Socks({}, std::string(sing::kVmessMuxDestination), 0);
      err = co_await s->handler->NewConnection(ctx, std::move(stream), std::move(md));
  }
  if (err) s->handler->NewError(ctx, err);
  co_return Error();
}

asio::awaitable<void> HandleConn(ServicePtr s, net::ConnPtr c) {
  if (s->decryption) {
    auto d = co_await s->decryption->Handshake(c);
    if (!d) {
      c->Close();
      co_return;
    }
    // Vision, when asked for, runs over the layer.
    c = vl::EncryptedOuter(*d);
  }
  // A refused request is closed with nothing written back.
  Error err = co_await NewConnection(s, c);
  (void)err;
  c->Close();
}

namespace {

bool HasXHTTP(const config::VlessServer& cfg) {
  const auto& x = cfg.XHTTPConfig;
  return !x.Path.empty() || !x.Host.empty() || !x.Mode.empty();
}

transport::xhttp::Config XHTTPOf(const config::XHTTPConfig& x) {
  transport::xhttp::Config c;
  static_cast<transport::xhttp::Settings&>(c) = x;
  c.NoSSEHeader = x.NoSSEHeader;
  c.ScStreamUpServerSecs = x.ScStreamUpServerSecs;
  c.ScMaxBufferedPosts = x.ScMaxBufferedPosts;
  return c;
}

// One XHTTP stream, served as an accepted stream is (the service may be
// gone once the listener has closed).
asio::awaitable<void> ServeXHTTPStream(std::weak_ptr<const Service> weak, net::ConnPtr c) {
  auto service = weak.lock();
  if (!service) {
    c->Close();
    co_return;
  }
  co_await HandleConn(std::move(service), std::move(c));
}

// One gun stream inside the shared HTTP server, for gRPC beside XHTTP on
// one HTTP/2 connection: the request body brings the upstream messages,
// the response body takes the downstream ones. The request and the writer
// belong to the handler that made it; Detach marks them gone.
class GunOverHTTP final : public net::Conn {
 public:
  GunOverHTTP(httpserver::ResponseWriter& w, httpserver::Request& r)
      : w_(w), r_(r), remote_(net::Address::ParseSocks(r.remoteAddr)) {}
  asio::any_io_executor GetExecutor() const override { return r_.body->GetExecutor(); }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (closed_) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    co_return co_await reader_.Read(*r_.body, b);
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (closed_) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    std::vector<uint8_t> m(15 + b.size());
    const size_t h = transport::gun::PutHeader(m.data(), b.size());
    std::copy(b.begin(), b.end(), m.begin() + static_cast<std::ptrdiff_t>(h));
    m.resize(h + b.size());
    auto r = co_await w_.Write(m);
    if (r.ec) co_return net::IoResult{0, r.ec};
    if (auto ec = co_await w_.Flush()) co_return net::IoResult{0, ec};
    co_return net::IoResult{b.size(), {}};
  }
  std::error_code Close() override {
    if (!closed_) r_.body->Close();
    closed_ = true;
    return {};
  }
  void Detach() { closed_ = true; }
  net::Address LocalAddr() const override { return r_.body->LocalAddr(); }
  net::Address RemoteAddr() const override { return remote_; }
  void SetReadDeadline(net::TimePoint t) override {
    if (!closed_) r_.body->SetReadDeadline(t);
  }
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  httpserver::ResponseWriter& w_;
  httpserver::Request& r_;
  net::Address remote_;
  transport::gun::MessageReader reader_;
  bool closed_ = false;
};

struct GunRoute {
  std::string path;
  std::weak_ptr<const Service> service;
};

// gun streams on the service's gRPC path (POST, a content type starting
// with "application/grpc"); anything else gets 404.
asio::awaitable<void> ServeGunRoute(std::shared_ptr<const GunRoute> g, httpserver::ResponseWriter& w,
                                    httpserver::Request& r) {
  const std::string ct = r.header.Get("Content-Type");
  if (r.path != g->path || r.method != "POST" || !ct.starts_with("application/grpc")) {
    co_await httpserver::WriteError(w, 404, "404 page not found");
    co_return;
  }
  w.Header().Set("Content-Type", "application/grpc");
  w.WriteHeader(200);
  if (auto ec = co_await w.Flush()) co_return;
  auto c = std::make_shared<GunOverHTTP>(w, r);
  std::weak_ptr<const Service> service = g->service;
  co_await ServeXHTTPStream(std::move(service), c);
  c->Detach();
}

// Whether the HTTP/1.1 request at the front of c is a WebSocket upgrade on
// wsPath; nothing is consumed.
asio::awaitable<bool> IsWebSocketUpgrade(net::BufferedConn& c, const std::string& wsPath) {
  size_t want = 1;
  for (;;) {
    auto p = co_await c.Peek(static_cast<int64_t>(want));
    // Everything held so far (no further read).
    if (!p.ec && c.Buffered() > p.bytes.size()) p = co_await c.Peek(static_cast<int64_t>(c.Buffered()));
    std::string head(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos && !p.ec) {
      want = head.size() + 1;
      continue;
    }
    head.resize(std::min(end, head.size()));
    const auto line = head.substr(0, head.find("\r\n"));
    if (!line.starts_with("GET ")) co_return false;
    std::string target = line.substr(4, line.find(' ', 4) - 4);
    target = target.substr(0, target.find('?'));
    if (target != wsPath) co_return false;
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    co_return head.find("\r\nupgrade:") != std::string::npos && head.find("websocket") != std::string::npos;
  }
}

// One accepted connection through the HTTP server and the XHTTP handler
// (a WebSocket upgrade on ws-path goes to the ws front first); the first
// request keeps the accept's deadline, the server's own idle rule (30 s
// between requests) follows.
asio::awaitable<void> ServeXHTTPConn(ServicePtr s, net::ConnPtr c) {
  const net::TimePoint by = HandshakeDeadline();
  if (!s->cfg.WsPath.empty()) {
    auto b = net::NewBufferedConn(c);
    const bool ws = co_await IsWebSocketUpgrade(*b, s->cfg.WsPath);
    if (ws) {
      std::weak_ptr<const Service> weak = s;
      transport::gun::ConnHandler handle = [weak](net::ConnPtr u) { return ServeXHTTPStream(weak, std::move(u)); };
      std::string wsPath = s->cfg.WsPath, noGrpc;
      co_await fronts::Serve(b, std::move(wsPath), std::move(noGrpc), std::move(handle));
      co_return;
    }
    c = b;
  }
  EndHandshake(*c);
  httpserver::Options o;
  o.idleTimeout = std::chrono::seconds(30);
  o.firstRequestBy = by;
  co_await httpserver::ServeConn(c, *s->xhttp, o);
  c->Close();
}

}  // namespace

asio::awaitable<void> ServeHTTPTransports(ServicePtr s, net::ConnPtr c) {
  if (!s->xhttp) {
    c->Close();
    co_return;
  }
  co_await ServeXHTTPConn(std::move(s), std::move(c));
}

Result<ServicePtr> NewService(const config::VlessServer& cfg, constant::TunnelPtr tunnel, ai::Additions additions) {
  auto s = std::make_shared<Service>();
  s->cfg = cfg;
  auto h = sing::ListenerHandler::New({.Tunnel = std::move(tunnel),
                                       .Type = constant::Type::kVless,
                                       .Additions = additions.empty() ? DefaultAdditions("DEFAULT-VLESS")
                                                                      : std::move(additions),
                                       .UDPTimeout = {},
                                       .MuxOption = cfg.MuxOption});
  if (!h) return h.error();
  s->handler = std::move(*h);
  for (const auto& u : cfg.Users.value_or(std::vector<config::VlessUser>{})) {
    // A later user with the same UUID, or the same name, wins.
    s->userMap[utils::UUIDMap(u.UUID).bytes] = u.Username;
    s->userFlow[u.Username] = u.Flow;
  }
  auto d = veltrane::vless::encryption::NewServer(cfg.Decryption);
  if (!d) return d.error();
  s->decryption = *d;
  auto fail = [&](Error e) -> Error {
    if (s->decryption) s->decryption->Close();
    return e;
  };
  auto m = fronts::ModesOf(cfg);
  if (!m) return fail(m.error());
  const auto& x = cfg.XHTTPConfig;
  if (HasXHTTP(cfg)) {
    if (!x.Mode.empty() && x.Mode != "auto" && x.Mode != "packet-up" && x.Mode != "stream-up" &&
        x.Mode != "stream-one") {
      return fail(Error::New("unsupported xhttp mode"));
    }
    s->xhttpCloser = std::make_shared<std::function<void()>>();
    // The handler lives in the service: its streams reach the service
    // through a weak reference, so the two do not keep each other.
    std::weak_ptr<const Service> weak = s;
    auto serve = [weak](net::ConnPtr c) { return ServeXHTTPStream(weak, std::move(c)); };
    // gRPC beside XHTTP: the gun route answers what the XHTTP path does
    // not (ws-path is told apart before the HTTP server, by the upgrade).
    httpserver::Handler fallback;
    if (!cfg.GrpcServiceName.empty()) {
      auto route = std::make_shared<const GunRoute>(GunRoute{transport::gun::ServerPath(cfg.GrpcServiceName), weak});
      fallback = [route](httpserver::ResponseWriter& w, httpserver::Request& r) { return ServeGunRoute(route, w, r); };
    }
    auto h = transport::xhttp::NewServerHandler(XHTTPOf(x), std::move(serve), std::move(fallback),
                                                {.clock = nullptr, .closer = s->xhttpCloser});
    if (!h) return fail(h.error());
    s->xhttp = std::move(*h);
  }
  if (!m->Certificate && !m->Reality && !m->ShadowTLS && !m->ResTLS && !m->JLS && !s->decryption &&
      !cfg.AllowInsecure) {
    return fail(Error::New(
        "disallow using Vless without any certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure "
        "config"));
  }
  return ServicePtr(std::move(s));
}

Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::VlessServer& cfg, constant::TunnelPtr tunnel, ai::Additions additions) {
  auto s = NewService(cfg, tunnel, std::move(additions));
  if (!s) return s.error();
  ServicePtr service = *s;
  auto layer = CamouflageWrap(tunnel, cfg.ShadowTLS, cfg.ResTLS, cfg.JLSConfig);
  if (!layer) {
    if (service->decryption) service->decryption->Close();
    return layer.error();
  }
  auto p = fronts::Sockets("vless", cfg, tunnel,
                           [service](net::ConnPtr c) { return HandleConn(service, std::move(c)); });
  if (service->xhttp) {
    p.stream = [service](net::ConnPtr c) { return ServeHTTPTransports(service, std::move(c)); };
    auto tlsRecord = fronts::TLSRecord(cfg, cfg.RealityConfig,
                                       fronts::NextProtos(cfg.WsPath, cfg.GrpcServiceName, true));
    p.wrap = [tlsRecord, tunnel](std::vector<net::ListenerPtr>& sockets) {
      return WrapTLS(sockets, tlsRecord, tunnel);
    };
  }
  if (*layer) p.wrap = std::move(*layer);
  p.closed = [service] {
    if (service->xhttpCloser && *service->xhttpCloser) (*service->xhttpCloser)();
    if (service->decryption) service->decryption->Close();
  };
  return MultiAddrListener::New(exs, lc, cfg.Listen, cfg.String(), std::move(p));
}

}  // namespace veltrane::listener::sing_vless
