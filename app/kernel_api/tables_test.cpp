#include "app/kernel_api/tables.h"

#include "app/kernel_api/client.h"
#include "app/kernel_api/test_support.h"

#include <gtest/gtest.h>

namespace tamrix::kernel_api {
namespace {

using namespace testing;

class EngineTables : public ::testing::Test {
 protected:
  TempDir dir;
  ControlPipe pipe{ControlPipeName(), dir.path(), {}};
  std::unique_ptr<ScriptedServer> server;
  void Serve(int status, std::string reason, std::string body) {
    server.reset();  // its stop removes the socket path
    server = std::make_unique<ScriptedServer>(*pipe.SocketPath(), [=](const std::string&, ScriptedServer::Conn& c) {
      c.Send(Response(status, reason, body));
    });
  }
  std::string RequestLine(size_t i = 0) {
    auto r = server->Requests().at(i);
    return r.substr(0, r.find("\r\n"));
  }
};

TEST(PercentEncode, Components) {
  EXPECT_EQ(PercentEncodeComponent("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(PercentEncodeComponent("a b/c?d%"), "a%20b%2Fc%3Fd%25");
  EXPECT_EQ(PercentEncodeComponent("http://x/generate_204"), "http%3A%2F%2Fx%2Fgenerate_204");
  EXPECT_EQ(PercentEncodeComponent("\xE4\xB8\xAD"), "%E4%B8%AD");
  EXPECT_EQ(PercentEncodeComponent(""), "");
}

TEST_F(EngineTables, ListsConnections) {
  Serve(200, "OK", R"({"uploadTotal":3,"connections":[{"id":"c1","metadata":{"host":"h"},"upload":3}]})");
  auto s = RunTask(GetConnections(pipe));
  ASSERT_TRUE(s.ok()) << s.error().Display();
  EXPECT_EQ(s->upload_total, 3u);
  EXPECT_EQ(s->connections.at(0).metadata.host, "h");
  EXPECT_EQ(server->Requests().at(0), "GET /connections HTTP/1.1\r\nhost: localhost\r\n\r\n");
}

TEST_F(EngineTables, DecodeAndStatusFailures) {
  Serve(200, "OK", "");
  auto s = RunTask(GetConnections(pipe));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Display(), "kernel: decode /connections: EOF while parsing a value at line 1 column 0");
  Serve(200, "OK", R"({"proxies":{}} {})");
  auto p = RunTask(GetProxies(pipe));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Display(), "kernel: decode /proxies: trailing characters at line 1 column 16");
  Serve(500, "Internal Server Error", "boom");
  auto q = RunTask(GetProxies(pipe));
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Display(), "kernel: /proxies returned 500 Internal Server Error: boom");
}

TEST_F(EngineTables, ClosesByEncodedIdAndLabelsUnencoded) {
  struct Case {
    std::string id, line;
  } cases[] = {
      {"a b/c", "DELETE /connections/a%20b%2Fc HTTP/1.1"},
      {"", "DELETE /connections/ HTTP/1.1"},
  };
  for (const auto& c : cases) {
    Serve(404, "Not Found", "gone");
    auto r = RunTask(DeleteConnection(pipe, c.id));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Display(), "kernel: DELETE /connections/" + c.id + " returned 404 Not Found: gone");
    EXPECT_EQ(RequestLine(), c.line);
    EXPECT_EQ(server->Requests().at(0).find("content-"), std::string::npos);
  }
  Serve(204, "No Content", "");
  EXPECT_TRUE(RunTask(DeleteConnection(pipe, "unknown-id")).ok());
  EXPECT_TRUE(RunTask(DeleteConnections(pipe)).ok());
  EXPECT_EQ(RequestLine(1), "DELETE /connections HTTP/1.1");
  Serve(503, "Service Unavailable", "x");
  auto all = RunTask(DeleteConnections(pipe));
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().Display(), "kernel: DELETE /connections returned 503 Service Unavailable: x");
}

}  // namespace
}  // namespace tamrix::kernel_api
