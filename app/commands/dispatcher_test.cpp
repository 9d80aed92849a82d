#include "app/commands/dispatcher.h"

#include "app/exit/exit_coordinator.h"
#include "app/headless/harness.h"

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tamrix::commands {
namespace {

using headless::Harness;

struct Counter {
  std::atomic<int> runs{0};
};

void SyncEcho(CallCtx& c) {
  auto counter = c.State<Counter>("counter");
  if (!counter) return c.Reject(counter.error());
  auto text = c.ArgString("text");
  if (!text) return c.Reject(text.error());
  auto n = c.ArgU64("n");
  if (!n) return c.Reject(n.error());
  ++(*counter)->runs;
  c.Ok("\"" + *text + "\"");
}

asio::awaitable<void> AsyncEcho(CallCtx c) {
  // Decoding happens inside the task, after Invoke returned.
  auto counter = c.State<Counter>("counter");
  if (!counter) co_return c.Reject(counter.error());
  auto name = c.OptArgString("name");
  if (!name) co_return c.Reject(name.error());
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  co_await t.async_wait(asio::use_awaitable);
  ++(*counter)->runs;
  c.Ok(name->has_value() ? "\"" + **name + "\"" : "null");
}

void SyncFails(CallCtx& c) { c.Reject(AppError::UnknownSection("tunx")); }

constexpr Command kTestTable[] = {
    {"sync_echo", Mode::Sync, {"text", "n"}, {"counter"}, SyncEcho},
    {"async_echo", Mode::Async, {"name"}, {"counter"}, nullptr, AsyncEcho},
    {"sync_fails", Mode::Sync, {}, {}, SyncFails},
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { h.app().state().Manage(counter); }
  Answer Call(std::string_view name, std::string_view json, std::string origin = std::string(kAppOrigin)) {
    return h.CallWith(d, name, json, std::move(origin));
  }
  Harness h;
  Dispatcher d{kTestTable};
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
};

TEST_F(DispatcherTest, MatchesExactNamesOnly) {
  EXPECT_NE(d.Find("sync_echo"), nullptr);
  for (std::string_view n : {"Sync_echo", "SYNC_ECHO", "sync_echo ", " sync_echo", "sync_ech", "sync_echoo", "", "sync"}) {
    EXPECT_EQ(d.Find(n), nullptr) << n;
  }
  // Names of 7 or 33 bytes never reach a comparison.
  EXPECT_EQ(d.Find(std::string(7, 'a')), nullptr);
  EXPECT_EQ(d.Find(std::string(33, 'a')), nullptr);
}

TEST_F(DispatcherTest, AnswersAndErrors) {
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    const char* json;
  } cases[] = {
      {"sync_echo", R"({"text":"hi","n":1,"extra":true})", true, R"("hi")"},
      {"sync_echo", R"({"Text":"hi","n":1})", false,
       R"("invalid args `text` for command `sync_echo`: command sync_echo missing required key text")"},
      {"sync_echo", R"({"text":5,"n":1})", false,
       R"("invalid args `text` for command `sync_echo`: invalid type: integer `5`, expected a string")"},
      {"sync_echo", R"({"text":"x","n":-5})", false,
       R"("invalid args `n` for command `sync_echo`: invalid value: integer `-5`, expected u64")"},
      {"sync_echo", R"({"text":"x","n":1.5})", false,
       R"("invalid args `n` for command `sync_echo`: invalid type: floating point `1.5`, expected u64")"},
      {"sync_fails", "{}", false, R"("unknown settings section: tunx")"},
      {"async_echo", R"({"name":"a"})", true, R"("a")"},
      {"async_echo", R"({"name":null})", true, "null"},
      {"async_echo", "{}", true, "null"},
      {"async_echo", R"({"name":false})", false,
       R"("invalid args `name` for command `async_echo`: invalid type: boolean `false`, expected a string")"},
      {"sync_Echo", "{}", false, R"("Command sync_Echo not found")"},
      {"sync_echo ", "{}", false, R"("Command sync_echo  not found")"},
      {"kernel_start", "{}", false, R"("Command kernel_start not found")"},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.name, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(a.json, c.json) << c.name << " " << c.args;
  }
  // Only the calls that decoded ran.
  EXPECT_EQ(counter->runs, 4);
}

TEST(Dispatcher, MissingSharedObjectStopsTheCommand) {
  Harness h;
  Dispatcher d{kTestTable};
  for (const char* name : {"sync_echo", "async_echo"}) {
    Answer a = h.CallWith(d, name, R"({"text":"x","n":1})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, "\"state not managed for field `counter` on command `" + std::string(name) + "`\"");
  }
}

TEST_F(DispatcherTest, CallsFromOtherOriginsNeverReachACommand) {
  for (const char* origin : {"https://evil.example", "", "tamrix://localhost.evil", "http://tamrix://localhost"}) {
    Answer a = Call("sync_echo", R"({"text":"x","n":1})", origin);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, R"("Command sync_echo not allowed by ACL")") << origin;
  }
  EXPECT_EQ(counter->runs, 0);
}

TEST_F(DispatcherTest, AsyncAnswersArriveOnTheMainThreadAfterInvokeReturns) {
  std::optional<Answer> got;
  std::thread::id answered_on;
  Invocation inv;
  inv.name = "async_echo";
  inv.args = boost::json::object{{"name", "z"}};
  inv.origin = std::string(kAppOrigin);
  inv.reply = [&](Answer a) {
    got = std::move(a);
    answered_on = std::this_thread::get_id();
  };
  HandleInvocation(h.handle(), d, std::move(inv));
  EXPECT_FALSE(got.has_value());  // the task runs detached
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  h.main.restart();
  auto work = boost::asio::make_work_guard(h.main);
  while (!got && std::chrono::steady_clock::now() < until) h.main.run_one_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->json, R"("z")");
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace tamrix::commands
