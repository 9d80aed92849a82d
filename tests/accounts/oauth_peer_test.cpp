// Google and Apple sign-in with the desktop's own opener: a fake xdg-open
// on PATH plays the browser with curl against the fake provider service,
// whose authorization endpoint checks the request and redirects back.
#include "app/json/reader.h"
#include "app/json/writer.h"
#include "app/kernel_api/test_support.h"
#include "app/oauth/oauth.h"
#include "app/shell/xdg.h"
#include "tests/provider_service/provider_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tamrix::testing {
namespace {

using namespace std::chrono_literals;

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::string browser = ProviderSourceRoot() + "/tests/accounts/browser";
    setenv("PATH", (browser + ":" + old_path).c_str(), 1);
    opts.endpoint = svc.google() + "/o/oauth2/v2/auth";
    opts.wait_limit = 30s;
  }
  void TearDown() override { setenv("PATH", old_path.c_str(), 1); }

  // The fake endpoint's record of the authorization request.
  boost::json::object Authorization() {
    for (auto& e : svc.Log()) {
      auto& o = e.as_object();
      if (o.contains("params")) return o;
    }
    return {};
  }

  ProviderService svc;
  XdgOpener opener;
  oauth::GoogleOptions opts;
  std::string old_path;
};

TEST_F(SignIn, TheBrowserComesBackWithTheCode) {
  svc.Config(R"({"google":{"mode":"code","code_raw":"4%2F0AbCd+ef"}})");
  auto r = oauth::GoogleAuthorizeBlocking(opener, " client.apps", opts);
  ASSERT_TRUE(r.ok()) << r.error().Display();
  EXPECT_EQ(r->code, "4/0AbCd ef");
  auto auth = Authorization();
  ASSERT_FALSE(auth.empty());
  EXPECT_TRUE(auth.at("problems").as_array().empty()) << json::Write(boost::json::value(auth));
  auto& params = auth.at("params").as_object();
  EXPECT_EQ(params.at("client_id").as_string(), " client.apps");
  EXPECT_EQ(r->code_verifier.size(), 86u);
  EXPECT_EQ(params.at("code_challenge").as_string(), oauth::CodeChallenge(r->code_verifier));
  EXPECT_EQ(params.at("redirect_uri").as_string(), r->redirect_uri);
  EXPECT_EQ(r->redirect_uri.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(r->redirect_uri.find('/', 7), std::string::npos);
}

TEST_F(SignIn, GoogleRefusalsAndForgedStates) {
  struct Case {
    const char* config;
    const char* error;
  } cases[] = {
      {R"({"google":{"mode":"both","code_raw":"c","error":"access_denied"}})", "oauth failed: google: access_denied"},
      {R"({"google":{"mode":"error","error":"invalid_scope"}})", "oauth failed: google: invalid_scope"},
      {R"({"google":{"mode":"wrong_state","code_raw":"c"}})", "oauth failed: state mismatch"},
      {R"({"google":{"mode":"no_state","code_raw":"c"}})", "oauth failed: state mismatch"},
  };
  for (const auto& c : cases) {
    svc.Config(c.config);
    auto r = oauth::GoogleAuthorizeBlocking(opener, "client", opts);
    ASSERT_FALSE(r.ok()) << c.config;
    EXPECT_EQ(r.error().Display(), c.error);
  }
}

TEST_F(SignIn, TheCommandTakesItsEndpointFromTheEnvironment) {
  setenv("VELTRANE_GOOGLE_AUTH_URL", opts.endpoint.c_str(), 1);
  svc.Config(R"({"google":{"mode":"code","code_raw":"from-command"}})");
  ShellServices s;
  s.opener = std::make_shared<XdgOpener>();
  auto app = std::make_shared<App>(DefaultAppContext(), std::move(s), std::make_shared<runtime::Runtime>(1, 1),
                                   std::vector<std::string>{"tamrix"});
  auto r = kernel_api::testing::RunTask(oauth::GoogleOAuthAuthorize(app, "client"), 60s);
  unsetenv("VELTRANE_GOOGLE_AUTH_URL");
  ASSERT_TRUE(r.ok()) << r.error().Display();
  EXPECT_EQ(r->code, "from-command");
  EXPECT_FALSE(Authorization().empty());
  app->runtime().Shutdown();
}

TEST_F(SignIn, AppleOpensTheStartPage) {
  ShellServices s;
  s.opener = std::make_shared<XdgOpener>();
  App app(DefaultAppContext(), std::move(s), std::make_shared<runtime::Runtime>(1, 1), {"tamrix"});
  ASSERT_TRUE(oauth::AppleOAuthOpen(app, svc.google() + "/apple/start?state=ui-state").ok());
  bool fetched = false;
  for (int i = 0; i < 200 && !fetched; ++i) {
    fetched = !svc.Requests("google", "/apple/start?state=ui-state").empty();
    if (!fetched) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(fetched);
  app.runtime().Shutdown();
}

}  // namespace
}  // namespace tamrix::testing
