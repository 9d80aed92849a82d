#include "core/component/http/http.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

namespace veltrane::http {
namespace {

using testing::RunCo;

TEST(Http, CanonicalHeaderKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"user-agent", "User-Agent"}, {"USER-AGENT", "User-Agent"}, {"x-a-b", "X-A-B"},
      {"etag", "Etag"},             {"-x", "-X"},                 {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// Everything refused before anything is dialed.
TEST(Http, RefusedRequests) {
  struct Case {
    std::string url, method;
    Header header;
    std::string want;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/x", "GET", {}, R"(unsupported protocol scheme "ftp")"},
      {"/relative", "GET", {}, R"(unsupported protocol scheme "")"},
      {"http:///nohost", "GET", {}, "http: no Host in request URL"},
      {"http://127.0.0.1:99999/", "GET", {}, R"(invalid port ":99999" after host)"},
      {"http://[::1/", "GET", {}, "parse \"http://[::1/\""},
      {"http://127.0.0.1:1/", "GE T", {}, R"(invalid method "GE T")"},
      {"http://127.0.0.1:1/", "GET", {{"X-Evil", {"a\r\nInjected: 1"}}}, R"(invalid header field value for "X-Evil")"},
      {"http://127.0.0.1:1/", "GET", {{"X-Evil", {"a\nb"}}}, R"(invalid header field value for "X-Evil")"},
      {"http://127.0.0.1:1/", "GET", {{"X-Evil", {std::string("a\0b", 3)}}},
       R"(invalid header field value for "X-Evil")"},
      {"http://127.0.0.1:1/", "GET", {{"Bad Name", {"v"}}}, R"(invalid header field name "Bad Name")"},
      {"http://127.0.0.1:1/", "GET", {{"X-Line\r\nInjected", {"v"}}}, "invalid header field name"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.method);
    auto r = RunCo(io, HttpRequest(Context::Background(), c.url, c.method, c.header, std::nullopt));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
}

TEST(Http, UserAgentWithLineBreakIsRefused) {
  SetUA("veltrane\r\nX-Injected: 1");
  asio::io_context io;
  auto r = RunCo(io, HttpRequest(Context::Background(), "http://127.0.0.1:1/", "GET", {}, std::nullopt));
  SetUA("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), R"(invalid header field value for "User-Agent")");
}

}  // namespace
}  // namespace veltrane::http
