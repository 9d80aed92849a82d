#include "app/kernel_api/client.h"

#include "app/kernel_api/configs.h"
#include "app/kernel_api/test_support.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace tamrix::kernel_api {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class ControlClient : public ::testing::Test {
 protected:
  TempDir dir;
  ControlPipe pipe{ControlPipeName(), dir.path(), {}};
  std::string Path() const { return *pipe.SocketPath(); }
  // A server that answers every request with reply.
  std::unique_ptr<ScriptedServer> Serve(std::string reply) {
    return std::make_unique<ScriptedServer>(
        Path(), [reply](const std::string&, ScriptedServer::Conn& c) { c.Send(reply); });
  }
};

TEST(ControlRequests, WireFormAndTargets) {
  auto get = NewControllerRequest("/logs?level=info");
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get->Wire(), "GET /logs?level=info HTTP/1.1\r\nhost: localhost\r\n\r\n");
  auto put = NewSelectRequest("/configs", R"({"path":"/w/subscribe.yaml"})");
  ASSERT_TRUE(put.ok());
  EXPECT_EQ(put->Wire(),
            "PUT /configs HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\ncontent-length: 28\r\n\r\n"
            R"({"path":"/w/subscribe.yaml"})");
  auto patch = NewPatchConfigsRequest(R"({"mode":"rule"})");
  ASSERT_TRUE(patch.ok());
  EXPECT_EQ(patch->Wire().substr(0, 24), "PATCH /configs HTTP/1.1\r");
  // An empty body carries no length.
  EXPECT_EQ(NewSelectRequest("/proxies/a", "")->Wire().find("content-length"), std::string::npos);

  struct Case {
    std::string target;
    bool ok;
  } cases[] = {
      {"/proxies/%E4%B8%AD%20x", true},
      {"/group/a-b_c.~/delay?url=http%3A%2F%2Fx&timeout=5000", true},
      {"/logs?level=info\r\nx-injected: 1", false},
      {"/a b", false},
      {"/a%zz", false},
      {"/a%2", false},
      {"relative", false},
      {"", false},
      {std::string("/a\0b", 4), false},
      {"/\xE4\xB8\xAD", false},
  };
  for (const auto& c : cases) {
    auto r = NewControllerRequest(c.target);
    EXPECT_EQ(r.ok(), c.ok) << c.target;
    if (!r.ok()) {
      EXPECT_EQ(r.error().Display(), "kernel: build request: invalid request target");
    }
  }
}

TEST(ControlRequests, StatusCheckAndTexts) {
  EXPECT_TRUE(CheckControllerStatus("/configs", 200, "").ok());
  EXPECT_TRUE(CheckControllerStatus("/configs", 299, "").ok());
  struct Case {
    unsigned status;
    std::string body, want;
  } cases[] = {
      {199, "", "kernel: /configs returned 199 <unknown status code>: "},
      {300, "x", "kernel: /configs returned 300 Multiple Choices: x"},
      {404, "not here", "kernel: /configs returned 404 Not Found: not here"},
      {503, "bad \xFF byte", "kernel: /configs returned 503 Service Unavailable: bad \xEF\xBF\xBD byte"},
      {599, std::string(10000, 'b'), "kernel: /configs returned 599 <unknown status code>: " + std::string(10000, 'b')},
  };
  for (const auto& c : cases) {
    auto r = CheckControllerStatus("/configs", c.status, c.body);
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error().Display(), c.want);
  }
  EXPECT_EQ(FormatSeconds(3000ms), "3s");
  EXPECT_EQ(FormatSeconds(8500ms), "8.5s");
  EXPECT_EQ(FormatSeconds(63000ms), "63s");
  EXPECT_EQ(FormatSeconds(250ms), "0.25s");
}

TEST_F(ControlClient, SendsExactlyOneRequestAndCollectsBodiesOfEveryFraming) {
  struct Case {
    const char* name;
    std::string reply;
    unsigned status;
    std::string body;
  } cases[] = {
      {"length", Response(200, "OK", R"({"a":1})"), 200, R"({"a":1})"},
      {"chunked", ChunkedHead() + Chunk("ab") + Chunk("cd") + std::string(kLastChunk), 200, "abcd"},
      {"until close", "HTTP/1.1 500 Internal Server Error\r\n\r\nboom", 500, "boom"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve(c.reply);
    auto req = *NewSelectRequest("/configs", R"({"path":"p"})");
    auto r = RunTask(ControllerCall(pipe, req));
    ASSERT_TRUE(r.ok()) << r.error().Display();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    server->Stop();
    ASSERT_EQ(server->Requests().size(), 1u);
    EXPECT_EQ(server->Requests()[0], req.Wire());
  }
}

TEST_F(ControlClient, FailuresOfTheExchange) {
  {
    // Closed before an answer head.
    auto server = Serve("");
    auto r = RunTask(ControllerCall(pipe, *NewControllerRequest("/configs")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Display().rfind("kernel: send_request: ", 0), 0u) << r.error().Display();
  }
  {
    // Not HTTP at all.
    auto server = Serve("SSH-2.0-x\r\n\r\n");
    auto r = RunTask(ControllerCall(pipe, *NewControllerRequest("/configs")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Display().rfind("kernel: send_request: ", 0), 0u) << r.error().Display();
  }
  {
    // A body cut short.
    auto server = Serve("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    auto r = RunTask(ControllerCall(pipe, *NewControllerRequest("/configs")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Display().rfind("kernel: collect body: ", 0), 0u) << r.error().Display();
  }
}

TEST_F(ControlClient, AnEngineThatNeverAnswersRunsIntoTheTimeOut) {
  ScriptedServer server(Path(), [](const std::string&, ScriptedServer::Conn& c) { c.Hold(20s); });
  auto start = std::chrono::steady_clock::now();
  auto r = RunTask(ControllerRequest(pipe, *NewControllerRequest("/configs"), 1500ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Display(), "kernel: controller request timed out after 1.5s");
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10s);
}

TEST_F(ControlClient, ConcurrentCallsUseConnectionsOfTheirOwn) {
  ScriptedServer server(Path(), [](const std::string&, ScriptedServer::Conn& c) {
    c.Hold(200ms);
    c.Send(Response(200, "OK", R"({"mode":"rule"})"));
  });
  auto both = [](ControlPipe p) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto a = AsOptional(GetConfigs(p)) && AsOptional(GetConfigs(p));
    auto [x, y] = co_await std::move(a);
    co_return x->ok() && y->ok();
  };
  EXPECT_TRUE(RunTask(both(pipe)));
  EXPECT_EQ(server.Connections(), 2u);
}

TEST_F(ControlClient, SettingsCallsAndTheirLabels) {
  auto server = Serve(Response(400, "Bad Request", "nope"));
  auto tun = RunTask(PatchTunEnable(pipe, true));
  ASSERT_FALSE(tun.ok());
  EXPECT_EQ(tun.error().Display(), "kernel: PATCH /configs (tun.enable=true) returned 400 Bad Request: nope");
  auto mode = RunTask(PatchMode(pipe, "global"));
  ASSERT_FALSE(mode.ok());
  EXPECT_EQ(mode.error().Display(), "kernel: PATCH /configs returned 400 Bad Request: nope");
  auto got = RunTask(GetConfigs(pipe));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Display(), "kernel: /configs returned 400 Bad Request: nope");
  server->Stop();
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[0].find("\r\n\r\n{\"tun\":{\"enable\":true}}"), std::string::npos);
  EXPECT_NE(reqs[1].find("\r\n\r\n{\"mode\":\"global\"}"), std::string::npos);

  // A mode outside the three words is refused before anything is sent.
  for (std::string bad : {"Rule", " rule", "rule ", "", "tab\there \"q\" \\"}) {
    auto r = RunTask(PatchMode(pipe, bad));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Display(), "kernel: invalid mode " + DebugQuote(bad) +
                                       "; expected one of [\"rule\", \"global\", \"direct\"]");
  }
  EXPECT_EQ(DebugQuote("tab\there \"q\" \\ \x01"), R"("tab\there \"q\" \\ \u{1}")");

  // An empty 2xx body passes the status check and fails the decode.
  auto empty = Serve("HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_TRUE(RunTask(PatchTunEnable(pipe, false)).ok());
  auto v = RunTask(GetVersion(pipe));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Display().rfind("kernel: decode /version: ", 0), 0u) << v.error().Display();
}

TEST_F(ControlClient, StreamsDeliverLinesAcrossChunksUntilTheBodyEnds) {
  auto server = Serve(ChunkedHead() + Chunk("{\"up\":1,\"down\":2}\n{\"up\"") + Chunk(":3,\"down\":4}\r\n\n") +
                      Chunk("partial") + std::string(kLastChunk));
  std::vector<std::string> lines;
  auto r = RunTask(RunControlStream(pipe, "/traffic", [&](std::string l) { lines.push_back(std::move(l)); }));
  ASSERT_TRUE(r.ok()) << r.error().Display();
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"up":1,"down":2})", R"({"up":3,"down":4})"}));
  server->Stop();
  EXPECT_EQ(server->Requests().at(0), "GET /traffic HTTP/1.1\r\nhost: localhost\r\n\r\n");
}

TEST_F(ControlClient, StreamFailures) {
  auto on_line = [](std::string) {};
  {
    auto server = Serve(Response(404, "Not Found", "gone"));
    auto r = RunTask(RunControlStream(pipe, "/traffic", on_line));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Display(), "kernel: /traffic returned 404 Not Found");
  }
  {
    // The engine breaks off in the middle of the body.
    auto server = Serve(ChunkedHead() + Chunk("{}\n"));
    auto r = RunTask(RunControlStream(pipe, "/logs?level=info", on_line));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Display().rfind("kernel: stream /logs?level=info read: ", 0), 0u) << r.error().Display();
  }
  {
    auto r = RunTask(RunControlStream(pipe, "/traffic", on_line));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Display(), "kernel: connect " + pipe.name + ": No such file or directory (os error 2)");
  }
  {
    // Accepted, but no answer head: the set-up limit; silence after the
    // head would be no failure.
    ScriptedServer server(Path(), [](const std::string&, ScriptedServer::Conn& c) { c.Hold(20s); });
    auto r = RunTask(RunControlStream(pipe, "/logs?level=info", on_line));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Display(), "kernel: stream /logs?level=info setup timed out after 3s");
  }
}

TEST_F(ControlClient, AStreamMaySilentlyOutliveItsSetUpLimit) {
  ScriptedServer server(Path(), [](const std::string&, ScriptedServer::Conn& c) {
    c.Send(ChunkedHead());
    if (!c.Hold(3500ms)) return;
    c.Send(Chunk("late\n") + std::string(kLastChunk));
  });
  std::vector<std::string> lines;
  auto r = RunTask(RunControlStream(pipe, "/traffic", [&](std::string l) { lines.push_back(std::move(l)); }));
  ASSERT_TRUE(r.ok()) << r.error().Display();
  EXPECT_EQ(lines, std::vector<std::string>{"late"});
}

}  // namespace
}  // namespace tamrix::kernel_api
