#include "app/oauth/oauth.h"

#include "app/headless/harness.h"
#include "app/logging/log.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace tamrix::oauth {
namespace {

using namespace std::chrono_literals;

TEST(GoogleOAuth, TokensAndChallenge) {
  std::string verifier = RandomTokenB64(64), state = RandomTokenB64(32);
  EXPECT_EQ(verifier.size(), 86u);
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(RandomTokenB64(32), state);
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(CodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(GoogleOAuth, AuthorizationUrl) {
  EXPECT_EQ(PercentEncode("aZ09-._~ /:+%\xc3\xa9"), "aZ09-._~%20%2F%3A%2B%25%C3%A9");
  EXPECT_EQ(AuthorizationUrl("https://accounts.example/o/oauth2/v2/auth", " id.apps", "http://127.0.0.1:5123", "CH", "ST"),
            "https://accounts.example/o/oauth2/v2/auth?client_id=%20id.apps&redirect_uri=http%3A%2F%2F127.0.0.1%3A5123"
            "&response_type=code&scope=openid%20email%20profile&code_challenge=CH&code_challenge_method=S256&state=ST"
            "&access_type=online&prompt=select_account");
}

TEST(GoogleOAuth, CallbackRequestLines) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    std::string line;
    std::optional<Params> want;
  } cases[] = {
      {"GET /?state=s&code=c HTTP/1.1", Params{{"state", "s"}, {"code", "c"}}},
      {"GET /any/path?code=4%2F0Ab+cd&state=s&extra HTTP/1.1", Params{{"code", "4/0Ab cd"}, {"state", "s"}}},
      {"POST /?a=1&a=2&b=%zz&c=%4&d=%41%62#code=x HTTP/1.1", Params{{"a", "2"}, {"b", "%zz"}, {"c", "%4"}, {"d", "Ab"}}},
      {"GET /?code=%FF HTTP/1.1", Params{{"code", "\xef\xbf\xbd"}}},
      {"GET /?co%64e=x", Params{{"co%64e", "x"}}},
      {"GET /favicon.ico HTTP/1.1", Params{}},
      {"GET", std::nullopt},
      {"GET /?code=\xff HTTP/1.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCallbackRequestLine(c.line), c.want) << c.line;
}

// An opener that plays the browser: it hands the authorization URL to a
// script of connections run on its own thread.
class ScriptedBrowser : public Opener {
 public:
  using Script = std::function<void(uint16_t port, const std::string& state)>;
  explicit ScriptedBrowser(Script s, bool fail = false) : script_(std::move(s)), fail_(fail) {}
  ~ScriptedBrowser() override { Join(); }
  // Waits until the browser has read its last answer.
  void Join() {
    if (t_.joinable()) t_.join();
  }
  Expected<void, std::string> Open(const std::string& url) override {
    this->url = url;
    if (fail_) return Fail(std::string("xdg-open: No such file or directory (os error 2)"));
    auto p = url.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A") + 38;
    uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(p)));
    auto s = url.find("&state=") + 7;
    std::string state = url.substr(s, url.find('&', s) - s);
    t_ = std::thread([this, port, state] { script_(port, state); });
    return {};
  }
  std::string url;

 private:
  Script script_;
  bool fail_;
  std::thread t_;
};

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// Sends request (if any) and returns the whole answer.
std::string Exchange(uint16_t port, const std::string& request) {
  int fd = Connect(port);
  if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

bool FailurePage(const std::string& answer) {
  return answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n", 0) == 0 &&
         answer.find("<title>Sign-in failed</title>") != std::string::npos;
}

GoogleOptions Quick() {
  GoogleOptions o;
  o.endpoint = "https://accounts.example/o/oauth2/v2/auth";
  o.wait_limit = 30s;
  o.read_timeout = 1s;
  return o;
}

TEST(GoogleOAuth, StrayRequestsGetTheFailurePageAndTheWaitGoesOn) {
  std::vector<std::string> answers(3);
  ScriptedBrowser browser([&](uint16_t port, const std::string& state) {
    answers[0] = Exchange(port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
    answers[1] = Exchange(port, "");  // says nothing until the read limit
    answers[2] = Exchange(port, "GET /?code=4%2F0Ab+cd&state=" + state + " HTTP/1.1\r\n\r\n");
  });
  auto logs = std::make_shared<log::MemorySink>();
  log::SetSink(logs);
  auto r = GoogleAuthorizeBlocking(browser, "client", Quick());
  log::SetSink(nullptr);
  browser.Join();
  ASSERT_TRUE(r.ok()) << r.error().Display();
  EXPECT_EQ(r->code, "4/0Ab cd");
  EXPECT_EQ(r->code_verifier.size(), 86u);
  EXPECT_EQ(browser.url.find("code_challenge=" + CodeChallenge(r->code_verifier)) != std::string::npos, true);
  EXPECT_EQ(r->redirect_uri.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_TRUE(FailurePage(answers[0]));
  EXPECT_TRUE(FailurePage(answers[1]));
  EXPECT_NE(answers[2].find("<title>Signed in</title>"), std::string::npos);
  EXPECT_EQ(r->ToJSON(), R"({"code":"4/0Ab cd","code_verifier":")" + r->code_verifier + R"(","redirect_uri":")" +
                             r->redirect_uri + R"("})");
  // Neither the code nor the verifier reaches the log.
  for (const auto& rec : logs->Records()) {
    EXPECT_EQ(log::FormatLine(rec).find(r->code_verifier), std::string::npos);
    EXPECT_EQ(log::FormatLine(rec).find("0Ab"), std::string::npos);
  }
  EXPECT_EQ(logs->WithMessage("google oauth: code received").size(), 1u);
}

TEST(GoogleOAuth, CallbacksThatEndTheSignIn) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string& state)> request;
    std::string error;
  } cases[] = {
      {"wrong state", [](const std::string& s) { return "GET /?code=c&state=x" + s + " HTTP/1.1\r\n\r\n"; },
       "oauth failed: state mismatch"},
      {"no state", [](const std::string&) { return std::string("GET /?code=c HTTP/1.1\r\n\r\n"); }, "oauth failed: state mismatch"},
      {"error wins over code",
       [](const std::string& s) { return "GET /?code=c&error=access_denied&state=" + s + " HTTP/1.1\r\n\r\n"; },
       "oauth failed: google: access_denied"},
  };
  for (const auto& c : cases) {
    std::string answer;
    std::optional<AppResult<GoogleOAuthResult>> r;
    {
      ScriptedBrowser browser([&](uint16_t port, const std::string& state) { answer = Exchange(port, c.request(state)); });
      r.emplace(GoogleAuthorizeBlocking(browser, "client", Quick()));
    }
    ASSERT_FALSE(r->ok()) << c.what;
    EXPECT_EQ(r->error().Display(), c.error) << c.what;
    EXPECT_TRUE(FailurePage(answer)) << c.what;
  }
}

TEST(GoogleOAuth, ALongRequestLineIsTakenAsRead) {
  ScriptedBrowser browser([](uint16_t port, const std::string& state) {
    Exchange(port, "GET /?state=" + state + "&code=" + std::string(3000, 'a'));
  });
  auto r = GoogleAuthorizeBlocking(browser, "client", Quick());
  ASSERT_TRUE(r.ok()) << r.error().Display();
  EXPECT_EQ(r->code, std::string(2048 - std::string("GET /?state=&code=").size() - 43, 'a'));
}

TEST(GoogleOAuth, NoCallbackTimesOutAndABrowserThatCannotOpenEndsAtOnce) {
  ScriptedBrowser silent([](uint16_t, const std::string&) {});
  GoogleOptions o = Quick();
  o.wait_limit = 1s;
  auto r = GoogleAuthorizeBlocking(silent, "client", o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Display(), "oauth failed: timed out waiting for google callback");

  ScriptedBrowser broken(nullptr, true);
  auto b = GoogleAuthorizeBlocking(broken, "client", Quick());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Display(), "oauth failed: open browser: xdg-open: No such file or directory (os error 2)");
  // The listener went with the sign-in.
  auto p = broken.url.find("127.0.0.1%3A") + 12;
  uint16_t port = static_cast<uint16_t>(std::stoi(broken.url.substr(p)));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
}

TEST(OAuthCommands, ArgumentsAndChecksBeforeAnyBrowser) {
  headless::Harness h;
  struct Case {
    const char* name;
    const char* args;
    const char* json;
    bool ok;
  } cases[] = {
      {"google_oauth_authorize", R"({"clientId":"   "})", R"("oauth failed: google client_id is empty")", false},
      {"google_oauth_authorize", R"({"clientId":""})", R"("oauth failed: google client_id is empty")", false},
      {"google_oauth_authorize", "{}",
       R"("invalid args `clientId` for command `google_oauth_authorize`: command google_oauth_authorize missing required key clientId")",
       false},
      {"apple_oauth_open", R"({"startUrl":"HTTPS://appleid.example/auth"})",
       R"j("oauth failed: apple_oauth_open: not an http(s) url")j", false},
      {"apple_oauth_open", R"j({"startUrl":"javascript:alert(1)"})j", R"j("oauth failed: apple_oauth_open: not an http(s) url")j",
       false},
      {"apple_oauth_open", R"({"startUrl":7})",
       R"("invalid args `startUrl` for command `apple_oauth_open`: invalid type: integer `7`, expected a string")", false},
  };
  for (const auto& c : cases) {
    auto a = h.Call(c.name, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(a.json, c.json) << c.name << " " << c.args;
  }
  EXPECT_TRUE(h.opener->opened.empty());
  // "http://" alone passes the check and goes to the opener, which fails it.
  auto bare = h.Call("apple_oauth_open", R"({"startUrl":"http://"})");
  EXPECT_EQ(bare.json, R"j("oauth failed: open browser: No such file or directory (os error 2)")j");
  ASSERT_EQ(h.opener->opened.size(), 1u);
  EXPECT_EQ(h.opener->opened[0], "http://");
  EXPECT_EQ(h.logs->WithMessage("apple oauth: opening browser to start url").size(), 1u);
}

}  // namespace
}  // namespace tamrix::oauth
