#include "core/listener/http/server.h"
#include "core/common/base64/base64.h"

#include "core/common/net/bufconn.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/relay.h"
#include "core/common/net/sync.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tls/config.h"
#include "core/component/tls/conn.h"
#include "core/listener/base/listen.h"
#include "core/listener/base/tls.h"
#include "core/log/log.h"
#include "core/transport/socks5/socks5.h"

#include <algorithm>
#include <chrono>

namespace veltrane::listener::http {
namespace {

namespace ai = adapter::inbound;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxIdle = 100;
constexpr auto kIdleTimeout = std::chrono::seconds(90);
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);

const Error ErrInvalidLogin = Error::New("invalid login");

bool IsKeepAlive(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return EqualFold(v, "keep-alive");
}

Response Own(const Request& req, int code) {
  Response r;
  r.ProtoMajor = req.ProtoMajor;
  r.ProtoMinor = req.ProtoMinor;
  r.StatusCode = code;
  r.Body.kind = Framing::Kind::kLength;  // an explicit empty body
  return r;
}

asio::awaitable<Error> WriteAll(net::Conn& c, std::string_view s) {
  auto w = co_await c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  co_return w.ec ? Error(w.ec) : Error();
}

// The dial address of a URL host: port 80 or 443 by scheme when it has none.
std::string DialAddress(const std::string& host, const std::string& scheme) {
  std::string_view h, p;
  if (netip::SplitHostPort(host, h, p)) return host;
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  return netip::JoinHostPort(bare, scheme == "https" ? "443" : "80");
}

struct Upstream {
  std::string key;
  std::shared_ptr<net::BufferedConn> conn;
  Clock::time_point idleSince;
};

struct ConnState {
  std::shared_ptr<net::BufferedConn> conn;
  constant::TunnelPtr tunnel;
  adapter::inbound::Additions additions;  // the listener's, and one slot for the user
  net::AsyncMutex readMu;
  bool canceled = false;
  net::ConnPtr active;  // the upstream of the request in flight
  std::vector<Upstream> idle;

  void CloseIdle() {
    for (auto& u : idle) u.conn->Close();
    idle.clear();
  }
};

// A new client connection: one end of an in-memory pair whose other end
// the tunnel handles like any accepted connection.
Result<std::shared_ptr<net::BufferedConn>> Dial(ConnState& st, const std::string& address) {
  auto target = transport::socks5::ParseAddr(address);
  if (target.empty()) return Error::Format("invalid address {}", address);
  auto [near, far] = net::deadline::Pipe(st.conn->GetExecutor());
  auto md = ai::NewHTTP(target, *st.conn, st.additions);
  auto tunnel = st.tunnel;
  runtime::Spawn(st.conn->GetExecutor(), tunnel->HandleTCPConn(far, std::move(md)), "http upstream");
  return net::NewBufferedConn(near);
}

// An https origin of a plain request: the in-process client runs TLS
// itself over the tunnel connection, verifying the origin's certificate.
asio::awaitable<Result<std::shared_ptr<net::BufferedConn>>> dialUpstreamTLS(ConnState& st, const std::string& address,
                                                                    const std::string& host) {
  auto raw = Dial(st, address);
  if (!raw) co_return raw.error();
  auto cfg = std::make_shared<tls::Config>();
  std::string_view h, p;
  // No conditional over strings in this coroutine: g++ 12 frees its
  // temporary wrongly.
  std::string serverName = host;
  if (netip::SplitHostPort(address, h, p)) serverName = std::string(h);
  cfg->ServerName = std::move(serverName);
  auto conn = tls::Conn::Client(*raw, cfg);
  (*raw)->SetDeadline(net::Clock::now() + kTLSHandshakeTimeout);
  auto err = co_await conn->Handshake();
  (*raw)->SetDeadline({});
  if (err) {
    conn->Close();
    co_return err;
  }
  co_return net::NewBufferedConn(conn);
}

std::shared_ptr<net::BufferedConn> takeIdleUpstream(ConnState& st, const std::string& key) {
  const auto now = Clock::now();
  std::shared_ptr<net::BufferedConn> found;
  for (auto it = st.idle.begin(); it != st.idle.end();) {
    if (now - it->idleSince > kIdleTimeout) {
      it->conn->Close();
      it = st.idle.erase(it);
      continue;
    }
    if (!found && it->key == key) {
      found = it->conn;
      it = st.idle.erase(it);
      continue;
    }
    ++it;
  }
  return found;
}

void putIdleUpstream(ConnState& st, std::string key, std::shared_ptr<net::BufferedConn> c) {
  if (st.idle.size() >= kMaxIdle) {
    st.idle.front().conn->Close();
    st.idle.erase(st.idle.begin());
  }
  st.idle.push_back({std::move(key), std::move(c), Clock::now()});
}

// Waits for the client's next byte; when the client has gone, aborts the
// request still in flight. Holding the read lock makes the next request
// read wait for it.
asio::awaitable<void> watchClient(std::shared_ptr<ConnState> st) {
  if (auto awaited = co_await st->readMu.Lock()) co_return;
  auto p = co_await st->conn->Peek(1);
  if (p.ec) {
    st->canceled = true;
    if (st->active) st->active->Close();
  }
  st->readMu.Unlock();
}

struct Forwarded {
  Response response;
  std::shared_ptr<net::BufferedConn> upstream;
  std::string key;
};

// Sends the request to its origin and reads the response head; any failure
// gives no response (the caller answers 502).
asio::awaitable<std::optional<Forwarded>> forward(std::shared_ptr<ConnState> st, Request& req) {
  Forwarded f;
  f.key = req.Url.Scheme + "://" + DialAddress(req.Url.Host, req.Url.Scheme);
  if (req.Url.Scheme != "http" && req.Url.Scheme != "https") co_return std::nullopt;
  f.upstream = takeIdleUpstream(*st, f.key);
  if (!f.upstream) {
    const std::string address = DialAddress(req.Url.Host, req.Url.Scheme);
    if (req.Url.Scheme == "https") {
      auto d = co_await dialUpstreamTLS(*st, address, req.Url.Host);
      if (!d) co_return std::nullopt;
      f.upstream = *d;
    } else {
      auto d = Dial(*st, address);
      if (!d) co_return std::nullopt;
      f.upstream = *d;
    }
  }
  st->active = f.upstream;
  const std::string head = WriteRequestHead(req);
  if (auto err = co_await WriteAll(*f.upstream, head)) co_return std::nullopt;
  if (req.Body.kind != Framing::Kind::kNone) {
    auto err = co_await CopyBody(*st->conn, *f.upstream, req.Body);
    if (err) co_return std::nullopt;
  }
  runtime::Spawn(st->conn->GetExecutor(), watchClient(st), "http client watch");
  auto resp = co_await ReadResponse(*f.upstream, req.Method);
  // Interim answers (100 Continue and the like) are the client's own
  // business; the final response follows them.
  while (resp && resp->StatusCode >= 100 && resp->StatusCode < 200 && resp->StatusCode != 101 && !st->canceled) {
    resp = co_await ReadResponse(*f.upstream, req.Method);
  }
  if (!resp || st->canceled) co_return std::nullopt;
  f.response = std::move(*resp);
  co_return f;
}

asio::awaitable<void> handleUpgrade(std::shared_ptr<ConnState> st, Request req) {
  auto client = st->conn;
  removeProxyHeaders(req.Headers);
  removeExtraHTTPHostPort(req);
  std::string target = req.Host;
  {
    std::string_view h, p;
    if (!netip::SplitHostPort(target, h, p)) target = DialAddress(target, "http");
  }
  auto up = Dial(*st, target);
  if (!up) {
    client->Close();
    co_return;
  }
  auto near = *up;
  const std::string head = WriteRequestHead(req);
  bool ok = !(co_await WriteAll(*near, head));
  if (ok && req.Body.kind == Framing::Kind::kLength) ok = !(co_await CopyBody(*client, *near, req.Body));
  Result<Response> resp = ErrMalformed;
  if (ok) resp = co_await ReadResponse(*near, req.Method);
  if (!ok || !resp) {
    near->Close();
    client->Close();
    co_return;
  }
  removeProxyHeaders(resp->Headers);
  if (resp->StatusCode == 101) {
    // The framing headers of a switch are the origin's own.
    resp->Body.kind = Framing::Kind::kNone;
    const std::string respHead = WriteResponseHead(*resp);
    if (auto awaited = co_await WriteAll(*client, respHead)) {
      near->Close();
      client->Close();
      co_return;
    }
    co_await net::Relay(near, client);
    co_return;
  }
  const std::string respHead = WriteResponseHead(*resp);
  if (auto err = co_await WriteAll(*client, respHead); !err) co_await CopyBody(*near, *client, resp->Body);
  near->Close();
  client->Close();
}

}  // namespace

std::optional<std::string> parseBasicProxyAuthorization(const Request& r) {
  std::string v = r.Headers.Get("Proxy-Authorization");
  if (v.size() < 6 || !EqualFold(std::string_view(v).substr(0, 6), "Basic ")) return std::nullopt;
  return v.substr(6);
}

Result<std::pair<std::string, std::string>> decodeBasicProxyAuthorization(std::string_view credential) {
  auto plain = base64::Decode(credential);
  if (!plain) return Error::New("illegal base64 data");
  auto colon = plain->find(':');
  if (colon == std::string::npos) return ErrInvalidLogin;
  return std::make_pair(plain->substr(0, colon), plain->substr(colon + 1));
}

AuthResult authenticate(const Request& r, const auth::Authenticator* authenticator) {
  AuthResult out;
  auto cred = parseBasicProxyAuthorization(r);
  if (!cred && authenticator != nullptr) {
    Response resp = Own(r, 407);
    resp.Headers.Set("Proxy-Authenticate", "Basic");
    out.response = std::move(resp);
    return out;
  }
  bool decoded = false;
  std::string pass;
  if (cred) {
    auto up = decodeBasicProxyAuthorization(*cred);
    if (up) {
      decoded = true;
      out.user = up->first;
      pass = up->second;
    }
  }
  if (authenticator == nullptr || (decoded && authenticator->Verify(out.user, pass))) {
    log::Debugln("Auth success from {} -> {}", r.RemoteAddr, out.user);
    out.verified = true;
    return out;
  }
  out.refused = true;
  out.response = Own(r, 403);
  return out;
}

void removeProxyHeaders(Header& h) {
  h.Del("Proxy-Connection");
  h.Del("Proxy-Authenticate");
  h.Del("Proxy-Authorization");
}

void removeHopByHopHeaders(Header& h) {
  removeProxyHeaders(h);
  h.Del("TE");
  h.Del("Trailers");
  h.Del("Transfer-Encoding");
  h.Del("Upgrade");
  std::string connections = h.Get("Connection");
  h.Del("Connection");
  if (connections.empty()) return;
  for (const auto& name : SplitList(connections)) {
    if (!name.empty()) h.Del(name);
  }
}

void removeExtraHTTPHostPort(Request& r) {
  std::string host = r.Host.empty() ? r.Url.Host : r.Host;
  std::string_view h, p;
  if (netip::SplitHostPort(host, h, p) && p == "80") {
    std::string bare(h);
    host = bare.find(':') != std::string::npos ? "[" + bare + "]" : bare;
  }
  r.Host = host;
  r.Url.Host = host;
}

bool isUpgradeRequest(const Request& r) {
  for (const auto& v : r.Headers.Values("Connection")) {
    for (const auto& item : SplitList(v)) {
      if (EqualFold(item, "Upgrade")) return true;
    }
  }
  return false;
}

asio::awaitable<void> HandleConn(net::ConnPtr c, ProxyConn pc) {
  auto st = std::make_shared<ConnState>();
  st->conn = net::NewBufferedConn(c);
  st->tunnel = std::move(pc.tunnel);
  st->additions = std::move(pc.additions);
  const std::string inName = InNameOf(st->additions);
  st->additions.push_back(ai::Placeholder());
  auto authenticator = pc.store ? pc.store->Authenticator() : nullptr;
  bool trusted = authenticator == nullptr;
  // Only a user whose credentials passed ever tags a request: once a
  // connection is trusted, a later request with failing credentials keeps
  // the last verified user instead of the name it claims.
  std::string taggedUser;
  bool haveTagged = false;
  std::string lastUser;
  const std::string remote = c->RemoteAddr().String();

  for (bool first = true;; first = false) {
    // The first request's deadline runs from the connect.
    if (!first) BeginHandshake(*st->conn);
    if (auto awaited = co_await st->readMu.Lock()) break;
    auto rr = co_await ReadRequest(*st->conn);
    st->readMu.Unlock();
    if (!rr) break;
    EndHandshake(*st->conn);
    Request req = std::move(*rr);
    req.RemoteAddr = remote;
    const bool keepAlive = IsKeepAlive(req.Headers.Get("Proxy-Connection"));

    auto a = authenticate(req, authenticator.get());
    if (a.refused) LogRefusedLogin("HTTP", inName, c->RemoteAddr(), "wrong username or password");
    if (!a.response) trusted = true;
    if (a.verified) {
      taggedUser = a.user;
      haveTagged = true;
    }
    // No conditional over strings in this coroutine: g++ 12 frees its
    // temporary wrongly.
    std::string inUser;
    if (haveTagged) inUser = taggedUser;
    st->additions.back() = ai::WithInUser(std::move(inUser));

    std::optional<Response> resp;
    std::shared_ptr<net::BufferedConn> upstream;
    std::string upstreamKey;
    if (!trusted) {
      resp = std::move(a.response);
    } else if (req.Method == "CONNECT") {
      std::string line = fmt::format("HTTP/{}.{} {:03d} {}\r\n\r\n", req.ProtoMajor, req.ProtoMinor, 200,
                                     "Connection established");
      if (auto awaited = co_await WriteAll(*st->conn, line)) break;
      auto md = ai::NewHTTPS(req.Url.Host, *st->conn, st->additions);
      st->CloseIdle();
      co_await st->tunnel->HandleTCPConn(st->conn, std::move(md));
      co_return;
    } else {
      if (auto h = req.Headers.Get("Host"); !h.empty()) req.Host = h;
      req.RequestURI.clear();
      if (isUpgradeRequest(req)) {
        st->CloseIdle();
        co_await handleUpgrade(st, std::move(req));
        co_return;
      }
      std::string user;  // no conditional over strings, as above
      if (haveTagged) user = taggedUser;
      if (user != lastUser) {
        st->CloseIdle();
        lastUser = user;
      }
      removeHopByHopHeaders(req.Headers);
      removeExtraHTTPHostPort(req);
      if (req.Url.Scheme.empty() || req.Url.Host.empty()) {
        resp = Own(req, 400);
      } else {
        auto f = co_await forward(st, req);
        if (!f) {
          if (st->active) st->active->Close();
          st->active.reset();
          resp = Own(req, 502);
        } else {
          resp = std::move(f->response);
          upstream = std::move(f->upstream);
          upstreamKey = std::move(f->key);
          removeHopByHopHeaders(resp->Headers);
        }
      }
    }

    const bool upstreamClose = resp->Close;
    if (!keepAlive) {
      resp->Close = true;
    } else if (resp->Body.kind == Framing::Kind::kLength && resp->Body.length > 0) {
      resp->Close = false;
    }
    if (!resp->Close) {
      resp->Headers.Set("Proxy-Connection", "keep-alive");
      resp->Headers.Set("Connection", "keep-alive");
      resp->Headers.Set("Keep-Alive", "timeout=4");
    }
    const std::string respHead = WriteResponseHead(*resp);
    bool failed = !!(co_await WriteAll(*st->conn, respHead));
    if (!failed && upstream) failed = !!(co_await CopyBody(*upstream, *st->conn, resp->Body));
    if (upstream) {
      st->active.reset();
      if (!failed && !upstreamClose && resp->Body.kind != Framing::Kind::kUntilClose && !st->canceled) {
        putIdleUpstream(*st, upstreamKey, upstream);
      } else {
        upstream->Close();
      }
    }
    if (failed || resp->Close || st->canceled) break;
  }
  st->CloseIdle();
  st->conn->Close();
}

}  // namespace veltrane::listener::http
