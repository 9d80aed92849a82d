#include "core/common/http2/http2.h"
#include "core/common/net/conn_context.h"
#include "core/component/ca/ca.h"
#include "core/component/ca/clock.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/own_conn.h"
#include "core/component/tls/x509.h"
#include "core/transport/jls/internal.h"
#include "core/transport/jls/jls.h"


#include <algorithm>
#include <mutex>
#include <random>

namespace veltrane::transport::jls {
namespace {

namespace hello = tls::own::hello;

const std::vector<std::string>& DefaultALPN() {
  static const std::vector<std::string> l = {"h2", "http/1.1"};
  return l;
}

// One handshake's server check: the hello as sent, the ServerHello as
// read, and the verdict.
struct Verifier {
  Config user;
  std::string serverName;
  std::vector<uint8_t> clientHello;
  std::vector<uint8_t> serverHello;
  bool authenticated = false;

  Error VerifyConnection(const tls::ConnectionState& st) {
    if (!clientHello.empty()) {
      if (serverHello.empty()) return Error::New("jls: uTLS server hello is unavailable");
      auto auth = authData(serverHello, 2);
      if (!auth) return auth.error();
      if (jlsCheckFakeRandom(user, std::span<const uint8_t>(serverHello).subspan(6, 32), *auth)) {
        authenticated = true;
        return {};
      }
    }
    return verifyUTLSCertificate(st);
  }

  // A server that did not authenticate must pass a browser's check.
  Error verifyUTLSCertificate(const tls::ConnectionState& st) const {
    if (st.PeerCertificates.empty()) return Error::New("jls: fallback server sent no certificates");
    tls::VerifyOptions o;
    o.DNSName = serverName;
    o.Intermediates.assign(st.PeerCertificates.begin() + 1, st.PeerCertificates.end());
    o.Roots = ca::GetCertPool();
    o.CurrentTime = [] { return ca::Now(); };
    o.KeyUsage = tls::ExtKeyUsage::kServerAuth;
    auto chains = tls::Verify(st.PeerCertificates.front(), o);
    if (!chains) return chains.error();
    return {};
  }
};

// The hooks that make the hello a JLS hello and keep what the verifier
// needs.
tls::own::HelloOptions JLSHooks(std::shared_ptr<Verifier> v) {
  tls::own::HelloOptions opts;
  opts.SealHello = [v](tls::own::Bytes& msg, std::span<const tls::own::HelloOptions::X25519Key>) -> Error {
    // The seed is the first half of the random the engine drew.
    if (Error err = jlsSealRandom(v->user, msg, 1)) return err;
    v->clientHello = msg;
    return {};
  };
  opts.OnServerHello = [v](std::span<const uint8_t> sh) { v->serverHello.assign(sh.begin(), sh.end()); };
  return opts;
}

std::shared_ptr<tls::Config> TLSSettings(const ClientConfig& cfg, const std::shared_ptr<Verifier>& v) {
  auto c = std::make_shared<tls::Config>();
  c->ServerName = cfg.ServerName;
  c->NextProtos = cfg.ALPN ? *cfg.ALPN : DefaultALPN();
  c->InsecureSkipVerify = true;  // the verifier decides
  c->SessionTicketsDisabled = true;
  c->MinVersion = tls::VersionTLS13;
  c->Time = [] { return ca::Now(); };
  c->VerifyConnection = [v](const tls::ConnectionState& st) { return v->VerifyConnection(st); };
  return c;
}

// The decoy request to a server that did not authenticate: what a browser
// would send, over HTTP/2 when the server chose it. The connection is
// closed in every case.
asio::awaitable<void> jlsClientHTTPFallback(Context::Ptr ctx, std::shared_ptr<tls::own::Conn> c, std::string serverName,
                                            std::string userAgent) {
  auto finish = net::SetupContextForConn(ctx, c);
  const std::string cookie = PaddingCookie();
  if (c->State().NegotiatedProtocol == "h2") {
    auto session = http2::Session::Client(c);
    http2::RequestHead req;
    req.authority = serverName;
    req.headers = {{"user-agent", userAgent}, {"cookie", cookie}, {"accept-encoding", "gzip"}};
    auto stream = co_await session->Open(std::move(req), false);
    if (stream) {
      auto head = co_await (*stream)->Response();
      (void)head;
      (*stream)->Close();
    }
    session->Close();
  } else {
    const std::string req = "GET / HTTP/1.1\r\nHost: " + serverName + "\r\nUser-Agent: " + userAgent +
                            "\r\nCookie: " + cookie + "\r\nAccept-Encoding: gzip\r\n\r\n";
    auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    if (!w.ec) {
      // Up to the end of the response head, at most 64 KiB.
      std::string head;
      std::vector<uint8_t> b(4096);
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
        auto r = co_await c->Read(b);
        head.append(b.begin(), b.begin() + long(r.n));
        if (r.ec) break;
      }
    }
  }
  co_await finish();
  c->Close();
}

asio::awaitable<Result<net::ConnPtr>> DefaultClient(Context::Ptr ctx, net::ConnPtr conn, const ClientConfig& cfg) {
  if (cfg.ServerName.empty()) co_return Error::New("jls: server name is required");
  if (cfg.User.Username.empty()) co_return Error::New("jls: username is required");
  if (cfg.User.Password.empty()) co_return Error::New("jls: password is required");
  auto v = std::make_shared<Verifier>();
  v->user = cfg.User;
  v->serverName = cfg.ServerName;
  auto settings = TLSSettings(cfg, v);
  auto [id, found] = tls::GetFingerprint(cfg.ClientFingerprint);
  if (!found) {
    // The engine's own hello with the same authenticator.
    auto c = tls::own::Conn::Client(conn, settings, JLSHooks(v));
    if (Error err = co_await c->HandshakeContext(ctx)) co_return err;
    if (!v->authenticated) co_return ErrJLSAuthFailed;
    co_return net::ConnPtr(c);
  }
  auto layout = tls::HelloLayout(id);
  if (!layout) co_return layout.error();
  if (cfg.ALPN) overrideUTLSALPN(*layout, *cfg.ALPN);
  if (std::find(layout->p.versions.begin(), layout->p.versions.end(), tls::VersionTLS13) == layout->p.versions.end())
    co_return Error::New("jls: uTLS fingerprint does not support TLS 1.3");
  auto c = tls::UClient(conn, tls::UConfig(*settings), std::move(*layout), JLSHooks(v));
  if (Error err = co_await c->HandshakeContext(ctx)) co_return err;
  if (v->authenticated) {
    if (c->State().Version == tls::VersionTLS13) co_return net::ConnPtr(c);
    c->Close();
    co_return ErrJLSAuthFailed;
  }
  co_await jlsClientHTTPFallback(ctx, c, cfg.ServerName, id.Client);
  co_return ErrJLSAuthFailed;
}

struct Hook {
  std::mutex mu;
  ClientFn fn;
};
Hook& H() {
  static Hook h;
  return h;
}

}  // namespace

std::string PaddingCookie() {
  std::random_device rd;
  return "padding=" + std::string(30 + rd() % 32, '0');
}

void overrideUTLSALPN(hello::Layout& l, const std::vector<std::string>& alpn) {
  const bool h2 = std::find(alpn.begin(), alpn.end(), "h2") != alpn.end();
  std::vector<hello::Extension> out;
  bool found = false;
  for (auto& e : l.p.extensions) {
    if (e.type == hello::kExtALPN) {
      found = true;
      if (alpn.empty()) continue;
      l.p.alpn = alpn;
    } else if ((e.type == hello::kExtApplicationSettings || e.type == hello::kExtApplicationSettingsOld) && !h2) {
      continue;
    }
    out.push_back(std::move(e));
  }
  if (!found && !alpn.empty()) {
    out.push_back(hello::Extension{hello::kExtALPN, {}});
    l.p.alpn = alpn;
  }
  if (alpn.empty()) l.p.alpn.clear();
  if (!h2) l.p.application_settings.clear();
  l.p.extensions = std::move(out);
}

Result<std::shared_ptr<ClientConfig>> NewClientConfig(std::string host, std::string username, std::string password,
                                                      std::optional<std::vector<std::string>> alpn) {
  if (host.empty()) return Error::New("jls: server name is required");
  if (username.empty()) return Error::New("jls: username is required");
  if (password.empty()) return Error::New("jls: password is required");
  auto c = std::make_shared<ClientConfig>();
  c->User = {std::move(username), std::move(password)};
  c->ServerName = std::move(host);
  c->ALPN = std::move(alpn);
  return c;
}

void SetClient(ClientFn fn) {
  std::lock_guard lock(H().mu);
  H().fn = std::move(fn);
}

asio::awaitable<Result<net::ConnPtr>> NewClient(Context::Ptr ctx, net::ConnPtr conn, const ClientConfig& cfg) {
  ClientFn fn;
  {
    std::lock_guard lock(H().mu);
    fn = H().fn;
  }
  if (fn) co_return co_await fn(std::move(ctx), std::move(conn), cfg);
  co_return co_await DefaultClient(std::move(ctx), std::move(conn), cfg);
}

}  // namespace veltrane::transport::jls
