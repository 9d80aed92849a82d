#include "app/http/client.h"

#include "app/kernel_api/test_support.h"
#include "app/runtime/runtime.h"

#include <gtest/gtest.h>

namespace tamrix::http {
namespace {

using kernel_api::testing::RunTask;

TEST(ApiErrorFromResponse, MessageOrBodyCutOnACharacterBoundary) {
  std::string long_message(300, 'm');
  std::string b200(200, 'x'), b201(201, 'x');
  // "é" is two bytes: at 199-200 the cut falls inside it.
  std::string split = std::string(199, 'a') + "\xc3\xa9" + std::string(50, 'b');
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"message":")" + long_message + R"(","code":500})", long_message},
      {R"({"message":""})", ""},
      {R"({"message":42})", R"({"message":42})"},
      {R"(["message"])", R"(["message"])"},
      {"", ""},
      {b200, b200},
      {b201, b200 + "\u2026"},
      {split, std::string(199, 'a') + "\u2026"},
      // Invalid UTF-8 is replaced before the cut.
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      // A repeated key is not a readable message: the body stands.
      {R"({"message":"a","message":"b"})", R"({"message":"a","message":"b"})"},
  };
  for (const auto& c : cases) {
    auto e = ApiErrorFromResponse(404, c.body);
    EXPECT_EQ(e.kind(), ApiError::Kind::Server);
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.text(), c.message) << c.body;
  }
}

TEST(ApiError, DebugNotation) {
  EXPECT_EQ(ApiError::Network("error sending request").Debug(), R"(Network("error sending request"))");
  EXPECT_EQ(ApiError::Decode("error decoding response body").Debug(), R"(Decode("error decoding response body"))");
  EXPECT_EQ(ApiError::Server(503, "say \"hi\"\\\n").Debug(), R"(Server { status: 503, message: "say \"hi\"\\\n" })");
}

TEST(ApiClient, BaseUrlLosesEveryTrailingSlash) {
  runtime::Runtime rt(1, 1);
  EXPECT_EQ(BuildApiClient(rt.Executor(), "https://svc.example//", "ua").base_url(), "https://svc.example");
  EXPECT_EQ(BuildApiClient(rt.Executor(), "///", "ua").base_url(), "");
  EXPECT_EQ(BuildApiClient(rt.Executor(), "https://svc.example/a/", "ua").base_url(), "https://svc.example/a");
}

asio::awaitable<std::string> GetError(ApiClient c, std::string path, std::optional<std::string> bearer,
                                      std::optional<std::string> ua) {
  auto op = ApiGetText(c, std::move(path), std::move(bearer), std::move(ua));
  auto r = co_await std::move(op);
  co_return r ? std::string("ok") : r.error().Debug();
}

TEST(ApiClient, RequestsThatCannotBeBuiltSendNothing) {
  runtime::Runtime rt(1, 1);
  struct Case {
    std::string origin;
    std::optional<std::string> bearer, ua;
  } cases[] = {
      {"///", {}, {}},
      {"svc.example", {}, {}},
      {"ftp://127.0.0.1", {}, {}},
      {"file://", {}, {}},
      // A line break in a header value would start a header of its own.
      {"http://127.0.0.1:9", std::string("tok\r\nX-Injected: 1"), {}},
      {"http://127.0.0.1:9", {}, std::string("agent\n")},
  };
  for (const auto& c : cases) {
    auto client = BuildApiClient(rt.Executor(), c.origin, "veltrane/0.2.11");
    EXPECT_EQ(RunTask(GetError(client, "/api/v1/app/desktop/subscribe", c.bearer, c.ua)), R"(Network("builder error"))")
        << c.origin;
  }
}

}  // namespace
}  // namespace tamrix::http
