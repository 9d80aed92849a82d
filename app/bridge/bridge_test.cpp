#include "app/bridge/channel.h"
#include "app/bridge/envelope.h"
#include "app/bridge/router.h"

#include "app/events/emitter.h"
#include "app/headless/harness.h"
#include "app/json/reader.h"

#include <gtest/gtest.h>

namespace tamrix::bridge {
namespace {

class RecordingChannel : public Channel {
 public:
  std::vector<std::string> pushed;

 protected:
  void Push(std::string_view name, std::string_view payload) override { pushed.push_back(EventEnvelope(name, payload)); }
};

struct Fixture {
  headless::Harness h;
  std::shared_ptr<RecordingChannel> ch = std::make_shared<RecordingChannel>();

  commands::Answer Call(std::string cmd, std::string_view args = "{}", std::string window = "main",
                        std::string origin = std::string(kAppOrigin)) {
    std::optional<commands::Answer> out;
    Route(h.handle(), ch, Request{std::move(cmd), *json::Read(args), std::move(window), std::move(origin)},
          [&](commands::Answer a) { out = std::move(a); });
    EXPECT_TRUE(out.has_value());
    return out.value_or(commands::Answer{false, "\"no answer\""});
  }
};

TEST(Router, ApplicationCommandsOnlyFromTheApplicationsOrigin) {
  Fixture f;
  auto ok = f.Call("app_paths");
  EXPECT_TRUE(ok.ok) << ok.json;
  EXPECT_NE(ok.json.find("\"app_data_dir\""), std::string::npos);
  auto remote = f.Call("app_paths", "{}", "main", "https://panel.example");
  EXPECT_FALSE(remote.ok);
  EXPECT_EQ(remote.json, "\"Command app_paths not allowed by ACL\"");
  auto missing = f.Call("no_such_cmd");
  EXPECT_EQ(missing.json, "\"Command no_such_cmd not found\"");
}

TEST(Router, PluginCommandsPassTheAccessCheckFirst) {
  Fixture f;
  f.h.windows->visible = false;
  EXPECT_TRUE(f.Call("plugin:window|show").ok);
  EXPECT_TRUE(f.Call("plugin:window|set_focus").ok);
  EXPECT_TRUE(f.h.windows->visible);
  EXPECT_TRUE(f.h.windows->focused);
  size_t calls = f.h.windows->calls.size();
  for (auto refused : {"plugin:window|hide", "plugin:window|maximize", "plugin:process|exit",
                       "plugin:clipboard-manager|read_text", "plugin:autostart|enable"}) {
    auto a = f.Call(refused);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, "\"Command " + std::string(refused) + " not allowed by ACL\"");
  }
  EXPECT_EQ(f.Call("plugin:window|show", "{}", "other").json, "\"Command plugin:window|show not allowed by ACL\"");
  EXPECT_EQ(f.Call("plugin:window|show", "{}", "main", "http://evil.test").json,
            "\"Command plugin:window|show not allowed by ACL\"");
  // Nothing ran for the refused calls.
  EXPECT_EQ(f.h.windows->calls.size(), calls);
  EXPECT_EQ(f.Call("plugin:app|version").json, "\"0.2.11\"");
  // Granted but without a behaviour on this platform.
  auto menu = f.Call("plugin:menu|new");
  EXPECT_FALSE(menu.ok);
  EXPECT_EQ(menu.json, "\"Command plugin:menu|new is not supported\"");
  auto bad = f.Call("plugin:window|set_fullscreen", R"({"value":"yes"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.json.find("invalid args `value` for command `set_fullscreen`"), std::string::npos);
}

TEST(Router, OpenUrlKeepsToItsScopeAndIgnoresTheProgram) {
  Fixture f;
  auto file = f.Call("plugin:opener|open_url", R"({"url":"file:///etc/passwd"})");
  EXPECT_EQ(file.json, "\"Not allowed to open url file:///etc/passwd\"");
  EXPECT_TRUE(f.h.opener->opened.empty());
  (void)f.Call("plugin:opener|open_url", R"({"url":"https://example.test/","with":"/bin/sh"})");
  ASSERT_EQ(f.h.opener->opened.size(), 1u);
  EXPECT_EQ(f.h.opener->opened[0], "https://example.test/");
}

TEST(Router, ListenedEventsReachOnlyTheirPage) {
  Fixture f;
  Hub hub;
  auto other = std::make_shared<RecordingChannel>();
  hub.Add(f.ch);
  hub.Add(other);
  auto id = f.Call("plugin:event|listen", R"({"event":"app:exit-requested","handler":3})");
  ASSERT_TRUE(id.ok) << id.json;
  EXPECT_FALSE(f.Call("plugin:event|listen", R"({"event":"bad name!"})").ok);
  hub.Deliver("app:exit-requested", "null");
  hub.Deliver("kernel:state-changed", R"({"state":"stopped"})");
  ASSERT_EQ(f.ch->pushed.size(), 1u);
  EXPECT_EQ(f.ch->pushed[0], R"({"event":"app:exit-requested","payload":null})");
  EXPECT_TRUE(other->pushed.empty());
  EXPECT_TRUE(f.Call("plugin:event|unlisten", R"({"event":"app:exit-requested","eventId":)" + id.json + "}").ok);
  hub.Deliver("app:exit-requested", "null");
  EXPECT_EQ(f.ch->pushed.size(), 1u);
  // A channel that went away is skipped.
  other.reset();
  hub.Deliver("x", "1");
}

TEST(Envelope, ParsesInvokeMessages) {
  auto m = ParseInvokeMessage(R"({"id":7,"token":"t","cmd":"app_paths","args":{"a":1}})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(*m->id, 7u);
  EXPECT_EQ(m->token, "t");
  EXPECT_EQ(m->cmd, "app_paths");
  EXPECT_TRUE(m->args.is_object());
  auto bare = ParseInvokeMessage(R"({"cmd":"x"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->id);
  EXPECT_TRUE(bare->args.is_object());
  for (auto bad : {"", "[]", "{}", R"({"cmd":1})", R"({"cmd":"x","id":-1})", R"({"cmd":"x","args":[]})",
                   R"({"cmd":"x","token":5})", R"({"cmd":"x","cmd":"y"})"}) {
    EXPECT_FALSE(ParseInvokeMessage(bad).ok()) << bad;
  }
  EXPECT_EQ(ReplyEnvelope(3, commands::Answer::Ok(R"({"a":[1]})")), R"({"id":3,"ok":true,"value":{"a":[1]}})");
  EXPECT_EQ(ReplyEnvelope(std::nullopt, commands::Answer::ErrText("no")), R"({"ok":false,"value":"no"})");
  // Messages that queued together: one array, in order.
  EXPECT_EQ(MessageArray({EventEnvelope("a", "1"), ReplyEnvelope(4, commands::Answer::Ok("null")), EventEnvelope("b", "")}),
            R"([{"event":"a","payload":1},{"id":4,"ok":true,"value":null},{"event":"b","payload":null}])");
}

TEST(Envelope, Tokens) {
  auto a = NewToken(), b = NewToken();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(TokenEquals(a, a));
  EXPECT_FALSE(TokenEquals(a, b));
  EXPECT_FALSE(TokenEquals(a, a.substr(1)));
  EXPECT_FALSE(TokenEquals("", a));
}

}  // namespace
}  // namespace tamrix::bridge
