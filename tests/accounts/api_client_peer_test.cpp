// The service client against the fake provider service over TLS: decoding,
// error messages, time limits, redirects and trust.
#include "app/http/client.h"
#include "app/json/reader.h"
#include "app/kernel_api/race.h"
#include "app/kernel_api/test_support.h"
#include "app/runtime/runtime.h"
#include "tests/provider_service/provider_service.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tamrix::http {
namespace {

using namespace std::chrono_literals;
using kernel_api::testing::RunTask;
using testing::ProviderService;

constexpr const char* kUserSubscribe = "/api/v1/app/desktop/user/subscribe";
constexpr const char* kRefresh = "/api/v1/app/desktop/auth/refresh";
constexpr const char* kSubscribe = "/api/v1/app/desktop/subscribe";

// A record that declares only `data`.
struct DataEnvelope {
  boost::json::value data;
  static Expected<DataEnvelope, json::Error> FromJSON(std::string_view body) {
    auto v = json::Read(body);
    if (!v) return Fail(v.error());
    if (!v->is_object() || !v->as_object().contains("data")) return Fail(json::Error{"missing field `data`"});
    return DataEnvelope{v->as_object().at("data")};
  }
};

// "ok <data>" or the error's debug notation.
std::string Show(const Expected<DataEnvelope, ApiError>& r) {
  return r ? "ok " + std::string(r->data.as_object().begin()->key()) : r.error().Debug();
}

asio::awaitable<Expected<DataEnvelope, ApiError>> Get(const ApiClient& c, std::string path,
                                                      std::optional<std::string> bearer) {
  auto op = ApiGetJson<DataEnvelope>(c, std::move(path), std::move(bearer));
  co_return co_await std::move(op);
}

asio::awaitable<Expected<DataEnvelope, ApiError>> Post(const ApiClient& c, std::string path, std::string body,
                                                       std::optional<std::string> bearer) {
  auto op = ApiPostJson<DataEnvelope>(c, std::move(path), std::move(body), std::move(bearer));
  co_return co_await std::move(op);
}

asio::awaitable<Expected<std::string, ApiError>> Text(const ApiClient& c, std::string path,
                                                      std::optional<std::string> bearer,
                                                      std::optional<std::string> ua) {
  auto op = ApiGetText(c, std::move(path), std::move(bearer), std::move(ua));
  co_return co_await std::move(op);
}

class ApiClientPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTestCaFile(svc.ca());
    token = std::string(svc.MintSession().at("access_token").as_string());
  }
  ApiClient Client(std::string origin = {}) {
    auto c = BuildApiClient(rt.Executor(), origin.empty() ? svc.main() : origin, "veltrane/0.2.11");
    c.SetTimeoutForTesting(4s);
    return c;
  }
  std::string Header(const boost::json::value& entry, const char* name) {
    auto& h = entry.as_object().at("headers").as_object();
    return h.contains(name) ? std::string(h.at(name).as_string()) : "<none>";
  }

  ProviderService svc;
  runtime::Runtime rt{2, 1};
  std::string token;
};

TEST_F(ApiClientPeer, AnswersBecomeRecordsOrErrors) {
  std::string long_message(300, 'm');
  std::string html = "<html>" + std::string(994, 'h');
  std::string split = std::string(199, 'a') + "\u00e9" + std::string(40, 'b');
  struct Case {
    const char* what;
    std::string reply;  // a scripted reply, or "" for the service's own answer
    std::string want;
  } cases[] = {
      {"the service's own answer", "", "ok plan"},
      {"extra members beside data", R"({"json":{"code":500,"message":"failed","data":{"x":1},"extra":[1]}})", "ok x"},
      {"no data", R"({"json":{"code":0,"message":"ok"}})", R"(Decode("error decoding response body"))"},
      {"204", R"({"status":204,"body":""})", R"(Decode("error decoding response body"))"},
      {"malformed JSON", R"({"body":"{\"data\":"})", R"(Decode("error decoding response body"))"},
      {"message taken whole", R"({"status":500,"json":{"message":")" + long_message + R"("}})",
       R"(Server { status: 500, message: ")" + long_message + R"(" })"},
      {"numeric message", R"({"status":400,"json":{"message":7}})", R"(Server { status: 400, message: "{\"message\": 7}" })"},
      {"long HTML", R"({"status":404,"content_type":"text/html","body":")" + html + R"("})",
       R"(Server { status: 404, message: ")" + html.substr(0, 200) + "\u2026\" }"},
      {"multi-byte character at byte 200", R"({"status":404,"body":")" + split + R"("})",
       R"(Server { status: 404, message: ")" + std::string(199, 'a') + "\u2026\" }"},
      {"503", R"({"status":503,"json":{"message":"maintenance"}})", R"(Server { status: 503, message: "maintenance" })"},
      {"a redirect without a location", R"({"status":302,"body":"moved"})", R"(Server { status: 302, message: "moved" })"},
      {"slow head", R"({"head_delay":6,"json":{"data":{"late":1}}})", R"(Network("error sending request"))"},
      {"stalled 2xx body", R"({"stall":true,"body":"{\"data\":"})", R"(Decode("request or response body error"))"},
      {"stalled error body", R"({"status":500,"stall":true,"body":"{\"message\":"})", R"(Server { status: 500, message: "" })"},
      {"connection reset", R"({"reset":true})", R"(Network("error sending request"))"},
      {"10 redirects", R"({"redirects":10})", "ok hops"},
      {"11 redirects", R"({"redirects":11})", R"(Network("error following redirect"))"},
  };
  // A client per case: curl sends once more when a reused connection dies.
  for (const auto& k : cases) {
    if (!k.reply.empty()) svc.Script(kUserSubscribe, "[" + k.reply + "]");
    EXPECT_EQ(Show(RunTask(Get(Client(), kUserSubscribe, token))), k.want) << k.what;
  }
}

TEST_F(ApiClientPeer, RequestsCarryTheirHeadersAndBody) {
  // Two trailing slashes of the origin go; nothing is added between.
  auto c = Client(svc.main() + "//");
  ASSERT_EQ(Show(RunTask(Get(c, kUserSubscribe, token))), "ok plan");
  svc.Script(kRefresh, R"([{"json":{"data":{"s":1}}}])");
  ASSERT_EQ(Show(RunTask(Post(c, kRefresh, "{}", std::string("refresh-tok")))), "ok s");
  auto yaml = RunTask(Text(c, kSubscribe, token, std::string("veltrane/0.2.11 veltrane-core/1.2.3")));
  ASSERT_TRUE(yaml.ok());
  EXPECT_EQ(*yaml, "mixed-port: 7890\nmode: rule\nproxies: []\n");
  svc.Script(kSubscribe, R"([{"body":""}])");
  auto empty = RunTask(Text(c, kSubscribe, std::nullopt, std::nullopt));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");

  auto get = svc.Requests("main", kUserSubscribe);
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(Header(get[0], "authorization"), "Bearer " + token);
  EXPECT_EQ(Header(get[0], "user-agent"), "veltrane/0.2.11");
  EXPECT_EQ(Header(get[0], "accept"), "*/*");
  auto post = svc.Requests("main", kRefresh);
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].as_object().at("method").as_string(), "POST");
  EXPECT_EQ(post[0].as_object().at("body").as_string(), "{}");
  EXPECT_EQ(Header(post[0], "content-type"), "application/json");
  EXPECT_EQ(Header(post[0], "authorization"), "Bearer refresh-tok");
  auto text = svc.Requests("main", kSubscribe);
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(Header(text[0], "accept"), "application/json, text/plain, */*");
  EXPECT_EQ(Header(text[0], "user-agent"), "veltrane/0.2.11 veltrane-core/1.2.3");
  EXPECT_EQ(Header(text[1], "user-agent"), "veltrane/0.2.11");
  EXPECT_EQ(Header(text[1], "authorization"), "<none>");
}

TEST_F(ApiClientPeer, TheBearerTokenNeverLeavesItsOrigin) {
  auto c = Client();
  // Same origin: the token goes along every hop.
  svc.Script(kUserSubscribe, R"([{"redirects":2}])");
  EXPECT_EQ(Show(RunTask(Get(c, kUserSubscribe, token))), "ok hops");
  for (const char* hop : {"/__hop/1", "/__hop/0"}) {
    auto r = svc.Requests("main", hop);
    ASSERT_EQ(r.size(), 1u) << hop;
    EXPECT_EQ(Header(r[0], "authorization"), "Bearer " + token) << hop;
  }
  // Another port of the same host is another origin: followed, without it.
  svc.Script(kUserSubscribe, R"([{"status":307,"location":")" + svc.second() + R"(/landing"}])");
  EXPECT_EQ(Show(RunTask(Get(c, kUserSubscribe, token))), "ok origin");
  auto second = svc.Requests("second", "/landing");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(Header(second[0], "authorization"), "<none>");
  // Down from https to plain http: refused before anything is sent.
  svc.Script(kUserSubscribe, R"([{"location":")" + svc.plain() + R"(/landing"}])");
  EXPECT_EQ(Show(RunTask(Get(c, kUserSubscribe, token))), R"(Network("error following redirect"))");
  EXPECT_EQ(svc.Requests("plain", "/landing").size(), 0u);
}

TEST_F(ApiClientPeer, OnlyACertificateForTheHostIsTrusted) {
  EXPECT_EQ(Show(RunTask(Get(Client(svc.wronghost()), kUserSubscribe, token))), R"(Network("error sending request"))");
  SetTestCaFile("");
  EXPECT_EQ(Show(RunTask(Get(Client(), kUserSubscribe, token))), R"(Network("error sending request"))");
  EXPECT_EQ(svc.Requests("main", kUserSubscribe).size(), 0u);
  EXPECT_EQ(svc.Requests("wronghost", kUserSubscribe).size(), 0u);
}

TEST_F(ApiClientPeer, ProxySettingsOfTheEnvironmentAreIgnored) {
  // A stopped engine behind every proxy variable curl would read.
  const char* vars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (auto v : vars) setenv(v, "http://127.0.0.1:1", 1);
  auto r = RunTask(Get(Client(), kUserSubscribe, token));
  for (auto v : vars) unsetenv(v);
  EXPECT_EQ(Show(r), "ok plan");
}

TEST_F(ApiClientPeer, UnknownTokensAreRefusedByTheService) {
  EXPECT_EQ(Show(RunTask(Get(Client(), kUserSubscribe, std::string("stale")))),
            R"(Server { status: 401, message: "Unauthenticated." })");
}

TEST_F(ApiClientPeer, ConcurrentRequestsShareOneClient) {
  auto c = Client();
  auto many = [](ApiClient c, std::string token) -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto a = kernel_api::AsOptional(Get(c, kUserSubscribe, token));
    auto b = kernel_api::AsOptional(Get(c, kUserSubscribe, token));
    auto d = kernel_api::AsOptional(Get(c, kUserSubscribe, token));
    auto e = kernel_api::AsOptional(Get(c, kUserSubscribe, token));
    auto all = std::move(a) && std::move(b) && std::move(d) && std::move(e);
    auto [r1, r2, r3, r4] = co_await std::move(all);
    co_return int(r1 && r1->ok()) + int(r2 && r2->ok()) + int(r3 && r3->ok()) + int(r4 && r4->ok());
  };
  EXPECT_EQ(RunTask(many(c, token)), 4);
  EXPECT_EQ(svc.Requests("main", kUserSubscribe).size(), 4u);
}

TEST_F(ApiClientPeer, ACancelledCallerDropsItsTransfer) {
  auto c = BuildApiClient(rt.Executor(), svc.main(), "veltrane/0.2.11");
  svc.Script(kUserSubscribe, R"([{"stall":true,"body":"{"}])");
  auto race = [](ApiClient c, std::string token) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto req = kernel_api::AsOptional(Get(c, kUserSubscribe, token));
    auto timer = kernel_api::Sleep(300ms);
    auto r = co_await (std::move(req) || std::move(timer));
    co_return r.index() == 1;
  };
  ASSERT_TRUE(RunTask(race(c, token)));
  // The service sees the connection go long before the 10 s limit.
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    for (auto& e : svc.Events()) gone = gone || e.as_object().at("client_gone").as_bool();
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
  // The client goes on serving.
  EXPECT_EQ(Show(RunTask(Get(c, kUserSubscribe, token))), "ok plan");
}

// The one test that waits the real limit.
TEST_F(ApiClientPeer, AHeadLaterThanTenSecondsIsANetworkFailure) {
  auto c = BuildApiClient(rt.Executor(), svc.main(), "veltrane/0.2.11");
  svc.Script(kUserSubscribe, R"([{"head_delay":12,"json":{"data":{"late":1}}}])");
  EXPECT_EQ(Show(RunTask(Get(c, kUserSubscribe, token))), R"(Network("error sending request"))");
}

}  // namespace
}  // namespace tamrix::http
