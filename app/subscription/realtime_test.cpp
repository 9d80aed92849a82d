#include "app/subscription/realtime.h"

#include "app/json/writer.h"

#include <gtest/gtest.h>

namespace tamrix::subscription {
namespace {

using namespace std::chrono_literals;

constexpr const char* kConfig =
    R"({"enabled":true,"scheme":"ws","host":"127.0.0.1","port":6001,"app_key":"k","path":"/app","channel":"c"})";

Expected<RealtimeConfigResponse, json::Error> Envelope(const std::string& data) {
  return RealtimeConfigResponse::FromJSON("{\"code\":7,\"message\":\"x\",\"data\":" + data + "}");
}

std::string With(const std::string& key, const std::string& value) {
  auto v = json::Read(kConfig);
  std::string out = "{";
  for (const auto& kv : v->as_object()) {
    if (out.size() > 1) out += ",";
    out.push_back('"');
    out.append(kv.key().data(), kv.key().size());
    out += "\":";
    out += kv.key() == key ? value : json::Write(kv.value());
  }
  return out + "}";
}

TEST(RealtimeConfig, ReadingRules) {
  auto ok = Envelope(kConfig);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->data, (RealtimeConfig{true, "ws", "127.0.0.1", 6001, "k", "/app", "c"}));
  EXPECT_TRUE(Envelope(With("port", "0")).ok());
  EXPECT_TRUE(Envelope(With("port", "65535")).ok());
  std::string extra = std::string(kConfig);
  extra.insert(1, "\"more\":{\"a\":[1,null]},\"Enabled\":\"x\",");
  EXPECT_TRUE(Envelope(extra).ok());
  EXPECT_TRUE(Envelope(R"([false,"wss","h",1,"k","","c"])").ok()) << "the array form";

  const std::string bad[] = {
      With("port", "65536"), With("port", "-1"),    With("port", "443.0"),  With("port", "4e2"),
      With("port", "\"1\""), With("enabled", "\"true\""), With("host", "null"), With("channel", "5"),
      R"({"enabled":true,"scheme":"ws","host":"h","port":1,"app_key":"k","path":"/"})",
      R"([true,"ws","h",1,"k","/"])",
      R"([true,"ws","h",1,"k","/","c","x"])",
      "null", "\"x\"",
  };
  for (const auto& b : bad) EXPECT_FALSE(Envelope(b).ok()) << b;
  std::string twice = std::string(kConfig);
  twice.insert(1, "\"port\":1,");
  EXPECT_FALSE(Envelope(twice).ok());
  EXPECT_FALSE(RealtimeConfigResponse::FromJSON("{\"code\":0}").ok());
  EXPECT_FALSE(RealtimeConfigResponse::FromJSON("{\"data\":null}").ok());
  EXPECT_FALSE(RealtimeConfigResponse::FromJSON(std::string("{\"data\":") + kConfig + ",\"data\":" + kConfig + "}").ok());

  auto auth = AuthResp::FromJSON(R"({"auth":"k:sig","x":1})");
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(auth->auth, "k:sig");
  EXPECT_TRUE(AuthResp::FromJSON(R"(["k:sig"])").ok());
  EXPECT_FALSE(AuthResp::FromJSON(R"({"data":{"auth":"k:sig"}})").ok());
  EXPECT_FALSE(AuthResp::FromJSON(R"({"auth":null})").ok());
}

TEST(RealtimeConfig, UrlsAndMessages) {
  RealtimeConfig c{true, "https", "push.example", 443, "key", "/app", "private-u.1"};
  struct Case {
    std::string scheme, path, url;
  } cases[] = {
      {"https", "/app", "wss://push.example:443/app/key"},
      {"wss", "/app", "wss://push.example:443/app/key"},
      {"WSS", "/app", "ws://push.example:443/app/key"},
      {"http", "", "ws://push.example:443/key"},
      {"ws", "app", "ws://push.example:443app/key"},
      {"ws", "/app/", "ws://push.example:443/app//key"},
  };
  for (const auto& k : cases) {
    c.scheme = k.scheme;
    c.path = k.path;
    EXPECT_EQ(RealtimeUrl(c), k.url);
    EXPECT_EQ(RealtimeUrlProblem(c), "");
  }
  c.path = "/app\r\nX: y";
  EXPECT_NE(RealtimeUrlProblem(c), "");
  c.path = "/a b";
  EXPECT_NE(RealtimeUrlProblem(c), "");
  c.path = "/app";
  c.host = "h\tost";
  EXPECT_NE(RealtimeUrlProblem(c), "");
  c.host = "";
  EXPECT_NE(RealtimeUrlProblem(c), "");

  EXPECT_EQ(ChannelAuthBody("1.2", "private-u.\"1"), R"({"socket_id":"1.2","channel_name":"private-u.\"1"})");
  EXPECT_EQ(PusherSubscribeText("k:sig", "c"), R"({"data":{"auth":"k:sig","channel":"c"},"event":"pusher:subscribe"})");
  EXPECT_EQ(PusherPongText(), R"({"data":{},"event":"pusher:pong"})");
  EXPECT_EQ(PusherPingText(), R"({"data":{},"event":"pusher:ping"})");
}

TEST(PusherFrames, Decoding) {
  using K = PushMessage::Kind;
  auto m = DecodePushMessage(R"({"event":"pusher:connection_established","data":"{\"socket_id\":\"1.2\"}"})");
  EXPECT_EQ(m.kind, K::ConnectionEstablished);
  EXPECT_EQ(m.socket_id, "1.2");
  EXPECT_EQ(DecodePushMessage(R"({"event":"pusher:connection_established","data":{"socket_id":"1.2"}})").kind,
            K::Ignored);
  EXPECT_EQ(DecodePushMessage(R"({"event":"pusher:connection_established","data":"{}"})").kind, K::Ignored);
  EXPECT_EQ(DecodePushMessage(R"({"event":"pusher_internal:subscription_succeeded","data":5})").kind,
            K::SubscriptionSucceeded);
  EXPECT_EQ(DecodePushMessage(R"({"event":"pusher:ping"})").kind, K::Ping);
  EXPECT_EQ(DecodePushMessage(R"({"event":"PUSHER:PING"})").kind, K::Event);
  EXPECT_EQ(DecodePushMessage("not json").kind, K::Ignored);
  EXPECT_EQ(DecodePushMessage(R"({"event":5})").kind, K::Ignored);
  EXPECT_EQ(DecodePushMessage("[]").kind, K::Ignored);

  struct ErrCase {
    std::string frame, text;
    bool terminal;
  } errors[] = {
      {R"({"event":"pusher:error","data":"{\"code\":4001,\"message\":\"over\"}"})", "pusher error Some(4001): over", true},
      {R"({"event":"pusher:error","data":"{\"code\":4099}"})", "pusher error Some(4099): ", true},
      {R"({"event":"pusher:error","data":"{\"code\":4000}"})", "pusher error Some(4000): ", true},
      {R"({"event":"pusher:error","data":"{\"code\":3999}"})", "pusher error Some(3999): ", false},
      {R"({"event":"pusher:error","data":"{\"code\":4100}"})", "pusher error Some(4100): ", false},
      {R"({"event":"pusher:error","data":"{\"code\":4001.0}"})", "pusher error None: ", false},
      {R"({"event":"pusher:error","data":{"code":4001}})", "pusher error None: ", false},
      {R"({"event":"pusher:error"})", "pusher error None: ", false},
  };
  for (const auto& e : errors) {
    auto d = DecodePushMessage(e.frame);
    EXPECT_EQ(d.kind, K::Error) << e.frame;
    EXPECT_EQ(PusherErrorText(d), e.text) << e.frame;
    EXPECT_EQ(TerminalPusherCode(d.code), e.terminal) << e.frame;
  }

  auto ev = DecodePushMessage(
      R"({"event":"subscription.changed","channel":"x","data":"{\"reason\":\"recharge\",\"device_uuid\":7}"})");
  EXPECT_EQ(ev.kind, K::Event);
  EXPECT_EQ(ev.event, "subscription.changed");
  EXPECT_EQ(ev.reason, "recharge");
  EXPECT_FALSE(ev.device_uuid);
  auto rev = DecodePushMessage(R"({"event":"session.revoked","data":"{\"device_uuid\":\"d-1\"}"})");
  EXPECT_EQ(rev.device_uuid, "d-1");
}

TEST(RealtimeBackoff, Delays) {
  const int64_t want[] = {800, 2094, 3577, 9133, 15821, 25082, 32498, 27914, 35331};
  for (uint32_t n = 0; n < 9; ++n) EXPECT_EQ(BackoffDelay(n).count(), want[n]) << n;
  for (uint32_t n : {9u, 20u, 21u, 1000u, 4294967295u}) {
    EXPECT_GE(BackoffDelay(n), 24000ms) << n;
    EXPECT_LE(BackoffDelay(n), 36000ms) << n;
  }
  EXPECT_EQ(CompactDuration(800ms), "800ms");
  EXPECT_EQ(CompactDuration(2094ms), "2.094s");
  EXPECT_EQ(CompactDuration(30000ms), "30s");
  EXPECT_EQ(CompactDuration(1500ms), "1.5s");
}

}  // namespace
}  // namespace tamrix::subscription
