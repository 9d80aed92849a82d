#include "app/subscription/realtime.h"

#include "app/events/emitter.h"
#include "app/json/decode.h"
#include "app/json/writer.h"
#include "app/logging/log.h"
#include "app/subscription/availability.h"
#include "app/subscription/fetch_error.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/object.hpp>

#include <cmath>
#include <limits>

namespace tamrix::subscription {

namespace bj = boost::json;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

json::Error Err(std::string m) { return json::Error{std::move(m), 0, 0}; }

Expected<std::string, json::Error> Text(const bj::value& v, std::string_view key) {
  if (!v.is_string()) return Fail(Err(json::InvalidType(v, "a string") + " in `" + std::string(key) + "`"));
  return std::string(v.get_string());
}

// The members of a record given as an object (unknown keys skipped, the
// reader has refused duplicates) or as an array of its values in order.
Expected<std::vector<const bj::value*>, json::Error> Members(const bj::value& v,
                                                             std::initializer_list<std::string_view> names,
                                                             std::string_view record) {
  std::vector<const bj::value*> out(names.size(), nullptr);
  if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.size() != names.size()) return Fail(Err(json::InvalidLength(a.size(), "struct " + std::string(record))));
    for (size_t i = 0; i < a.size(); ++i) out[i] = &a[i];
    return out;
  }
  if (!v.is_object()) return Fail(Err(json::InvalidType(v, "struct " + std::string(record))));
  for (const auto& kv : v.get_object()) {
    size_t i = 0;
    for (auto n : names) {
      if (kv.key() == n) out[i] = &kv.value();
      ++i;
    }
  }
  size_t i = 0;
  for (auto n : names) {
    if (!out[i++]) return Fail(Err(json::MissingField(n)));
  }
  return out;
}

}  // namespace

Expected<RealtimeConfig, json::Error> DecodeRealtimeConfig(const bj::value& v) {
  auto m = Members(v, {"enabled", "scheme", "host", "port", "app_key", "path", "channel"}, "RealtimeConfig");
  if (!m) return Fail(std::move(m).error());
  RealtimeConfig c;
  const auto& f = *m;
  if (!f[0]->is_bool()) return Fail(Err(json::InvalidType(*f[0], "a boolean")));
  c.enabled = f[0]->get_bool();
  std::string* texts[] = {&c.scheme, &c.host, nullptr, &c.app_key, &c.path, &c.channel};
  static constexpr std::string_view kNames[] = {"scheme", "host", "port", "app_key", "path", "channel"};
  for (size_t i = 0; i < 6; ++i) {
    if (!texts[i]) continue;
    auto t = Text(*f[i + 1], kNames[i]);
    if (!t) return Fail(std::move(t).error());
    *texts[i] = std::move(*t);
  }
  const bj::value& port = *f[3];
  if (!port.is_int64() || port.get_int64() < 0 || port.get_int64() > 65535) {
    return Fail(Err(json::InvalidValue(port, "u16") + " in `port`"));
  }
  c.port = static_cast<uint16_t>(port.get_int64());
  return c;
}

Expected<RealtimeConfigResponse, json::Error> RealtimeConfigResponse::FromJSON(std::string_view body) {
  auto v = json::Read(body);
  if (!v) return Fail(std::move(v).error());
  auto m = Members(*v, {"data"}, "RealtimeConfigResponse");
  if (!m) return Fail(std::move(m).error());
  auto c = DecodeRealtimeConfig(*(*m)[0]);
  if (!c) return Fail(std::move(c).error());
  return RealtimeConfigResponse{std::move(c).value()};
}

Expected<AuthResp, json::Error> AuthResp::FromJSON(std::string_view body) {
  auto v = json::Read(body);
  if (!v) return Fail(std::move(v).error());
  auto m = Members(*v, {"auth"}, "AuthResp");
  if (!m) return Fail(std::move(m).error());
  auto t = Text(*(*m)[0], "auth");
  if (!t) return Fail(std::move(t).error());
  return AuthResp{std::move(t).value()};
}

std::string RealtimeUrl(const RealtimeConfig& c) {
  std::string scheme = c.scheme == "wss" || c.scheme == "https" ? "wss" : "ws";
  return scheme + "://" + c.host + ":" + std::to_string(c.port) + c.path + "/" + c.app_key;
}

std::string RealtimeUrlProblem(const RealtimeConfig& c) {
  auto bad = [](std::string_view s) {
    for (unsigned char ch : s) {
      if (ch <= 0x20 || ch == 0x7F) return true;
    }
    return false;
  };
  if (c.host.empty() || bad(c.host) || c.host.find_first_of("/?#@") != std::string::npos) {
    return "invalid host in the push configuration";
  }
  if (bad(c.path) || bad(c.app_key)) return "invalid path in the push configuration";
  return {};
}

std::string ChannelAuthBody(std::string_view socket_id, std::string_view channel) {
  return "{\"socket_id\":" + json::Quote(socket_id) + ",\"channel_name\":" + json::Quote(channel) + "}";
}

std::string PusherSubscribeText(std::string_view auth, std::string_view channel) {
  return "{\"data\":{\"auth\":" + json::Quote(auth) + ",\"channel\":" + json::Quote(channel) +
         "},\"event\":\"pusher:subscribe\"}";
}

std::string PusherPongText() { return "{\"data\":{},\"event\":\"pusher:pong\"}"; }
std::string PusherPingText() { return "{\"data\":{},\"event\":\"pusher:ping\"}"; }

PushMessage DecodePushMessage(std::string_view text) {
  PushMessage m;
  auto v = json::Read(text);
  if (!v || !v->is_object()) return m;
  const auto& o = v->get_object();
  auto ev = o.find("event");
  if (ev == o.end() || !ev->value().is_string()) return m;
  std::string_view name = ev->value().get_string();
  // The data member holds JSON text of its own.
  std::optional<bj::value> inner;
  if (auto d = o.find("data"); d != o.end() && d->value().is_string()) {
    if (auto parsed = json::Read(d->value().get_string())) inner = std::move(parsed).value();
  }
  if (name == "pusher:ping") {
    m.kind = PushMessage::Kind::Ping;
  } else if (name == "pusher:error") {
    m.kind = PushMessage::Kind::Error;
    if (inner && inner->is_object()) {
      const auto& io = inner->get_object();
      if (auto c = io.find("code"); c != io.end() && c->value().is_int64()) m.code = c->value().get_int64();
      if (auto t = io.find("message"); t != io.end() && t->value().is_string()) m.message = t->value().get_string();
    }
  } else if (name == "pusher:connection_established") {
    if (inner && inner->is_object()) {
      const auto& io = inner->get_object();
      if (auto s = io.find("socket_id"); s != io.end() && s->value().is_string()) {
        m.kind = PushMessage::Kind::ConnectionEstablished;
        m.socket_id = s->value().get_string();
      }
    }
  } else if (name == "pusher_internal:subscription_succeeded") {
    m.kind = PushMessage::Kind::SubscriptionSucceeded;
  } else {
    m.kind = PushMessage::Kind::Event;
    m.event = name;
    if (inner && inner->is_object()) {
      const auto& io = inner->get_object();
      if (auto r = io.find("reason"); r != io.end() && r->value().is_string()) m.reason = r->value().get_string();
      if (auto u = io.find("device_uuid"); u != io.end() && u->value().is_string()) {
        m.device_uuid = u->value().get_string();
      }
    }
  }
  return m;
}

std::string PusherErrorText(const PushMessage& m) {
  std::string code = m.code ? "Some(" + std::to_string(*m.code) + ")" : "None";
  return "pusher error " + code + ": " + m.message;
}

bool TerminalPusherCode(const std::optional<int64_t>& code) { return code && *code >= 4000 && *code <= 4099; }

std::chrono::milliseconds BackoffDelay(uint32_t n) {
  double base = std::min(1000.0 * std::pow(2.0, std::min<uint32_t>(n, 20)), 30000.0);
  double f = std::min(std::fmod(n * 0.6180339887, 1.0), 1.0);
  return std::chrono::milliseconds(static_cast<int64_t>(base * (0.8 + 0.4 * f)));
}

std::string CompactDuration(std::chrono::milliseconds d) {
  if (d < 1s) return std::to_string(d.count()) + "ms";
  std::string s = fmt::format("{:.3f}", static_cast<double>(d.count()) / 1000.0);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "s";
}

asio::awaitable<void> SetPushConnectedAndEmit(AppHandle app, bool connected) {
  auto h = app->state().Get<AvailabilityHandle>();
  if (!h) co_return;
  if (h->push_connected->exchange(connected) == connected) co_return;
  auto queue = QueueWatchdogTrigger(*h, WatchdogTrigger::Manual);
  co_await std::move(queue);
  events::EmitUnlessExiting(*app, "push:connected", connected ? "true" : "false");
}

}  // namespace tamrix::subscription
