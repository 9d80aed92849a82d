// Live connections, rules with their counters, DNS queries (JSON and DNS
// over HTTPS), cache flushes and the key-value storage.
#include "core/common/base64/base64.h"
#include "core/common/dnsmsg/dnsmsg.h"
#include "core/common/textfmt/textfmt.h"
#include "core/component/cachefile/cachefile.h"
#include "core/component/resolver/resolver.h"
#include "core/hub/route/jsonbody.h"
#include "core/hub/route/render.h"
#include "core/hub/route/router.h"
#include "core/hub/route/websocket.h"
#include "core/tunnel/state.h"
#include "core/tunnel/statistic/manager.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <charconv>
#include <map>

namespace veltrane::hub::route {

namespace {

namespace json = boost::json;

// A decimal integer as strconv.Atoi reads it (an optional sign).
std::optional<int64_t> Atoi(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

asio::awaitable<void> getConnections(Request& req, ResponseWriter& w) {
  auto& m = tunnel::statistic::DefaultManager();
  if (!IsWebSocketRequest(req)) {
    std::optional<uint64_t> closedAfter;
    if (std::string c = req.Query("closedAfter"); !c.empty()) {
      auto v = Atoi(c);
      if (!v || *v < 0) {
        co_await SendError(w, 400, kBodyInvalid);
        co_return;
      }
      closedAfter = static_cast<uint64_t>(*v);
    }
    std::string snap = m.Snapshot(closedAfter).MarshalJSON();
    co_await SendJSON(w, 200, snap);
    co_return;
  }
  int64_t interval = 1000;
  if (std::string t = req.Query("interval"); !t.empty()) {
    auto v = Atoi(t);
    if (!v || *v <= 0) {
      co_await SendError(w, 400, kBodyInvalid);
      co_return;
    }
    interval = *v;
  }
  auto conn = co_await wsUpgrade(req, w);
  if (!conn) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();
  std::string buf;
  for (;;) {
    buf.clear();
    AppendJSONBody(buf, m.Snapshot().MarshalJSON());
    if (auto err = co_await wsWriteServerText(**conn, buf)) break;
    next += std::chrono::milliseconds(interval);
    timer.expires_at(next);
    co_await timer.async_wait(use_nothrow);
  }
  (*conn)->Close();
}

asio::awaitable<void> closeConnection(Request& req, ResponseWriter& w) {
  // The user ends it: both sides at once, not after what the sockets still hold.
  if (auto t = tunnel::statistic::DefaultManager().Get(req.Param("id"))) t->Abort();
  co_await SendNoContent(w);
}

asio::awaitable<void> closeAllConnections(Request&, ResponseWriter& w) {
  tunnel::statistic::DefaultManager().Range([](const tunnel::statistic::TrackerPtr& t) {
    t->Abort();
    return true;
  });
  co_await SendNoContent(w);
}

// A point in time as the JSON library writes it; the zero time is year 1.
std::string TimeJSON(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  return textfmt::FormatTime(t, textfmt::Fraction::kTrimmed);
}

asio::awaitable<void> getRules(Request&, ResponseWriter& w) {
  auto rules = tunnel::Rules();
  json::array list;
  list.reserve(rules->size());
  for (size_t i = 0; i < rules->size(); ++i) {
    constant::RulePtr rule = (*rules)[i];
    json::object o;
    o["index"] = static_cast<int64_t>(i);
    o["type"] = constant::String(rule->RuleType());
    o["payload"] = rule->Payload();
    o["proxy"] = rule->Adapter();
    o["size"] = -1;
    if (auto wr = std::dynamic_pointer_cast<constant::RuleWrapper>(rule)) {
      json::object extra;
      extra["disabled"] = wr->IsDisabled();
      extra["hitCount"] = wr->HitCount();
      extra["hitAt"] = TimeJSON(wr->HitAt());
      extra["missCount"] = wr->MissCount();
      extra["missAt"] = TimeJSON(wr->MissAt());
      o["extra"] = std::move(extra);
      rule = wr->Unwrap();
    }
    const auto type = rule->RuleType();
    if (type == constant::RuleType::kGeoSite || type == constant::RuleType::kGeoIP) {
      if (auto g = std::dynamic_pointer_cast<constant::RuleGroup>(rule)) {
        o["size"] = static_cast<int64_t>(g->GetRecodeSize());
      }
    }
    list.emplace_back(std::move(o));
  }
  json::object body;
  body["rules"] = std::move(list);
  const std::string text = json::serialize(body);
  co_await SendJSON(w, 200, text);
}

asio::awaitable<void> disableRules(Request& req, ResponseWriter& w) {
  auto raw = co_await req.ReadBody(kMaxBodyBytes, nullptr);
  std::map<int64_t, bool> wanted;
  bool ok = raw.ok();
  if (ok) {
    auto v = DecodeFirstValue(*raw);
    ok = v && v->is_object();
    if (ok) {
      for (const auto& kv : v->as_object()) {
        auto idx = Atoi(std::string_view(kv.key().data(), kv.key().size()));
        if (!idx || !kv.value().is_bool()) {
          ok = false;
          break;
        }
        wanted[*idx] = kv.value().as_bool();
      }
    }
  }
  if (!ok) {
    co_await SendError(w, 400, kBodyInvalid);
    co_return;
  }
  auto rules = tunnel::Rules();
  for (const auto& [idx, disabled] : wanted) {
    if (idx < 0 || static_cast<size_t>(idx) >= rules->size()) continue;
    if (auto wr = std::dynamic_pointer_cast<constant::RuleWrapper>((*rules)[idx])) wr->SetDisabled(disabled);
  }
  co_await SendNoContent(w);
}

// The record types by their names, as the DNS library writes them.
std::optional<uint16_t> TypeByName(std::string_view name) {
  static const std::map<std::string, uint16_t, std::less<>> kTypes = [] {
    std::map<std::string, uint16_t, std::less<>> m;
    for (uint32_t t = 1; t < 65536; ++t) {
      std::string_view n = dnsmsg::TypeName(static_cast<uint16_t>(t));
      if (!n.empty()) m.emplace(std::string(n), static_cast<uint16_t>(t));
    }
    return m;
  }();
  auto it = kTypes.find(name);
  if (it == kTypes.end()) return std::nullopt;
  return it->second;
}

json::array RecordsJSON(const std::vector<dnsmsg::RR>& rrs) {
  json::array a;
  for (const auto& rr : rrs) {
    // The presentation text without its owner, TTL, class and type.
    std::string text = rr.String();
    size_t at = 0;
    for (int tabs = 0; tabs < 4 && at != std::string::npos; ++tabs) {
      at = text.find('\t', at);
      if (at != std::string::npos) ++at;
    }
    std::string data = at == std::string::npos ? std::string() : text.substr(at);
    std::erase(data, '\0');
    json::object o;  // a map: its keys in sorted order
    o["TTL"] = rr.Ttl;
    o["data"] = data;
    o["name"] = rr.Name;
    o["type"] = rr.Type;
    a.emplace_back(std::move(o));
  }
  return a;
}

std::string QueryAnswerJSON(const dnsmsg::Msg& m) {
  json::object o;
  o["AD"] = m.AuthenticatedData;
  if (!m.Additional.empty()) o["Additional"] = RecordsJSON(m.Additional);
  if (!m.Answer.empty()) o["Answer"] = RecordsJSON(m.Answer);
  if (!m.Authority.empty()) o["Authority"] = RecordsJSON(m.Authority);
  o["CD"] = m.CheckingDisabled;
  json::array qs;
  for (const auto& q : m.Question) {
    json::object qo;
    qo["Name"] = q.Name;
    qo["Qtype"] = q.Type;
    qo["Qclass"] = q.Class;
    qs.emplace_back(std::move(qo));
  }
  o["Question"] = std::move(qs);
  o["RA"] = m.RecursionAvailable;
  o["RD"] = m.RecursionDesired;
  o["Status"] = m.Rcode;
  o["TC"] = m.Truncated;
  return json::serialize(o);
}

constexpr auto kDnsTimeout = std::chrono::seconds(5);

asio::awaitable<void> queryDNS(Request& req, ResponseWriter& w) {
  resolver::ResolverPtr r = resolver::GlobalResolver.Load();
  if (!r) {
    co_await SendError(w, 500, "DNS section is disabled");
    co_return;
  }
  const std::string name = req.Query("name");
  const std::string given = req.Query("type");
  auto type = TypeByName(given.empty() ? std::string_view("A") : std::string_view(given));
  if (!type) {
    co_await SendError(w, 400, "invalid query type");
    co_return;
  }
  dnsmsg::Msg q;
  q.SetQuestion(dnsmsg::Fqdn(name), *type);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDnsTimeout);
  auto reply = co_await r->ExchangeContext(ctx, q);
  cancel();
  if (!reply) {
    co_await SendError(w, 500, reply.error().Message());
    co_return;
  }
  const std::string text = QueryAnswerJSON(*reply);
  co_await SendJSON(w, 200, text);
}

asio::awaitable<void> flushFakeIPPool(Request&, ResponseWriter& w) {
  if (auto e = resolver::GlobalEnhancer.Load(); e && e->FakeIPEnabled()) {
    if (Error err = e->FlushFakeIP()) {
      co_await SendError(w, 400, err.Message());
      co_return;
    }
  }
  co_await SendNoContent(w);
}

asio::awaitable<void> flushDnsCache(Request&, ResponseWriter& w) {
  if (auto r = resolver::GlobalResolver.Load()) r->ClearCache();
  co_await SendNoContent(w);
}

// A storage body is read no further than this: a client cannot make the
// engine hold an unbounded upload before the size check refuses it.
constexpr size_t kStorageReadLimit = 8u << 20;

// One value and nothing but blanks around it.
bool ValidJSON(std::string_view s) {
  json::parse_options opt;
  opt.max_depth = 10000;
  boost::system::error_code ec;
  json::monotonic_resource mr;
  json::parse(s, ec, &mr, opt);
  return !ec;
}

asio::awaitable<void> getStorage(Request& req, ResponseWriter& w) {
  std::vector<uint8_t> data = cachefile::Cache()->GetStorage(getEscapeParam(req.Param("key")));
  w.Headers().Set("Content-Type", "application/json");
  const std::string_view body =
      data.empty() ? std::string_view("null") : std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
  co_await w.Send(200, body);
}

asio::awaitable<void> setStorage(Request& req, ResponseWriter& w) {
  bool more = false;
  auto body = co_await req.ReadBody(kStorageReadLimit, &more);
  if (!body) {
    co_await SendError(w, 400, body.error().Message());
    co_return;
  }
  if (more) {
    co_await SendError(w, 413, "payload exceeds 1MB limit");
    co_return;
  }
  if (!ValidJSON(*body)) {
    co_await SendError(w, 400, kBodyInvalid);
    co_return;
  }
  if (body->size() > cachefile::MaxStorageDataLen) {
    co_await SendError(w, 413, "payload exceeds 1MB limit");
    co_return;
  }
  cachefile::Cache()->SetStorage(getEscapeParam(req.Param("key")),
                                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body->data()), body->size()));
  co_await SendNoContent(w);
}

asio::awaitable<void> deleteStorage(Request& req, ResponseWriter& w) {
  cachefile::Cache()->DeleteStorage(getEscapeParam(req.Param("key")));
  co_await SendNoContent(w);
}

}  // namespace

asio::awaitable<void> dohHandler(Request& req, ResponseWriter& w) {
  if (!resolver::GlobalResolver.Load()) {
    co_await SendText(w, 500, "DNS section is disabled");
    co_return;
  }
  std::string query;
  if (req.Method == "GET") {
    auto d = base64::Decode(req.Query("dns"), base64::Alphabet::kURL,
                                     base64::Padding::kUnpadded);
    if (!d) {
      co_await SendText(w, 500, d.error().Message());
      co_return;
    }
    query = std::move(*d);
  } else if (req.Method == "POST") {
    if (req.Headers.Get("Content-Type") != "application/dns-message") {
      co_await SendText(w, 500, "invalid content-type");
      co_return;
    }
    auto body = co_await req.ReadBody(dnsmsg::MaxMsgSize, nullptr);
    if (!body) {
      co_await SendText(w, 500, body.error().Message());
      co_return;
    }
    query = std::move(*body);
  } else {
    co_await SendText(w, 405, "method not allowed");
    co_return;
  }
  constexpr size_t kMaxAnswer = 2048;
  std::vector<uint8_t> out(kMaxAnswer);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDnsTimeout);
  auto reply = co_await resolver::relayDnsPacket(
      ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(query.data()), query.size()), out, kMaxAnswer);
  cancel();
  if (!reply) {
    co_await SendText(w, 500, reply.error().Message());
    co_return;
  }
  w.Headers().Set("Content-Type", "application/dns-message");
  auto bytes = reply->Bytes();
  const std::string_view body(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  co_await w.Send(200, body);
}

void AddConnectionRoutes(RouteTable& t) {
  t.Add("GET", "/connections", getConnections);
  t.Add("DELETE", "/connections", closeAllConnections);
  t.Add("DELETE", "/connections/{id}", closeConnection);
  t.Add("GET", "/rules", getRules);
  t.Add("PATCH", "/rules/disable", disableRules);
  t.Add("GET", "/dns/query", queryDNS);
  t.Add("POST", "/cache/fakeip/flush", flushFakeIPPool);
  t.Add("POST", "/cache/dns/flush", flushDnsCache);
  t.Add("GET", "/storage/{key}", getStorage);
  t.Add("PUT", "/storage/{key}", setStorage);
  t.Add("DELETE", "/storage/{key}", deleteStorage);
}

}  // namespace veltrane::hub::route
