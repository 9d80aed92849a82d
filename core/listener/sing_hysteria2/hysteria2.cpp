#include "core/listener/sing_hysteria2/hysteria2.h"

#include "core/common/utils/utils.h"
#include "core/component/ca/ca.h"
#include "core/component/http/http.h"
#include "core/component/resolver/resolver.h"
#include "core/listener/base/security.h"
#include "core/listener/inner/inner.h"
#include "core/listener/sing/sing.h"
#include "core/log/log.h"
#include "core/transport/hysteria2/obfs.h"
#include "core/transport/hysteria2/realm.h"
#include "core/transport/hysteria2/server.h"
#include "core/transport/socks5/socks5.h"
#include "core/transport/tuic/common/quic.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

namespace veltrane::listener::sing_hysteria2 {

namespace ai = adapter::inbound;
namespace hy = transport::hysteria2;

namespace {

inline constexpr size_t kDefaultUdpMTU = 1197;

// The request path without its query, percent-decoded; false when it
// cannot be.
bool DecodePath(std::string_view target, std::string& out) {
  target = target.substr(0, target.find('?'));
  out.clear();
  for (size_t i = 0; i < target.size(); i++) {
    if (target[i] != '%') {
      out += target[i];
      continue;
    }
    if (i + 2 >= target.size()) return false;
    char* end = nullptr;
    const std::string hex(target.substr(i + 1, 2));
    const long v = std::strtol(hex.c_str(), &end, 16);
    if (end != hex.c_str() + 2 || v == 0) return false;
    out += char(v);
    i += 2;
  }
  return true;
}

asio::awaitable<void> ServeFile(std::string root, http3::StreamPtr st) {
  const std::string file = MasqueradeFile(root, st->Request().path);
  int fd = file.empty() ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    co_await hy::NotFound(st);
    co_return;
  }
  struct stat s {};
  ::fstat(fd, &s);
  http3::Headers h;
  h.push_back({"content-length", std::to_string(s.st_size)});
  st->Respond(200, std::move(h));
  std::vector<uint8_t> b(32 << 10);
  for (;;) {
    const ssize_t n = ::read(fd, b.data(), b.size());
    if (n <= 0) break;
    auto w = co_await st->Write(std::span(b).first(size_t(n)));
    if (w.ec) break;
  }
  ::close(fd);
  st->CloseWrite();
}

// A stream through the tunnel, the rules deciding unless proxy is set.
asio::awaitable<Result<net::ConnPtr>> DialTunnel(constant::TunnelPtr tunnel, std::string address, std::string proxy) {
  auto ex = co_await asio::this_coro::executor;
  co_return inner::HandleTcp(ex, tunnel, address, proxy);
}

// A request to the masquerade's upstream: the URL's scheme and host, its
// path joined before the request's, the queries joined; the client's Host
// kept. An upstream that cannot be reached is 502 with no body.
asio::awaitable<void> ReverseProxy(boost::urls::url base, constant::TunnelPtr tunnel, http3::StreamPtr st) {
  const auto& req = st->Request();
  std::string path = req.path, query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  std::string joinedPath = std::string(base.path());
  if (!joinedPath.empty() && joinedPath.back() == '/' && !path.empty() && path.front() == '/') joinedPath.pop_back();
  joinedPath += path;
  std::string joinedQuery = std::string(base.query());
  if (!joinedQuery.empty() && !query.empty()) joinedQuery += "&";
  joinedQuery += query;
  std::string url = std::string(base.scheme()) + "://" + std::string(base.encoded_host_and_port()) + joinedPath;
  if (!joinedQuery.empty()) url += "?" + joinedQuery;
  http::Header header;
  for (const auto& f : req.headers) header[http::CanonicalHeaderKey(f.name)].push_back(f.value);
  if (!req.authority.empty()) header["Host"] = {req.authority};
  std::string body;
  std::vector<uint8_t> b(16 << 10);
  for (;;) {
    auto r = co_await st->Read(b);
    body.append(b.begin(), b.begin() + r.n);
    if (r.ec || body.size() > (8 << 20)) break;
  }
  std::vector<http::Option> opts{http::WithDial(
      [tunnel](Context::Ptr, std::string address) { return DialTunnel(tunnel, std::move(address), ""); })};
  std::optional<std::string> sent;
  if (!body.empty()) sent = std::move(body);
  auto timed = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  Context::Ptr ctx = timed.first;
  auto resp = co_await http::HttpRequest(ctx, url, req.method, std::move(header), std::move(sent), std::move(opts));
  if (!resp) {
    timed.second();
    st->Respond(502, {});
    st->CloseWrite();
    co_return;
  }
  http3::Headers h;
  for (const auto& [k, vs] : resp->Headers) {
    for (const auto& v : vs) h.push_back({k, v});
  }
  st->Respond(resp->StatusCode, std::move(h));
  for (;;) {
    auto r = co_await resp->Body->Read(b);
    if (r.n) {
      auto w = co_await st->Write(std::span(b).first(r.n));
      if (w.ec) break;
    }
    if (r.ec) break;
  }
  resp->Body->Close();
  st->CloseWrite();
  timed.second();
}

Result<http3::Handler> Masquerade(const std::string& text, const constant::TunnelPtr& tunnel) {
  if (text.empty()) return http3::Handler();
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return Error::Format("parse masquerade URL: {}", u.error().message());
  boost::urls::url url(*u);
  const std::string scheme(url.scheme());
  if (scheme == "file") return NewFileServer(std::string(url.path()));
  if (scheme == "http" || scheme == "https") {
    return http3::Handler([url, tunnel](http3::StreamPtr st) { return ReverseProxy(url, tunnel, std::move(st)); });
  }
  return Error::New("unknown masquerade URL scheme: " + scheme);
}

// The realm client's requests go through the tunnel, with the record's
// proxy as special proxy.
Result<hy::realm::Options> RealmOptions(const config::Hysteria2RealmOption& ro, const constant::TunnelPtr& tunnel) {
  auto tlsCfg = std::make_shared<tls::Config>();
  tlsCfg->ServerName = ro.SNI;
  tlsCfg->InsecureSkipVerify = ro.SkipCertVerify;
  tlsCfg->NextProtos = ro.ALPN;
  ca::Option caOpt;
  caOpt.TLSConfig = tlsCfg;
  caOpt.Fingerprint = ro.Fingerprint;
  caOpt.NameCertVerify = ro.NameCertVerify;
  caOpt.ZeroTrust = false;
  caOpt.Certificate = ro.Certificate;
  caOpt.PrivateKey = ro.PrivateKey;
  if (auto c = ca::GetTLSConfig(caOpt); !c) return c.error();
  hy::realm::Options o;
  o.serverURL = ro.ServerURL;
  o.token = ro.Token;
  o.realmID = ro.RealmID;
  o.stunServers = ro.STUNServers;
  const std::string proxy = ro.Proxy;
  std::vector<http::Option> opts{
      http::WithCAOption(caOpt),
      http::WithDial(
          [tunnel, proxy](Context::Ptr, std::string address) { return DialTunnel(tunnel, std::move(address), proxy); })};
  o.request = [opts](Context::Ptr ctx, std::string method, std::string url, http::Header h,
                     std::optional<std::string> body) {
    return http::HttpRequest(std::move(ctx), std::move(url), std::move(method), std::move(h), std::move(body), opts);
  };
  o.resolve = [](Context::Ptr ctx, std::string host) -> asio::awaitable<Result<std::vector<netip::IPAddr>>> {
    auto r = co_await resolver::LookupIPWithResolver(ctx, host, resolver::GlobalProxyResolver.Load());
    if (!r) co_return r.error();
    co_return std::vector<netip::IPAddr>(r->begin(), r->end());
  };
  o.log = [](const std::string& line) { log::Infoln("[Hysteria2] {}", line); };
  if (Error err = hy::realm::Check(o)) return Error::Wrap("create realm server", err);
  return o;
}

struct Shared {
  hy::ServerPtr server;
  quic::TLSSettings tls;
  quic::Config qcfg;
  std::string obfs;
  std::string salamander;
  hy::GeckoOptions gecko;
  std::optional<hy::realm::Options> realm;
  std::mutex mu;
  std::vector<std::shared_ptr<hy::realm::Registration>> registrations;
};

asio::awaitable<void> serveSocket(std::shared_ptr<Shared> sh, net::PacketConnPtr socket) {
  net::PacketConnPtr under = socket;
  if (sh->realm) {
    auto rs = hy::realm::Socket::New(socket);
    auto reg = hy::realm::Registration::Start(*sh->realm, rs);
    {
      std::lock_guard lock(sh->mu);
      sh->registrations.push_back(reg);
    }
    under = rs;
  }
  if (sh->obfs == "gecko") {
    auto g = hy::NewGeckoPacketConn(under, sh->gecko);
    if (!g) {
      log::Errorln("hysteria2: start the server on {}: {}", socket->LocalAddr().String(), g.error().Message());
      co_return;
    }
    under = *g;
  } else if (sh->obfs == "salamander") {
    under = hy::NewSalamanderPacketConn(under, sh->salamander);
  }
  auto qcfg = sh->qcfg;
  // Obfuscation hides the server: noise must draw no answer.
  qcfg.silentToStrangers = sh->obfs == "gecko" || sh->obfs == "salamander";
  auto l = quic::Listener::Listen(under, sh->tls, qcfg);
  if (!l) {
    log::Errorln("hysteria2: start the server on {}: {}", socket->LocalAddr().String(), l.error().Message());
    co_return;
  }
  co_await sh->server->Serve(*l);
}

asio::awaitable<void> handleTCP(sing::ListenerHandlerPtr h, hy::ConnInfo info, std::shared_ptr<hy::TCPRequest> req) {
  auto target = transport::socks5::ParseAddr(req->Target());
  if (target.empty()) {
    std::string message = "invalid target address";
    co_await req->Reject(std::move(message));
    co_return;
  }
  auto conn = co_await req->Accept();
  if (!conn) co_return;
  ai::Additions extra;
  if (!info.user.empty()) extra.push_back(ai::WithInUser(info.user));
  co_await h->HandleSocket(target, *conn, std::move(extra));
}

asio::awaitable<void> handleUDP(sing::ListenerHandlerPtr h, hy::ConnInfo info, net::PacketConnPtr pc) {
  auto ctx = sing::WithUser(Context::Background(), info.user);
  sing::SessionMetadata md{"hysteria2", info.remote, {}};
  Error err = co_await h->NewPacketConnection(std::move(ctx), std::move(pc), std::move(md));
  if (err && !sing::ShouldIgnorePacketError(err)) h->NewError(nullptr, err);
}

}  // namespace

std::string MasqueradeFile(const std::string& root, std::string_view target) {
  std::string path;
  if (!DecodePath(target, path)) return {};
  char realRoot[PATH_MAX], realFile[PATH_MAX];
  if (::realpath(root.c_str(), realRoot) == nullptr) return {};
  const std::string joined = std::string(realRoot) + "/" + path;
  if (::realpath(joined.c_str(), realFile) == nullptr) return {};
  const std::string base = std::string(realRoot) == "/" ? "/" : std::string(realRoot) + "/";
  const std::string file(realFile);
  if (file.rfind(base, 0) != 0) return {};
  struct stat st {};
  if (::stat(realFile, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return file;
}

http3::Handler NewFileServer(std::string root) {
  return [root](http3::StreamPtr st) { return ServeFile(root, std::move(st)); };
}

Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::Hysteria2Server& cfg, constant::TunnelPtr tunnel,
                                 ai::Additions additions) {
  auto h = sing::ListenerHandler::New({.Tunnel = tunnel,
                                       .Type = constant::Type::kHysteria2,
                                       .Additions = additions.empty() ? DefaultAdditions("DEFAULT-HYSTERIA2")
                                                                      : std::move(additions),
                                       .UDPTimeout = {},
                                       .MuxOption = cfg.MuxOption});
  if (!h) return h.error();
  sing::ListenerHandlerPtr handler = *h;
  auto sh = std::make_shared<Shared>();
  std::vector<std::string> alpn = cfg.ALPN;
  if (alpn.empty()) alpn = {"h3"};
  auto tlsSettings = NewQUICServerTLS({cfg.Certificate, cfg.PrivateKey, cfg.EchKey, cfg.ClientAuthType,
                                       cfg.ClientAuthCert},
                                      std::move(alpn));
  if (!tlsSettings) return tlsSettings.error();
  sh->tls = std::move(*tlsSettings);
  if (!cfg.Obfs.empty()) {
    if (cfg.ObfsPassword.empty()) return Error::New("missing obfs password");
    if (cfg.Obfs == "salamander") {
      sh->salamander = cfg.ObfsPassword;
    } else if (cfg.Obfs == "gecko") {
      auto g = hy::CheckGecko({cfg.ObfsPassword, cfg.ObfsMinPacketSize, cfg.ObfsMaxPacketSize});
      if (!g) return g.error();
      sh->gecko = *g;
    } else {
      return Error::Format("unknown obfs type: {}", cfg.Obfs);
    }
    sh->obfs = cfg.Obfs;
  }
  auto masquerade = Masquerade(cfg.Masquerade, tunnel);
  if (!masquerade) return masquerade.error();
  if (cfg.RealmOpts.Enable) {
    auto r = RealmOptions(cfg.RealmOpts, tunnel);
    if (!r) return r.error();
    sh->realm = std::move(*r);
  }
  quic::Config base;
  // Left open by the record's consumers before: honoured when set.
  if (cfg.MaxIdleTime > 0) base.maxIdleTimeout = std::chrono::milliseconds(cfg.MaxIdleTime);
  sh->qcfg = hy::Server::QUICConfig(base, cfg.InitialStreamReceiveWindow, cfg.MaxStreamReceiveWindow,
                                    cfg.InitialConnectionReceiveWindow, cfg.MaxConnectionReceiveWindow);

  hy::ServerConfig sc;
  for (const auto& [name, password] : cfg.Users) sc.users[password] = name;
  sc.sendBPS = utils::StringToBps(cfg.Up);
  sc.receiveBPS = utils::StringToBps(cfg.Down);
  sc.ignoreClientBandwidth = cfg.IgnoreClientBandwidth;
  const int64_t cwnd = cfg.CWND;
  const std::string profile = cfg.BBRProfile;
  sc.bbr = [cwnd, profile](const quic::ConnectionPtr& qc) {
    transport::tuic::common::SetCongestionController(*qc, "bbr", cwnd, profile);
  };
  sc.masquerade = *masquerade;
  sc.udpMTU = cfg.UdpMTU > 0 ? size_t(cfg.UdpMTU) : kDefaultUdpMTU;
  sc.handleTCP = [handler](hy::ConnInfo info, std::shared_ptr<hy::TCPRequest> req) {
    return handleTCP(handler, std::move(info), std::move(req));
  };
  sc.handleUDP = [handler](hy::ConnInfo info, net::PacketConnPtr pc) {
    return handleUDP(handler, std::move(info), std::move(pc));
  };
  sc.log = [](const std::string& line) { log::Infoln("[Hysteria2] {}", line); };
  sc.onRefused = [inName = InNameOf(handler->Config().Additions)](const net::Address& from) {
    LogRefusedLogin("Hysteria2", inName, from, "wrong password");
  };
  sh->server = hy::Server::New(std::move(sc));

  ProtocolSockets p;
  p.name = "hysteria2";
  p.packets = [sh](net::PacketConnPtr socket) { return serveSocket(sh, std::move(socket)); };
  p.closed = [sh] {
    sh->server->Close();
    std::lock_guard lock(sh->mu);
    for (auto& r : sh->registrations) r->Close();
    sh->registrations.clear();
  };
  // A realm registration holds one socket per address: STUN answers and
  // punches must come back to the socket that sent them.
  if (sh->realm) return MultiAddrListener::New(Executors(exs.At(0)), lc, cfg.Listen, cfg.String(), std::move(p));
  return MultiAddrListener::New(exs, lc, cfg.Listen, cfg.String(), std::move(p));
}

}  // namespace veltrane::listener::sing_hysteria2
