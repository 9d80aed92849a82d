#include "core/listener/hysteria2_realm/realm.h"

#include "core/common/netip/netip.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/random.h"
#include "core/listener/base/listen.h"
#include "core/listener/base/security.h"
#include "core/listener/base/tls.h"
#include "core/listener/fronts/fronts.h"
#include "core/log/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <openssl/crypto.h>
#include <re2/re2.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace veltrane::listener::hysteria2_realm {

namespace json = boost::json;
using httpserver::Request;
using httpserver::ResponseWriter;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

struct Event {
  std::string kind;
  std::string data;  // JSON text
};

struct Session {
  std::string id, realmID, clientIP;
  std::vector<std::string> addresses;
  TimePoint expires;
  std::deque<Event> events;
  bool closed = false;
  // nonce -> the server's answer once it came
  std::map<std::string, std::optional<std::vector<std::string>>> pending;
  std::vector<std::weak_ptr<runtime::Waker>> waiters;
  void WakeAll() {
    for (auto& w : waiters) {
      if (auto s = w.lock()) s->Wake();
    }
  }
  void Forget(const std::shared_ptr<runtime::Waker>& w) {
    std::erase_if(waiters, [&](const std::weak_ptr<runtime::Waker>& x) { return x.expired() || x.lock() == w; });
  }
};
using SessionPtr = std::shared_ptr<Session>;

void Debug(const std::string& line) { log::Debugln("[RealmServer] {}", line); }

// One JSON document and a line feed, with "<", ">" and "&" escaped (they
// only occur inside strings).
std::string Encode(const json::value& v) {
  const std::string raw = json::serialize(v);
  std::string out;
  out.reserve(raw.size() + 1);
  for (char c : raw) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

json::array Strings(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

asio::awaitable<void> Reply(ResponseWriter& w, int status, std::string body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  co_await w.Write(b);
}

std::string ErrorBody(std::string_view code, std::string_view message) {
  json::object o;  // keys in sorted order
  o["error"] = code;
  o["message"] = message;
  return Encode(o) + "\n";
}

std::string ValidateAddresses(const std::vector<std::string>& list) {
  if (list.empty()) return "at least one address required";
  if (list.size() > kMaxAddresses) return fmt::format("too many addresses (max {})", kMaxAddresses);
  for (const auto& a : list) {
    std::string_view host, port;
    bool ok = netip::SplitHostPort(a, host, port) && !port.empty() && port.size() <= 5;
    for (char c : port) ok = ok && c >= '0' && c <= '9';
    ok = ok && std::stoul(std::string(port.empty() ? "0" : port)) <= 65535;
    auto ip = ok ? netip::IPAddr::Parse(host) : std::nullopt;
    // An IPv6 host must have come in brackets.
    if (!ip || (ip->Is6() && a.front() != '[')) return "invalid address: " + a;
  }
  return "";
}

std::string ValidateHex(std::string_view name, const std::string& v, size_t len) {
  if (v.size() != len) return fmt::format("{} must be {} hex characters", name, len);
  for (char c : v) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return fmt::format("{} must be valid hex", name);
  }
  return "";
}

// The body of a request as an object: nothing when it is not JSON, not an
// object, or longer than the limit. empty tells an empty body apart.
struct Body {
  std::optional<json::object> obj;
  bool empty = false;
};
asio::awaitable<Body> ReadBody(Request& r) {
  Body out;
  std::string text;
  std::vector<uint8_t> b(kMaxBody + 1);
  if (r.body) {
    for (;;) {
      auto n = co_await r.body->Read(b);
      text.append(b.begin(), b.begin() + n.n);
      if (n.ec || text.size() > kMaxBody) break;
    }
  }
  if (text.size() > kMaxBody) co_return out;
  if (text.empty()) {
    out.empty = true;
    co_return out;
  }
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) co_return out;
  out.obj = std::move(v.as_object());
  co_return out;
}

// A list of strings under key: nothing when absent or null; false when it
// is there in another shape.
bool StringList(const json::object& o, std::string_view key, std::optional<std::vector<std::string>>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  std::vector<std::string> list;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return false;
    list.emplace_back(e.as_string());
  }
  out = std::move(list);
  return true;
}

bool StringField(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

std::string CanonicalIP(std::string_view text) {
  std::string_view host = text, port;
  if (netip::SplitHostPort(text, host, port)) {
    // host:port
  } else {
    host = text;
  }
  if (auto ip = netip::IPAddr::Parse(host)) return ip->Unmap().String();
  return std::string(host);
}

std::string RandToken() {
  std::array<uint8_t, 16> b{};
  utils::RandomBytes(b);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

enum class Route { none, realm, events, heartbeat, connect, connects };

// The route of a path and its {id} and {nonce}.
Route Match(std::string_view path, std::string& id, std::string& nonce) {
  std::vector<std::string_view> seg;
  if (path.empty() || path.front() != '/') return Route::none;
  path.remove_prefix(1);
  for (;;) {
    auto p = path.find('/');
    seg.push_back(path.substr(0, p));
    if (p == std::string_view::npos) break;
    path.remove_prefix(p + 1);
  }
  if (seg.size() < 2 || seg[0] != "v1" || seg[1].empty()) return Route::none;
  id = std::string(seg[1]);
  if (seg.size() == 2) return Route::realm;
  if (seg.size() == 3 && seg[2] == "events") return Route::events;
  if (seg.size() == 3 && seg[2] == "heartbeat") return Route::heartbeat;
  if (seg.size() == 3 && seg[2] == "connect") return Route::connect;
  if (seg.size() == 4 && seg[2] == "connects" && !seg[3].empty()) {
    nonce = std::string(seg[3]);
    return Route::connects;
  }
  return Route::none;
}

}  // namespace

struct Server::State {
  config::Hysteria2RealmServer cfg;
  std::unique_ptr<RE2> pattern;
  Clock now;
  std::mutex mu;
  std::map<std::string, SessionPtr> realms, sessions;
  std::map<std::string, int> ipCounts;

  // Under mu.
  void Remove(const SessionPtr& s) {
    if (s->closed) return;
    s->closed = true;
    if (auto it = realms.find(s->realmID); it != realms.end() && it->second == s) realms.erase(it);
    if (sessions.erase(s->id)) {
      if (--ipCounts[s->clientIP] <= 0) ipCounts.erase(s->clientIP);
    }
    s->pending.clear();
    s->WakeAll();
  }
  // Under mu: the live session of the bearer token for realm id.
  SessionPtr BySession(const std::string& token, const std::string& id) {
    auto it = sessions.find(token);
    if (it == sessions.end()) return nullptr;
    const SessionPtr& s = it->second;
    if (s->closed || now() > s->expires || s->realmID != id) return nullptr;
    return s;
  }
  // Outside the coroutines: g++ 12 mishandles the match's temporaries in
  // one (the Release build crashed inside RE2).
  bool NameOK(const std::string& id) const { return RE2::PartialMatch(id, *pattern); }
  bool RealmToken(const std::string& token) const {
    const std::string& want = cfg.Token;
    return !want.empty() && token.size() == want.size() && CRYPTO_memcmp(token.data(), want.data(), want.size()) == 0;
  }
  // Under mu.
  bool SendEvent(const SessionPtr& s, Event e) {
    if (s->closed || s->events.size() >= kEventQueue) return false;
    s->events.push_back(std::move(e));
    s->WakeAll();
    return true;
  }
  std::string ClientIP(const Request& r) const {
    if (!cfg.TrustedProxyHeader.empty()) {
      std::string v = r.header.Get(cfg.TrustedProxyHeader);
      if (!v.empty()) {
        std::string first = v.substr(0, v.find(','));
        auto b = first.find_first_not_of(" \t");
        auto e = first.find_last_not_of(" \t");
        first = b == std::string::npos ? "" : first.substr(b, e - b + 1);
        std::string_view host = first, port;
        if (!netip::SplitHostPort(first, host, port)) host = first;
        if (auto ip = netip::IPAddr::Parse(host)) return ip->Unmap().String();
      }
    }
    return CanonicalIP(r.remoteAddr);
  }
};

namespace {

std::string Bearer(const Request& r) {
  const std::string h = r.header.Get("Authorization");
  if (h.size() < 7 || h.compare(0, 7, "Bearer ") != 0) return "";
  return h.substr(7);
}

using StatePtr = std::shared_ptr<Server::State>;

// The address list of a register or connect-response body; nothing once
// the refusal is answered.
asio::awaitable<std::optional<std::vector<std::string>>> ReadAddresses(ResponseWriter& w, Request& r) {
  Body body = co_await ReadBody(r);
  std::optional<std::vector<std::string>> addrs;
  if (!body.obj || !StringList(*body.obj, "addresses", addrs)) {
    std::string reply1 = ErrorBody("bad_request", "invalid json");
    co_await Reply(w, 400, std::move(reply1));
    co_return std::nullopt;
  }
  std::vector<std::string> list = addrs.value_or(std::vector<std::string>{});
  std::string bad = ValidateAddresses(list);
  if (!bad.empty()) {
    std::string reply2 = ErrorBody("bad_request", bad);
    co_await Reply(w, 400, std::move(reply2));
    co_return std::nullopt;
  }
  co_return list;
}

asio::awaitable<void> Register(StatePtr st, ResponseWriter& w, Request& r, std::string id, std::string ip) {
  if (!st->RealmToken(Bearer(r))) {
    Debug(fmt::format("register unauthorized realm={} remote={}", id, ip));
    std::string reply3 = ErrorBody("invalid_token", "invalid realm token");
    co_await Reply(w, 401, std::move(reply3));
    co_return;
  }
  auto read = co_await ReadAddresses(w, r);
  if (!read) co_return;
  std::vector<std::string> list = std::move(*read);
  std::string token;
  int status = 200;
  std::string code, message;
  {
    std::lock_guard lock(st->mu);
    if (st->realms.count(id)) {
      status = 409;
      code = "realm_taken";
      message = "realm already registered";
      Debug(fmt::format("register conflict realm={} remote={}", id, ip));
    } else if (st->cfg.MaxRealms > 0 && int(st->realms.size()) >= st->cfg.MaxRealms) {
      status = 429;
      code = "realm_limit_reached";
      message = "global realm limit reached";
      Debug(fmt::format("register rejected (global limit) realm={} remote={}", id, ip));
    } else if (st->cfg.MaxRealmsPerIP > 0 && st->ipCounts[ip] >= st->cfg.MaxRealmsPerIP) {
      status = 429;
      code = "ip_limit_reached";
      message = "per-ip realm limit reached";
      Debug(fmt::format("register rejected (per-ip limit) realm={} remote={}", id, ip));
    } else {
      auto s = std::make_shared<Session>();
      s->id = RandToken();
      s->realmID = id;
      s->clientIP = ip;
      s->addresses = list;
      s->expires = st->now() + kSessionTTL;
      st->realms[id] = s;
      st->sessions[s->id] = s;
      st->ipCounts[ip]++;
      token = s->id;
    }
    if (st->ipCounts.count(ip) && st->ipCounts[ip] <= 0) st->ipCounts.erase(ip);
  }
  if (status != 200) {
    co_await Reply(w, status, ErrorBody(code, message));
    co_return;
  }
  Debug(fmt::format("registered realm={} remote={} addresses={}", id, ip, list.size()));
  json::object o;
  o["session_id"] = token;
  o["ttl"] = int64_t(kSessionTTL.count());
  std::string reply4 = Encode(o) + "\n";
  co_await Reply(w, 200, std::move(reply4));
}

asio::awaitable<void> Unauthorized(ResponseWriter& w, std::string_view what, const std::string& id,
                                   const std::string& ip) {
  Debug(fmt::format("{} unauthorized realm={} remote={}", what, id, ip));
  std::string reply5 = ErrorBody("invalid_token", "invalid session token");
  co_await Reply(w, 401, std::move(reply5));
}

asio::awaitable<void> Deregister(StatePtr st, ResponseWriter& w, Request& r, std::string id, std::string ip) {
  bool ok = false;
  {
    std::lock_guard lock(st->mu);
    if (auto s = st->BySession(Bearer(r), id)) {
      st->Remove(s);
      ok = true;
    }
  }
  if (!ok) {
    co_await Unauthorized(w, "deregister", id, ip);
    co_return;
  }
  Debug(fmt::format("deregistered realm={} remote={}", id, ip));
  w.WriteHeader(204);
}

asio::awaitable<void> Heartbeat(StatePtr st, ResponseWriter& w, Request& r, std::string id, std::string ip) {
  const std::string token = Bearer(r);
  SessionPtr s;
  {
    std::lock_guard lock(st->mu);
    s = st->BySession(token, id);
  }
  if (!s) {
    co_await Unauthorized(w, "heartbeat", id, ip);
    co_return;
  }
  Body body = co_await ReadBody(r);
  std::optional<std::vector<std::string>> addrs;
  if (!body.empty && (!body.obj || !StringList(*body.obj, "addresses", addrs))) {
    std::string reply6 = ErrorBody("bad_request", "invalid json");
    co_await Reply(w, 400, std::move(reply6));
    co_return;
  }
  if (addrs) {
    if (std::string bad = ValidateAddresses(*addrs); !bad.empty()) {
      std::string reply7 = ErrorBody("bad_request", bad);
      co_await Reply(w, 400, std::move(reply7));
      co_return;
    }
  }
  bool closed = false;
  {
    std::lock_guard lock(st->mu);
    if (s->closed) {
      closed = true;
    } else {
      s->expires = st->now() + kSessionTTL;
      if (addrs) s->addresses = *addrs;
      if (!st->SendEvent(s, {"heartbeat_ack", "{\"ttl\":60}"})) {
        Debug(fmt::format("heartbeat ack dropped realm={} remote={}", id, ip));
      }
    }
  }
  if (closed) {
    Debug(fmt::format("heartbeat on an ended session realm={} remote={}", id, ip));
    std::string reply8 = ErrorBody("invalid_token", "invalid session token");
    co_await Reply(w, 401, std::move(reply8));
    co_return;
  }
  Debug(fmt::format("heartbeat realm={} remote={} addresses-replaced={}", id, ip, addrs.has_value()));
  json::object o;
  o["ttl"] = int64_t(kSessionTTL.count());
  std::string reply9 = Encode(o) + "\n";
  co_await Reply(w, 200, std::move(reply9));
}

// A waiter of one handler on its executor: woken by the session's events
// and end, and by the request's end.
std::shared_ptr<runtime::Waker> Watch(const StatePtr& st, const SessionPtr& s, const asio::any_io_executor& ex) {
  auto waker = std::make_shared<runtime::Waker>(ex);
  std::lock_guard lock(st->mu);
  s->waiters.push_back(waker);
  return waker;
}
void Unwatch(const StatePtr& st, const SessionPtr& s, const std::shared_ptr<runtime::Waker>& waker) {
  std::lock_guard lock(st->mu);
  s->Forget(waker);
}

asio::awaitable<void> Events(StatePtr st, ResponseWriter& w, Request& r, std::string id, std::string ip) {
  SessionPtr s;
  {
    std::lock_guard lock(st->mu);
    s = st->BySession(Bearer(r), id);
  }
  if (!s) {
    co_await Unauthorized(w, "events", id, ip);
    co_return;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  co_await w.Flush();
  Debug(fmt::format("event stream opened realm={} remote={}", id, ip));
  auto ex = co_await asio::this_coro::executor;
  auto waker = Watch(st, s, ex);
  auto onEnd = r.ctx->AfterFunc(ex, [waker] { waker->Wake(); });
  for (;;) {
    std::optional<Event> e;
    bool ended = false;
    {
      std::lock_guard lock(st->mu);
      if (s->closed) {
        ended = true;
      } else if (!s->events.empty()) {
        e = std::move(s->events.front());
        s->events.pop_front();
      }
    }
    if (ended) {
      Debug(fmt::format("event stream ended with the session realm={} remote={}", id, ip));
      break;
    }
    if (r.ctx->Done()) {
      Debug(fmt::format("event stream ended by the client realm={} remote={}", id, ip));
      break;
    }
    if (e) {
      const std::string text = "event: " + e->kind + "\ndata: " + e->data + "\n\n";
      std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      auto wr = co_await w.Write(b);
      auto fe = co_await w.Flush();
      if (wr.ec || fe) break;
      continue;
    }
    co_await waker->Wait();
  }
  onEnd->Stop();
  Unwatch(st, s, waker);
}

asio::awaitable<void> Connect(StatePtr st, ResponseWriter& w, Request& r, std::string id, std::string ip) {
  if (!st->RealmToken(Bearer(r))) {
    Debug(fmt::format("connect unauthorized realm={} remote={}", id, ip));
    std::string reply10 = ErrorBody("invalid_token", "invalid realm token");
    co_await Reply(w, 401, std::move(reply10));
    co_return;
  }
  Body body = co_await ReadBody(r);
  std::optional<std::vector<std::string>> addrs;
  std::string nonce, obfs;
  if (!body.obj || !StringList(*body.obj, "addresses", addrs) || !StringField(*body.obj, "nonce", nonce) ||
      !StringField(*body.obj, "obfs", obfs)) {
    std::string reply11 = ErrorBody("bad_request", "invalid json");
    co_await Reply(w, 400, std::move(reply11));
    co_return;
  }
  std::vector<std::string> clientAddrs = addrs.value_or(std::vector<std::string>{});
  std::string bad = ValidateAddresses(clientAddrs);
  if (bad.empty()) bad = ValidateHex("nonce", nonce, 32);
  if (bad.empty()) bad = ValidateHex("obfs", obfs, 64);
  if (!bad.empty()) {
    std::string reply12 = ErrorBody("bad_request", bad);
    co_await Reply(w, 400, std::move(reply12));
    co_return;
  }
  SessionPtr s;
  std::vector<std::string> serverAddrs;
  int refused = 0;  // 404, 503 (attempts), 504 (events)
  {
    std::lock_guard lock(st->mu);
    auto it = st->realms.find(id);
    if (it == st->realms.end() || it->second->closed || st->now() > it->second->expires) {
      refused = 404;
    } else {
      s = it->second;
      serverAddrs = s->addresses;
      if (s->pending.size() >= kMaxPending || s->pending.count(nonce)) {
        refused = 503;
      } else {
        s->pending[nonce] = std::nullopt;
        json::object ev;
        ev["addresses"] = Strings(clientAddrs);
        ev["nonce"] = nonce;
        ev["obfs"] = obfs;
        if (!st->SendEvent(s, {"punch", Encode(ev)})) {
          s->pending.erase(nonce);
          refused = 504;
        }
      }
    }
  }
  if (refused == 404) {
    Debug(fmt::format("connect realm not found realm={} remote={}", id, ip));
    std::string reply13 = ErrorBody("realm_not_found", "realm not registered");
    co_await Reply(w, 404, std::move(reply13));
    co_return;
  }
  if (refused == 503) {
    Debug(fmt::format("connect refused, too many attempts realm={} remote={}", id, ip));
    std::string reply14 = ErrorBody("rate_limited", "too many in-flight connect attempts");
    co_await Reply(w, 503, std::move(reply14));
    co_return;
  }
  if (refused == 504) {
    Debug(fmt::format("connect refused, event queue full realm={} remote={}", id, ip));
    std::string reply15 = ErrorBody("rate_limited", "server event buffer full");
    co_await Reply(w, 503, std::move(reply15));
    co_return;
  }
  Debug(fmt::format("punch queued realm={} remote={} client-addresses={} server-addresses={}", id, ip,
                    clientAddrs.size(), serverAddrs.size()));
  auto ex = co_await asio::this_coro::executor;
  auto waker = Watch(st, s, ex);
  auto onEnd = r.ctx->AfterFunc(ex, [waker] { waker->Wake(); });
  auto timer = std::make_shared<asio::steady_timer>(ex, kConnectWait);
  asio::co_spawn(ex, [](std::shared_ptr<asio::steady_timer> t, std::shared_ptr<runtime::Waker> wk) -> asio::awaitable<void> {
    boost::system::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    wk->Wake();
  }(timer, waker), asio::detached);
  const TimePoint deadline = std::chrono::steady_clock::now() + kConnectWait;
  int outcome = 0;  // 1 answered, 2 ended, 3 timed out, 4 client gone
  std::vector<std::string> answer;
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      if (s->closed) {
        outcome = 2;
      } else if (auto it = s->pending.find(nonce); it == s->pending.end()) {
        outcome = 2;
      } else if (it->second) {
        answer = *it->second;
        outcome = 1;
      }
    }
    if (!outcome && r.ctx->Done()) outcome = 4;
    if (!outcome && std::chrono::steady_clock::now() >= deadline) outcome = 3;
    if (outcome) break;
    co_await waker->Wait();
  }
  timer->cancel();
  onEnd->Stop();
  {
    std::lock_guard lock(st->mu);
    s->pending.erase(nonce);
    s->Forget(waker);
  }
  if (outcome == 4) co_return;
  if (outcome == 2) {
    Debug(fmt::format("connect ended with the session realm={} remote={}", id, ip));
    std::string reply16 = ErrorBody("realm_not_found", "realm not registered");
    co_await Reply(w, 404, std::move(reply16));
    co_return;
  }
  std::vector<std::string> chosen = serverAddrs;
  if (outcome == 1 && !answer.empty()) {
    chosen = answer;
    Debug(fmt::format("connect answered realm={} remote={} addresses={}", id, ip, chosen.size()));
  } else {
    Debug(fmt::format("connect timed out realm={} remote={}", id, ip));
  }
  json::object o;
  o["addresses"] = Strings(chosen);
  o["nonce"] = nonce;
  o["obfs"] = obfs;
  std::string reply17 = Encode(o) + "\n";
  co_await Reply(w, 200, std::move(reply17));
}

asio::awaitable<void> ConnectResponse(StatePtr st, ResponseWriter& w, Request& r, std::string id, std::string ip,
                                      std::string nonce) {
  if (std::string bad = ValidateHex("nonce", nonce, 32); !bad.empty()) {
    std::string reply18 = ErrorBody("bad_request", bad);
    co_await Reply(w, 400, std::move(reply18));
    co_return;
  }
  SessionPtr s;
  {
    std::lock_guard lock(st->mu);
    s = st->BySession(Bearer(r), id);
  }
  if (!s) {
    co_await Unauthorized(w, "connect-response", id, ip);
    co_return;
  }
  auto read = co_await ReadAddresses(w, r);
  if (!read) co_return;
  std::vector<std::string> list = std::move(*read);
  bool delivered = false;
  {
    std::lock_guard lock(st->mu);
    auto it = s->pending.find(nonce);
    if (!s->closed && it != s->pending.end() && !it->second) {
      it->second = list;
      s->WakeAll();
      delivered = true;
    }
  }
  if (!delivered) {
    Debug(fmt::format("connect-response without an attempt realm={} remote={} nonce={}", id, ip, nonce));
    std::string reply19 = ErrorBody("attempt_not_found", "no pending attempt for nonce");
    co_await Reply(w, 404, std::move(reply19));
    co_return;
  }
  Debug(fmt::format("connect-response delivered realm={} remote={} addresses={}", id, ip, list.size()));
  w.WriteHeader(204);
}

}  // namespace

Result<std::shared_ptr<Server>> Server::New(const config::Hysteria2RealmServer& cfg, Clock now) {
  auto st = std::make_shared<State>();
  st->cfg = cfg;
  RE2::Options opts;
  opts.set_log_errors(false);
  st->pattern = std::make_unique<RE2>(cfg.RealmNamePattern, opts);
  if (!st->pattern->ok()) {
    return Error::Format("invalid realm name pattern {}: {}", textfmt::Quote(cfg.RealmNamePattern),
                         st->pattern->error());
  }
  st->now = now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); });
  auto s = std::shared_ptr<Server>(new Server());
  s->st_ = std::move(st);
  return s;
}

Server::~Server() { Close(); }

asio::awaitable<void> Server::ServeHTTP(ResponseWriter& w, Request& r) {
  StatePtr st = st_;
  std::string id, nonce;
  const Route route = Match(r.path, id, nonce);
  if (route == Route::none) {
    std::string reply20 = ErrorBody("not_found", "unknown path");
    co_await Reply(w, 404, std::move(reply20));
    co_return;
  }
  const std::string& m = r.method;
  const bool allowed = (route == Route::realm && (m == "POST" || m == "DELETE")) ||
                       (route == Route::events && m == "GET") || (route != Route::realm && route != Route::events &&
                                                                   m == "POST");
  if (!allowed) {
    std::string reply21 = ErrorBody("bad_request", "method not allowed");
    co_await Reply(w, 405, std::move(reply21));
    co_return;
  }
  if (!st->NameOK(id)) {
    std::string reply22 = ErrorBody("bad_request", "invalid realm name");
    co_await Reply(w, 400, std::move(reply22));
    co_return;
  }
  const std::string ip = st->ClientIP(r);
  switch (route) {
    case Route::realm:
      if (m == "POST") {
        co_await Register(st, w, r, id, ip);
      } else {
        co_await Deregister(st, w, r, id, ip);
      }
      break;
    case Route::events:
      co_await Events(st, w, r, id, ip);
      break;
    case Route::heartbeat:
      co_await Heartbeat(st, w, r, id, ip);
      break;
    case Route::connect:
      co_await Connect(st, w, r, id, ip);
      break;
    case Route::connects:
      co_await ConnectResponse(st, w, r, id, ip, nonce);
      break;
    case Route::none:
      break;
  }
}

void Server::Reap() {
  std::lock_guard lock(st_->mu);
  const TimePoint now = st_->now();
  std::vector<SessionPtr> expired;
  for (const auto& [token, s] : st_->sessions) {
    if (s->expires < now) expired.push_back(s);
  }
  for (const auto& s : expired) {
    Debug(fmt::format("session expired realm={}", s->realmID));
    st_->Remove(s);
  }
}

void Server::Close() {
  if (!st_) return;
  std::lock_guard lock(st_->mu);
  std::vector<SessionPtr> all;
  for (const auto& [token, s] : st_->sessions) all.push_back(s);
  for (const auto& s : all) st_->Remove(s);
  st_->realms.clear();
  st_->sessions.clear();
  st_->ipCounts.clear();
}

namespace {

asio::awaitable<void> Reaper(std::weak_ptr<Server> weak, std::shared_ptr<std::atomic<bool>> stop) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  while (!stop->load()) {
    t.expires_after(std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto s = weak.lock();
    if (!s || stop->load()) co_return;
    s->Reap();
  }
}

asio::awaitable<void> ServeOne(ServerPtr s, net::ConnPtr c) {
  EndHandshake(*c);
  httpserver::Options o;
  // A request head must be whole 10 s after the server starts waiting for
  // it (also between keep-alive requests); event streams and waiting
  // connects have no time limit.
  o.idleTimeout = kHeaderTimeout;
  // Named first: g++ 12 destroys a capturing lambda built inside a
  // co_await twice (the Release build freed the server that way).
  httpserver::Handler handler = [s](ResponseWriter& w, Request& r) { return s->ServeHTTP(w, r); };
  co_await httpserver::ServeConn(std::move(c), std::move(handler), o);
}

}  // namespace

Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::Hysteria2RealmServer& cfg, constant::TunnelPtr tunnel,
                                 adapter::inbound::Additions, Clock now) {
  auto s = Server::New(cfg, std::move(now));
  if (!s) return s.error();
  ServerPtr server = *s;
  auto block = NewServerTLS(cfg, false);
  if (!block) return block.error();
  ProtocolSockets p;
  p.name = "hysteria2-realm";
  p.stream = [server](net::ConnPtr c) { return ServeOne(server, std::move(c)); };
  if (block->HaveCertificate) {
    p.wrap = [rec = fronts::TLSRecord(cfg, {}, {}), tunnel](std::vector<net::ListenerPtr>& sockets) {
      return WrapTLS(sockets, rec, tunnel);
    };
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  p.closed = [server, stop] {
    stop->store(true);
    server->Close();
  };
  auto l = MultiAddrListener::New(exs, lc, cfg.Listen, cfg.String(), std::move(p));
  if (!l) return l.error();
  asio::co_spawn(PickExecutor(), Reaper(server, stop), asio::detached);
  return l;
}

}  // namespace veltrane::listener::hysteria2_realm
