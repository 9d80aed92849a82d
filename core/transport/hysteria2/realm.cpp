#include "core/transport/hysteria2/realm.h"

#include "core/common/net/sync.h"
#include "core/common/runtime/asio.h"
#include "core/common/utils/random.h"
#include "core/transport/hysteria2/protocol.h"
#include "core/transport/hysteria2/stun.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace veltrane::transport::hysteria2::realm {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::array<uint8_t, 4> kPunchMagic{'H', 'Y', 'P', '1'};
constexpr size_t kQueue = 1024;
constexpr auto kPunchEvery = 200ms;
constexpr auto kServerPunchTime = 10s;
constexpr size_t kBodyLimit = 64 * 1024;

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> Unhex(std::string_view s) {
  if (s.size() != 2 * N) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<uint8_t, N> out;
  for (size_t i = 0; i < N; i++) {
    const int hi = digit(s[2 * i]), lo = digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

std::optional<net::Address> ParseAddress(std::string_view s) {
  std::string_view host, port;
  if (!netip::SplitHostPort(s, host, port)) return std::nullopt;
  auto ip = netip::IPAddr::Parse(host);
  if (!ip || port.empty() || port.size() > 5) return std::nullopt;
  unsigned p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + unsigned(c - '0');
  }
  if (p == 0 || p > 65535) return std::nullopt;
  return net::Address::UDP({ip->Unmap(), uint16_t(p)});
}

std::string Base(const Options& o) {
  std::string b = o.serverURL;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// The realm's path segment, percent-encoded outside the unreserved set.
std::string Escape(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string AddressesJSON(const std::vector<std::string>& addrs) {
  json::array a;
  for (const auto& s : addrs) a.emplace_back(s);
  return json::serialize(json::object{{"addresses", std::move(a)}});
}

std::vector<std::string> Strings(const json::value* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array())
    if (e.is_string()) out.emplace_back(e.as_string());
  return out;
}

http::Header Bearer(const std::string& token, bool jsonBody) {
  http::Header h{{"Authorization", {"Bearer " + token}}};
  if (jsonBody) h["Content-Type"] = {"application/json"};
  return h;
}

struct Reply {
  int status = 0;
  json::value body;  // null when it was not JSON
};

// One request and its whole JSON answer.
asio::awaitable<Result<Reply>> Call(Context::Ptr ctx, const Options& o, std::string method, std::string url,
                                    http::Header h, std::optional<std::string> body) {
  auto r = co_await o.request(ctx, std::move(method), std::move(url), std::move(h), std::move(body));
  if (!r) co_return r.error();
  Reply out;
  out.status = r->StatusCode;
  if (!r->Body) co_return out;
  auto text = co_await http::ReadAll(r->Body, kBodyLimit);
  if (!text) co_return text.error();
  boost::system::error_code ec;
  out.body = json::parse(*text, ec);
  if (ec) out.body = nullptr;
  co_return out;
}

// "realm: <what>: <message> (status N)" from an error answer.
Error Refused(std::string_view what, const Reply& r) {
  std::string msg;
  if (r.body.is_object())
    if (auto* m = r.body.as_object().if_contains("message"); m && m->is_string()) msg = std::string(m->as_string());
  if (msg.empty()) return Error::Format("realm: {}: status {}", what, r.status);
  return Error::Format("realm: {}: {} (status {})", what, msg, r.status);
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

std::vector<uint8_t> SealPunch(const PunchKey& key, const Nonce& nonce, PunchKind kind,
                               std::span<const uint8_t, 8> salt) {
  std::vector<uint8_t> body;
  body.insert(body.end(), kPunchMagic.begin(), kPunchMagic.end());
  body.push_back(uint8_t(kind));
  body.insert(body.end(), nonce.begin(), nonce.end());
  std::vector<uint8_t> out(kPunchLen);
  Salamander(std::string(key.begin(), key.end())).ObfuscateWithSalt(body, out, salt);
  return out;
}

std::optional<PunchKind> OpenPunch(std::span<const uint8_t> b, const PunchKey& key, const Nonce& nonce) {
  if (b.size() != kPunchLen) return std::nullopt;
  std::array<uint8_t, kPunchLen - 8> body;
  if (Salamander(std::string(key.begin(), key.end())).Deobfuscate(b, body) != body.size()) return std::nullopt;
  if (!std::equal(kPunchMagic.begin(), kPunchMagic.end(), body.begin())) return std::nullopt;
  if (!std::equal(nonce.begin(), nonce.end(), body.begin() + 5)) return std::nullopt;
  if (body[4] != uint8_t(PunchKind::client) && body[4] != uint8_t(PunchKind::server)) return std::nullopt;
  return PunchKind(body[4]);
}

Error Check(const Options& o) {
  if (o.serverURL.empty()) return Error::New("control server URL is required");
  if (o.realmID.empty()) return Error::New("realm ID is required");
  if (o.stunServers.empty()) return Error::New("at least one STUN server is required");
  return {};
}

// ---- the shared socket ----

struct Socket::State {
  std::mutex mu;
  std::deque<net::Datagram> queue;
  bool closed = false;
  std::map<stun::TransactionID, std::optional<netip::AddrPort>> stun;
  struct Attempt {
    PunchKey key;
    std::optional<net::Address> from;
  };
  std::map<Nonce, Attempt> attempts;
  std::set<std::shared_ptr<asio::steady_timer>> waiters;
  std::shared_ptr<net::Waker> readWake;

  // Under mu: every waiter looks again.
  void Notify() {
    for (const auto& t : waiters) asio::post(t->get_executor(), [t] { t->cancel(); });
  }
};

namespace {

// Waits until notified or until (registered before the caller checks its
// condition, so no notice is lost in between).
class Wait {
 public:
  Wait(std::shared_ptr<Socket::State> st, const asio::any_io_executor& ex)
      : st_(std::move(st)), t_(std::make_shared<asio::steady_timer>(ex)) {
    std::lock_guard lk(st_->mu);
    st_->waiters.insert(t_);
  }
  ~Wait() {
    std::lock_guard lk(st_->mu);
    st_->waiters.erase(t_);
  }
  asio::awaitable<void> Until(std::chrono::steady_clock::time_point at) {
    t_->expires_at(at);
    boost::system::error_code ec;
    co_await t_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  std::shared_ptr<Socket::State> st_;
  std::shared_ptr<asio::steady_timer> t_;
};

}  // namespace

std::shared_ptr<Socket> Socket::New(net::PacketConnPtr pc) {
  auto s = std::shared_ptr<Socket>(new Socket(std::move(pc)));
  asio::co_spawn(s->pc_->GetExecutor(), Receive(s, s->pc_, s->st_), asio::detached);
  return s;
}

Socket::Socket(net::PacketConnPtr pc) : pc_(std::move(pc)), st_(std::make_shared<State>()) {
  st_->readWake = std::make_shared<net::Waker>(pc_->GetExecutor());
}

Socket::~Socket() { Close(); }

std::error_code Socket::Close() {
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return {};
    st_->closed = true;
    st_->Notify();
  }
  st_->readWake->Wake();
  return pc_->Close();
}

asio::awaitable<void> Socket::Receive(std::weak_ptr<Socket> w, net::PacketConnPtr pc, std::shared_ptr<State> st) {
  for (;;) {
    auto d = co_await pc->WaitReadFrom();
    if (d.ec) break;
    auto b = d.payload.Bytes();
    bool taken = false;
    {
      std::lock_guard lk(st->mu);
      if (!st->stun.empty()) {
        if (auto id = stun::Transaction(b); id && st->stun.count(*id)) {
          if (auto a = stun::ParseBindingResponse(b, *id)) st->stun[*id] = a;
          st->Notify();
          taken = true;
        }
      }
      if (!taken && b.size() == kPunchLen) {
        for (auto& [nonce, a] : st->attempts) {
          if (!OpenPunch(b, a.key, nonce)) continue;
          if (!a.from) a.from = d.from;
          st->Notify();
          taken = true;
          break;
        }
      }
      if (!taken) {
        if (st->queue.size() < kQueue) st->queue.push_back(std::move(d));
      }
    }
    if (!taken) st->readWake->Wake();
    if (w.expired()) break;
  }
  std::lock_guard lk(st->mu);
  st->closed = true;
  st->Notify();
  st->readWake->Wake();
}

asio::awaitable<net::PacketResult> Socket::ReadFrom(std::span<uint8_t> b) {
  auto st = st_;
  for (;;) {
    {
      std::lock_guard lk(st->mu);
      if (!st->queue.empty()) {
        net::Datagram d = std::move(st->queue.front());
        st->queue.pop_front();
        const size_t n = std::min(b.size(), d.payload.Len());
        std::copy_n(d.payload.Bytes().data(), n, b.data());
        co_return net::PacketResult{n, std::move(d.from), {}};
      }
      if (st->closed) co_return net::PacketResult{0, {}, make_error_code(NetErrc::closed)};
    }
    if (auto ec = co_await st->readWake->Wait()) co_return net::PacketResult{0, {}, ec};
  }
}

asio::awaitable<Result<std::vector<std::string>>> Socket::Discover(Context::Ptr ctx, const Options& o) {
  auto ex = co_await asio::this_coro::executor;
  // A socket bound to a v4 address reaches v4 servers, one bound to a v6
  // address v6 ones; a dual-stack socket ("::") either.
  const auto local = pc_->LocalAddr().IP();
  const bool any = !local.IsValid() || (local.Is6() && local.IsUnspecified());
  const bool v6 = local.Is6() && !local.Is4In6();
  std::vector<std::pair<net::Address, stun::TransactionID>> targets;
  for (const auto& server : o.stunServers) {
    std::string_view host, port;
    if (!netip::SplitHostPort(server, host, port)) continue;
    std::vector<netip::IPAddr> ips;
    if (auto ip = netip::IPAddr::Parse(host)) {
      ips.push_back(*ip);
    } else if (o.resolve) {
      auto r = co_await o.resolve(ctx, std::string(host));
      if (r) ips = *r;
    }
    auto a = std::find_if(ips.begin(), ips.end(), [&](const netip::IPAddr& ip) { return any || ip.Is6() == v6; });
    auto to = a == ips.end() ? std::nullopt : ParseAddress(netip::JoinHostPort(a->String(), port));
    if (!to) continue;
    stun::TransactionID id;
    utils::RandomBytes(id);
    targets.emplace_back(*to, id);
  }
  {
    std::lock_guard lk(st_->mu);
    for (const auto& [to, id] : targets) st_->stun[id] = std::nullopt;
  }
  Wait wait(st_, ex);
  std::vector<std::string> found;
  const auto start = std::chrono::steady_clock::now();
  // Sent again after 0.5, 1 and 2 s; given up after 3 s.
  const std::chrono::milliseconds sends[] = {0ms, 500ms, 1000ms, 2000ms};
  size_t sent = 0;
  for (;;) {
    size_t open = 0;
    {
      std::lock_guard lk(st_->mu);
      found.clear();
      for (const auto& [to, id] : targets) {
        const auto& a = st_->stun[id];
        if (a) {
          if (std::find(found.begin(), found.end(), a->String()) == found.end()) found.push_back(a->String());
        } else {
          open++;
        }
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (open == 0 || now - start >= 3s || ctx->Done()) break;
    if (sent < std::size(sends) && now - start >= sends[sent]) {
      for (const auto& [to, id] : targets) co_await pc_->WriteTo(stun::BindingRequest(id), to);
      sent++;
    }
    auto next = start + (sent < std::size(sends) ? sends[sent] : 3000ms);
    co_await wait.Until(std::min(next, start + 3000ms));
  }
  {
    std::lock_guard lk(st_->mu);
    for (const auto& [to, id] : targets) st_->stun.erase(id);
  }
  if (ctx->Done()) co_return ctx->Err();
  if (found.empty()) co_return Error::New("realm: no STUN server answered");
  co_return found;
}

void Socket::AddAttempt(const PunchKey& key, const Nonce& nonce) {
  std::lock_guard lk(st_->mu);
  auto& a = st_->attempts[nonce];
  a.key = key;
}

void Socket::RemoveAttempt(const Nonce& nonce) {
  std::lock_guard lk(st_->mu);
  st_->attempts.erase(nonce);
}

asio::awaitable<Result<net::Address>> Socket::Punch(Context::Ptr ctx, const PunchKey& key, const Nonce& nonce,
                                                    PunchKind kind, std::vector<net::Address> to,
                                                    std::chrono::milliseconds timeout) {
  AddAttempt(key, nonce);
  Wait wait(st_, co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + timeout;
  auto send = [&](const net::Address& a) -> asio::awaitable<void> {
    std::array<uint8_t, 8> salt;
    utils::RandomBytes(salt);
    co_await pc_->WriteTo(SealPunch(key, nonce, kind, salt), a);
  };
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    std::optional<net::Address> from;
    bool closed;
    {
      std::lock_guard lk(st_->mu);
      closed = st_->closed;
      if (auto it = st_->attempts.find(nonce); it != st_->attempts.end()) from = it->second.from;
    }
    if (from) {
      // Once more to the address that answered, so that side hears us too.
      co_await send(*from);
      co_return *from;
    }
    const auto now = std::chrono::steady_clock::now();
    if (closed) co_return Error(make_error_code(NetErrc::closed));
    if (ctx->Done()) co_return ctx->Err();
    if (now >= end) co_return Error::New("realm: hole punching timed out");
    if (now >= next) {
      for (const auto& a : to) co_await send(a);
      next = now + kPunchEvery;
    }
    co_await wait.Until(std::min(next, end));
  }
}

// ---- the client ----

asio::awaitable<Result<net::Address>> Connect(Context::Ptr ctx, const Options& o, std::shared_ptr<Socket> sock) {
  if (Error e = Check(o)) co_return e;
  auto mine = co_await sock->Discover(ctx, o);
  if (!mine) co_return mine.error();
  Nonce nonce;
  PunchKey key;
  utils::RandomBytes(nonce);
  utils::RandomBytes(key);
  json::array addrs;
  for (const auto& a : *mine) addrs.emplace_back(a);
  const std::string body =
      json::serialize(json::object{{"addresses", std::move(addrs)}, {"nonce", Hex(nonce)}, {"obfs", Hex(key)}});
  auto r = co_await Call(ctx, o, "POST", Base(o) + "/v1/" + Escape(o.realmID) + "/connect", Bearer(o.token, true),
                         body);
  if (!r) co_return Error::Wrap("realm: connect", r.error());
  if (r->status != 200) co_return Refused("connect", *r);
  std::vector<net::Address> servers;
  if (r->body.is_object())
    for (const auto& s : Strings(r->body.as_object().if_contains("addresses")))
      if (auto a = ParseAddress(s)) servers.push_back(*a);
  if (servers.empty()) co_return Error::New("realm: connect: the answer holds no address");
  co_return co_await sock->Punch(ctx, key, nonce, PunchKind::client, std::move(servers), o.punchTimeout);
}

// ---- the server ----

struct Registration::State : std::enable_shared_from_this<Registration::State> {
  Options o;
  std::shared_ptr<Socket> sock;
  Context::Ptr ctx;
  Context::CancelFunc cancel;
  std::mutex mu;
  std::string session;  // the session token, empty while unregistered
  std::chrono::milliseconds ttl{60000};
  std::vector<std::string> addresses;
  std::atomic<size_t> punches{0};
  std::atomic<bool> closed{false};

  std::string Path() const { return Base(o) + "/v1/" + Escape(o.realmID); }
  void Log(const std::string& s) const {
    if (o.log) o.log(s);
  }
  std::string Session() {
    std::lock_guard lk(mu);
    return session;
  }
};

namespace {

using RegState = Registration::State;

asio::awaitable<bool> Register(std::shared_ptr<RegState> st) {
  auto addrs = co_await st->sock->Discover(st->ctx, st->o);
  if (!addrs) {
    st->Log("realm: " + addrs.error().Message());
    co_return false;
  }
  auto r = co_await Call(st->ctx, st->o, "POST", st->Path(), Bearer(st->o.token, true), AddressesJSON(*addrs));
  if (!r) {
    st->Log("realm: register: " + r.error().Message());
    co_return false;
  }
  if (r->status != 200 || !r->body.is_object()) {
    st->Log(Refused("register", *r).Message());
    co_return false;
  }
  const auto* id = r->body.as_object().if_contains("session_id");
  if (!id || !id->is_string()) co_return false;
  std::lock_guard lk(st->mu);
  st->session = std::string(id->as_string());
  st->addresses = *addrs;
  if (const auto* ttl = r->body.as_object().if_contains("ttl"); ttl && ttl->is_int64() && ttl->as_int64() > 0)
    st->ttl = std::chrono::seconds(ttl->as_int64());
  co_return true;
}

asio::awaitable<void> AnswerPunch(std::shared_ptr<RegState> st, std::string data) {
  boost::system::error_code ec;
  auto v = json::parse(data, ec);
  if (ec || !v.is_object()) co_return;
  const auto& obj = v.as_object();
  std::optional<Nonce> nonce;
  std::optional<PunchKey> key;
  if (auto* n = obj.if_contains("nonce"); n && n->is_string()) nonce = Unhex<16>(n->as_string());
  if (auto* k = obj.if_contains("obfs"); k && k->is_string()) key = Unhex<32>(k->as_string());
  std::vector<net::Address> peers;
  for (const auto& s : Strings(obj.if_contains("addresses")))
    if (auto a = ParseAddress(s)) peers.push_back(*a);
  if (!nonce || !key || peers.empty()) co_return;
  std::vector<std::string> ours;
  {
    std::lock_guard lk(st->mu);
    ours = st->addresses;
  }
  // Listening for the client's punches before the answer goes out.
  st->sock->AddAttempt(*key, *nonce);
  auto r = co_await Call(st->ctx, st->o, "POST", st->Path() + "/connects/" + Hex(*nonce), Bearer(st->Session(), true),
                         AddressesJSON(ours));
  if (r && r->status == 204) st->punches++;
  auto p = co_await st->sock->Punch(st->ctx, *key, *nonce, PunchKind::server, std::move(peers), kServerPunchTime);
  st->sock->RemoveAttempt(*nonce);
  if (!p) st->Log("realm: punch: " + p.error().Message());
}

// Holds the event stream of one session open until it is refused or the
// registration ends.
asio::awaitable<void> Events(std::shared_ptr<RegState> st, std::string session) {
  auto backoff = 1000ms;
  while (!st->ctx->Done() && st->Session() == session) {
    http::Header h = Bearer(session, false);
    h["Accept"] = {"text/event-stream"};
    auto r = co_await st->o.request(st->ctx, "GET", st->Path() + "/events", h, std::nullopt);
    if (r && r->StatusCode == 401) {
      if (r->Body) r->Body->Close();
      co_return;  // the heartbeat registers anew
    }
    if (r && r->StatusCode == 200 && r->Body) {
      backoff = 1000ms;
      std::string buf, event, data;
      std::vector<uint8_t> chunk(4096);
      for (;;) {
        auto n = co_await r->Body->Read(chunk);
        if (n.ec) break;
        buf.append(reinterpret_cast<const char*>(chunk.data()), n.n);
        if (buf.size() > kBodyLimit) break;
        for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
          std::string line = buf.substr(0, nl);
          buf.erase(0, nl + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.empty()) {
            if (event == "punch") asio::co_spawn(st->sock->GetExecutor(), AnswerPunch(st, data), asio::detached);
            event.clear();
            data.clear();
          } else if (line.starts_with("event:")) {
            event = line.substr(line.size() > 6 && line[6] == ' ' ? 7 : 6);
          } else if (line.starts_with("data:")) {
            if (!data.empty()) data += '\n';
            data += line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
          }
        }
      }
      r->Body->Close();
    } else if (r && r->Body) {
      r->Body->Close();
    }
    if (st->ctx->Done()) co_return;
    co_await Sleep(backoff);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, 30000ms);
  }
}

asio::awaitable<void> Run(std::shared_ptr<RegState> st) {
  auto backoff = 1000ms;
  while (!st->ctx->Done()) {
    if (auto awaited = co_await Register(st); !awaited) {
      co_await Sleep(backoff);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 30000ms);
      continue;
    }
    backoff = 1000ms;
    const std::string session = st->Session();
    st->Log("realm: registered as " + st->o.realmID);
    asio::co_spawn(st->sock->GetExecutor(), Events(st, session), asio::detached);
    // Heartbeats at half the time to live until refused.
    for (;;) {
      std::chrono::milliseconds every;
      {
        std::lock_guard lk(st->mu);
        every = std::max<std::chrono::milliseconds>(st->ttl / 2, 1000ms);
      }
      co_await Sleep(every);
      if (st->ctx->Done()) co_return;
      auto addrs = co_await st->sock->Discover(st->ctx, st->o);
      std::optional<std::string> body;
      if (addrs) {
        std::lock_guard lk(st->mu);
        if (*addrs != st->addresses) {
          st->addresses = *addrs;
          body = AddressesJSON(*addrs);
        }
      }
      auto r = co_await Call(st->ctx, st->o, "POST", st->Path() + "/heartbeat", Bearer(session, body.has_value()),
                             body);
      if (!r) {
        st->Log("realm: heartbeat: " + r.error().Message());
        continue;
      }
      if (r->status == 401 || r->status == 404) break;
      if (r->status == 400) st->Log("realm: heartbeat refused (fatal): " + Refused("heartbeat", *r).Message());
    }
    std::lock_guard lk(st->mu);
    st->session.clear();
  }
}

}  // namespace

std::shared_ptr<Registration> Registration::Start(Options o, std::shared_ptr<Socket> sock) {
  auto r = std::shared_ptr<Registration>(new Registration);
  r->st_ = std::make_shared<State>();
  r->st_->o = std::move(o);
  r->st_->sock = std::move(sock);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  r->st_->ctx = ctx;
  r->st_->cancel = cancel;
  asio::co_spawn(r->st_->sock->GetExecutor(), Run(r->st_), asio::detached);
  return r;
}

Registration::~Registration() { Close(); }

void Registration::Close() {
  if (!st_ || st_->closed.exchange(true)) return;
  const std::string session = st_->Session();
  st_->cancel();
  if (session.empty()) return;
  // Deregistered on a context of its own, within 5 s.
  asio::co_spawn(
      st_->sock->GetExecutor(),
      [](std::shared_ptr<State> st, std::string session) -> asio::awaitable<void> {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
        auto r = co_await st->o.request(ctx, "DELETE", st->Path(), Bearer(session, false), std::nullopt);
        if (r && r->Body) r->Body->Close();
        cancel();
      }(st_, session),
      asio::detached);
}

bool Registration::Registered() const { return st_ && !st_->Session().empty(); }
size_t Registration::PunchesAnswered() const { return st_ ? st_->punches.load() : 0; }

}  // namespace veltrane::transport::hysteria2::realm
