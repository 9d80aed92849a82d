// The control API's server layer: HTTP/1.1 framing, the router with its
// 404/405 answers, the secret, CORS, the JSON conventions and the
// WebSocket handshake and frames.
#include "core/hub/route/render.h"
#include "core/hub/route/router.h"
#include "core/hub/route/testserver.h"
#include "core/hub/route/websocket.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace veltrane::hub::route {
namespace {

using testing::Call;
using testing::Client;
using testing::Response;
using testing::TestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Routes that show what the server hands a handler.
asio::awaitable<void> Echo(Request& req, ResponseWriter& w) {
  bool more = false;
  auto body = co_await req.ReadBody(16, &more);
  std::string text = req.Method + " " + req.Param("name") + "|" + getEscapeParam(req.Param("name")) + "|" +
                     req.Query("q") + "|" + (body ? *body : "ERR:" + body.error().Message()) + (more ? "+" : "");
  co_await SendText(w, 200, text);
}

asio::awaitable<void> Lines(Request& req, ResponseWriter& w) {
  auto sink = co_await RecordSink::Open(req, w);
  if (!sink) co_return;
  for (int i = 0; i < 3; ++i) {
    std::string line = JSONBody("{\"n\":" + std::to_string(i) + "}");
    if (auto awaited = co_await sink->Send(line)) co_return;
  }
}

std::shared_ptr<const RouteTable> TestRoutes() {
  auto t = std::make_shared<RouteTable>();
  t->Add("GET", "/echo/{name}", Echo);
  t->Add("PUT", "/echo/{name}", Echo);
  t->Add("DELETE", "/echo/{name}", Echo);
  t->Add("GET", "/lines", Lines);
  t->Add("PUT", "/lines", Lines);  // for the handshake's method check
  return t;
}

RouterOptions WithRoutes(RouterOptions o = {}) {
  o.Routes = TestRoutes();
  return o;
}

TEST(Router, GreetingVersionAndDefaults) {
  TestServer s({});
  Response hello = Call(s.Port(), "GET", "/");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "{\"hello\":\"kelvan\"}\n");
  EXPECT_EQ(hello.Header("Content-Type"), "application/json");

  Response version = Call(s.Port(), "GET", "/version");
  EXPECT_EQ(version.body, "{\"meta\":true,\"version\":\"v1.1.4\"}\n");

  Response missing = Call(s.Port(), "GET", "/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.Header("Content-Type"), "text/plain; charset=utf-8");

  Response method = Call(s.Port(), "POST", "/version");
  EXPECT_EQ(method.status, 405);
  EXPECT_EQ(method.Headers("Allow"), std::vector<std::string>{"GET"});
  EXPECT_TRUE(method.body.empty());

  // Several methods on one path are all named.
  Response configs = Call(s.Port(), "POST", "/configs");
  auto allow = configs.Headers("Allow");
  EXPECT_EQ(configs.status, 405);
  EXPECT_EQ(allow, (std::vector<std::string>{"GET", "PUT", "PATCH"}));

  // A trailing slash names the same route; debug routes need the debug flag.
  EXPECT_EQ(Call(s.Port(), "GET", "/version/").status, 200);
  EXPECT_EQ(Call(s.Port(), "PUT", "/debug/gc").status, 404);
  RouterOptions debug;
  debug.IsDebug = true;
  TestServer d(debug);
  EXPECT_EQ(Call(d.Port(), "PUT", "/debug/gc").status, 200);
}

TEST(Router, PathParametersAndQueries) {
  TestServer s(WithRoutes());
  struct Case {
    std::string target, body;
  };
  const Case cases[] = {
      {"/echo/plain", "GET plain|plain||"},
      // "/" inside a name travels as %2F and stays one segment.
      {"/echo/a%2Fb", "GET a%2Fb|a/b||"},
      // "+" stays "+" in a path; in a query it is a blank.
      {"/echo/a+b?q=x+y%21", "GET a+b|a+b|x y!|"},
      // A name that does not decode is used as it arrived.
      {"/echo/bad%zz", "GET bad%zz|bad%zz||"},
  };
  for (const auto& c : cases) {
    Response r = Call(s.Port(), "GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  EXPECT_EQ(Call(s.Port(), "GET", "/echo/a/b").status, 404);
}

TEST(Router, RequestBodies) {
  TestServer s(WithRoutes());
  // A body longer than the handler reads is reported as such.
  EXPECT_EQ(Call(s.Port(), "PUT", "/echo/x", {}, "0123456789abcdefXYZ").body, "PUT x|x||0123456789abcdef+");

  // Chunked framing, then a second request on the same connection.
  Client c(s.Port());
  c.Send("PUT /echo/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n");
  c.Send("GET /echo/y HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body, "PUT x|x||abcde");
  EXPECT_EQ(c.Read().body, "GET y|y||");

  // A client that waits for "100 Continue" gets it once the body is read.
  Client e(s.Port());
  e.Send("PUT /echo/z HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_NE(e.Until("HTTP/1.1 100 Continue\r\n\r\n"), std::string::npos);
  e.Take(e.Until("\r\n\r\n"));
  e.Send("body");
  EXPECT_EQ(e.Read().body, "PUT z|z||body");

  // An unread body is skipped and the connection serves on.
  Client k(s.Port());
  k.Send("GET /echo/a HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\n0123456789012345678901234567890123456789");
  k.Send("GET /echo/b HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(k.Read().body, "GET a|a||0123456789012345+");
  EXPECT_EQ(k.Read().body, "GET b|b||");
}

TEST(Router, MalformedRequestsEndTheConnection) {
  TestServer s(WithRoutes());
  const std::string bad[] = {
      "GARBAGE\r\n\r\n",
      "GET /echo/x HTTP/1.1\r\nHost: h\r\nContent-Length: nope\r\n\r\n",
      "GET /echo/x HTTP/1.1\r\n\r\n",  // HTTP/1.1 without a host
      "GET * HTTP/1.1\r\nHost: h\r\n\r\n",
  };
  for (const auto& raw : bad) {
    Client c(s.Port());
    c.Send(raw);
    Response r = c.Read();
    EXPECT_EQ(r.status, 400) << raw;
    EXPECT_TRUE(c.WaitEof()) << raw;
  }
  // A bad chunk inside a body ends the connection too.
  Client c(s.Port());
  c.Send("PUT /echo/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  Response r = c.Read();
  EXPECT_EQ(r.body.rfind("PUT x|x||ERR:", 0), 0u) << r.body;
  EXPECT_TRUE(c.WaitEof());
}

// Clients that keep the server waiting are let go at the deadlines, while
// others are served meanwhile. Short deadlines; the waits are the client's
// 10 s limit.
TEST(Router, SilentAndHalfSentClientsAreClosedAtTheDeadlines) {
  const ConnTimeouts t{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  TestServer s(WithRoutes(), t);
  struct Case {
    std::string name, sent;
    std::string answer;  // the start of the body answered before the close, if any
  };
  const Case cases[] = {
      {"silent", "", ""},
      {"half a request line", "GET /echo/x HT", ""},
      {"half a head", "GET /echo/x HTTP/1.1\r\nHost: h\r\nX-Slow: ", ""},
      {"idle after an answer", "GET /echo/x HTTP/1.1\r\nHost: h\r\n\r\n", "GET x|x||"},
      {"half a body", "PUT /echo/x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", "PUT x|x||ERR:"},
      {"half a chunk", "PUT /echo/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc",
       "PUT x|x||ERR:"},
  };
  std::vector<std::unique_ptr<Client>> waiting;
  for (const auto& c : cases) {
    waiting.push_back(std::make_unique<Client>(s.Port()));
    if (!c.sent.empty()) waiting.back()->Send(c.sent);
  }
  // Served while the others wait.
  Response normal = Call(s.Port(), "GET", "/echo/now");
  EXPECT_EQ(normal.status, 200);
  EXPECT_EQ(normal.body, "GET now|now||");
  for (size_t i = 0; i < std::size(cases); ++i) {
    Client& c = *waiting[i];
    if (!cases[i].answer.empty()) {
      Response r = c.Read();
      EXPECT_EQ(r.body.rfind(cases[i].answer, 0), 0u) << cases[i].name << ": " << r.body;
    }
    EXPECT_TRUE(c.WaitEof()) << cases[i].name;
    EXPECT_EQ(c.Buffer(), "") << cases[i].name;
  }

  // The idle time bounds each part of a body, not the whole: a body that
  // takes longer than it, part by part, is read.
  TestServer patient(WithRoutes(), {std::chrono::seconds(5), std::chrono::milliseconds(1500)});
  Client slow(patient.Port());
  slow.Send("PUT /echo/x HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nab");
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  slow.Send("cd");
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  slow.Send("ef");
  EXPECT_EQ(slow.Read().body, "PUT x|x||abcdef");
}

TEST(Router, StreamsAreChunkedLinesOrHttp10Bodies) {
  TestServer s(WithRoutes());
  Response r = Call(s.Port(), "GET", "/lines");
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n");

  Client old(s.Port());
  old.Send("GET /lines HTTP/1.0\r\n\r\n");
  Response o = old.Read();
  EXPECT_EQ(o.Header("Transfer-Encoding"), "");
  EXPECT_EQ(o.body, "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n");
}

TEST(Auth, BearerSecretAndWebSocketToken) {
  RouterOptions o;
  o.Secret = "s3cret";
  TestServer s(o);
  const std::string ws = "websocket";
  struct Case {
    Headers headers;
    std::string query;
    int status;
  };
  const Case cases[] = {
      {{}, "", 401},
      {{{"Authorization", "Bearer s3cret"}}, "", 200},
      {{{"Authorization", "bearer s3cret"}}, "", 401},
      {{{"Authorization", "Bearer  s3cret"}}, "", 401},
      {{{"Authorization", "Bearer s3cre"}}, "", 401},
      {{{"Authorization", "Bearers3cret"}}, "", 401},
      // A token decides a WebSocket request, whatever the header says.
      {{{"Upgrade", ws}, {"Authorization", "Bearer s3cret"}}, "?token=wrong", 401},
      {{{"Upgrade", ws}}, "?token=s3cret", 200},
      // An empty token, or an Upgrade in other case, leaves it to the header.
      {{{"Upgrade", ws}, {"Authorization", "Bearer s3cret"}}, "?token=", 200},
      {{{"Upgrade", "WebSocket"}, {"Authorization", "Bearer s3cret"}}, "?token=wrong", 200},
      {{{"Upgrade", "WebSocket"}}, "?token=s3cret", 401},
  };
  for (const auto& c : cases) {
    Response r = Call(s.Port(), "GET", "/version" + c.query, c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "" : c.headers.back().second) << c.query;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"message\":\"Unauthorized\"}\n");
    }
  }
  // Unknown paths are not behind the secret.
  EXPECT_EQ(Call(s.Port(), "GET", "/nowhere").status, 404);
}

// One request with the Host given (none when empty).
Response WithHost(uint16_t port, const std::string& method, const std::string& host, const Headers& more = {}) {
  Client c(port);
  std::string req = method + " /version HTTP/1.1\r\n";
  if (!host.empty()) req += "Host: " + host + "\r\n";
  for (const auto& [k, v] : more) req += k + ": " + v + "\r\n";
  c.Send(req + "Connection: close\r\n\r\n");
  return c.Read();
}

// Without a secret only the controller's own names are served: any other
// Host is a page that a rebound name led here.
TEST(Auth, HostCheckWithoutSecret) {
  RouterOptions o;
  o.CheckHost = true;
  o.OwnHost = "Ctl.Lan";
  TestServer s(o);
  const std::pair<std::string, int> cases[] = {
      {"127.0.0.1:" + std::to_string(s.Port()), 200},
      {"127.0.0.1", 200},
      {"127.9.8.7:80", 200},
      {"localhost", 200},
      {"LocalHost:9090", 200},
      {"localhost.", 200},
      {"[::1]:9090", 200},
      {"[::ffff:127.0.0.1]", 200},
      {"ctl.lan:9090", 200},
      {"evil.example", 403},
      {"evil.example:9090", 403},
      {"localhost.evil.example", 403},
      {"127.0.0.1.evil.example", 403},
      {"ctl.lan.evil.example", 403},
      {"10.1.2.3:9090", 403},
      {"[::2]", 403},
  };
  for (const auto& [host, status] : cases) {
    Response r = WithHost(s.Port(), "GET", host);
    EXPECT_EQ(r.status, status) << host;
    if (status == 403) {
      EXPECT_EQ(r.body, "{\"message\":\"Host \\\"" + host +
                            "\\\" is refused without a secret: open the controller by its address, or set a "
                            "secret\"}\n");
    }
  }
  // A preflight from the rebound page is refused too.
  EXPECT_EQ(WithHost(s.Port(), "OPTIONS", "evil.example",
                     {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "PATCH"}})
                .status,
            403);
  // No Host at all is no browser: HTTP/1.0 tools keep working.
  Client c(s.Port());
  c.Send("GET /version HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.Read().status, 200);

  // Unchecked (a secret is set, or a socket), any Host is served.
  TestServer open({});
  EXPECT_EQ(WithHost(open.Port(), "GET", "evil.example").status, 200);
}

TEST(Auth, SafeEqual) {
  EXPECT_TRUE(safeEqual("abc", "abc"));
  EXPECT_FALSE(safeEqual("abc", "abd"));
  EXPECT_FALSE(safeEqual("abc", "abcd"));
  EXPECT_TRUE(safeEqual("", ""));
}

TEST(Cors, PreflightNeedsNoSecretAndAnswersThePolicy) {
  RouterOptions o;
  o.Secret = "s";
  o.cors.AllowOrigins = {"*"};
  o.cors.AllowPrivateNetwork = true;
  TestServer s(o);
  Response pre = Call(s.Port(), "OPTIONS", "/proxies",
                      {{"Origin", "https://dash.example"},
                       {"Access-Control-Request-Method", "put"},
                       {"Access-Control-Request-Headers", "authorization, content-type"},
                       {"Access-Control-Request-Private-Network", "true"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "PUT");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(pre.Header("Access-Control-Max-Age"), "300");

  // A header outside the list fails the preflight quietly.
  Response odd = Call(s.Port(), "OPTIONS", "/proxies",
                      {{"Origin", "https://dash.example"},
                       {"Access-Control-Request-Method", "GET"},
                       {"Access-Control-Request-Headers", "X-Custom"}});
  EXPECT_EQ(odd.status, 200);
  EXPECT_EQ(odd.Header("Access-Control-Allow-Origin"), "");

  // An actual request carries the origin header even when refused.
  Response actual = Call(s.Port(), "GET", "/version", {{"Origin", "https://dash.example"}});
  EXPECT_EQ(actual.status, 401);
  EXPECT_EQ(actual.Header("Access-Control-Allow-Origin"), "*");
}

TEST(Cors, OriginListWithWildcards) {
  RouterOptions o;
  o.cors.AllowOrigins = {"https://A.example", "https://*.dash.example"};
  TestServer s(o);
  struct Case {
    std::string origin, allowed;
  };
  const Case cases[] = {
      {"https://a.example", "https://a.example"},
      {"https://x.dash.example", "https://x.dash.example"},
      {"https://evil.example", ""},
      {"https://dash.example", ""},
  };
  for (const auto& c : cases) {
    Response pre = Call(s.Port(), "OPTIONS", "/", {{"Origin", c.origin}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), c.allowed) << c.origin;
    EXPECT_EQ(pre.Header("Access-Control-Allow-Private-Network"), "");
    Response get = Call(s.Port(), "GET", "/", {{"Origin", c.origin}});
    EXPECT_EQ(get.Header("Access-Control-Allow-Origin"), c.allowed) << c.origin;
  }
}

TEST(Render, JSONBodyEscapesForHTMLAndRepairsUTF8) {
  EXPECT_EQ(JSONBody(R"({"a":"<b>&"})"), "{\"a\":\"\\u003cb\\u003e\\u0026\"}\n");
  EXPECT_EQ(JSONBody("\"x\xff\xfey\""), "\"x\\ufffd\\ufffdy\"\n");
  EXPECT_EQ(JSONBody("\"\xe2\x80\xa8\xc3\xa9\""), "\"\\u2028\xc3\xa9\"\n");
  EXPECT_EQ(ErrorJSON("a \"b\""), R"({"message":"a \"b\""})");
}

TEST(WebSocket, FrameHeaders) {
  struct Case {
    uint64_t length;
    std::vector<uint8_t> header;
  };
  const Case cases[] = {
      {5, {0x81, 5}},
      {125, {0x81, 125}},
      {126, {0x81, 126, 0x00, 0x7e}},
      {200, {0x81, 126, 0x00, 0xc8}},
      {65535, {0x81, 126, 0xff, 0xff}},
      {70000, {0x81, 127, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 14> h{};
    size_t n = wsFrameHeader(1, c.length, h);
    EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.begin() + n), c.header) << c.length;
  }
}

TEST(WebSocket, HandshakeChecks) {
  TestServer s(WithRoutes());
  const Headers good = {{"Upgrade", "websocket"},
                        {"Connection", "keep-alive, Upgrade"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                        {"Sec-WebSocket-Version", "13"}};
  auto with = [&](std::string name, std::string value) {
    Headers h;
    for (const auto& kv : good) {
      if (kv.first != name) h.push_back(kv);
    }
    if (!value.empty()) h.emplace_back(name, value);
    return h;
  };
  struct Case {
    std::string method;
    Headers headers;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"PUT", good, 405, "handshake error: bad HTTP request method"},
      {"GET", with("Connection", "keep-alive"), 400, "handshake error: bad Connection header"},
      {"GET", with("Sec-WebSocket-Key", "short"), 400, "handshake error: bad Sec-WebSocket-Key header"},
      {"GET", with("Sec-WebSocket-Version", "8"), 426, "handshake error: bad Sec-WebSocket-Version header"},
      {"GET", with("Sec-WebSocket-Version", ""), 400, "handshake error: bad Sec-WebSocket-Version header"},
  };
  for (const auto& c : cases) {
    Response r = Call(s.Port(), c.method, "/lines", c.headers);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.body, c.message);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.message.size()));
    EXPECT_EQ(r.Header("Sec-WebSocket-Version"), c.status == 426 ? "13" : "");
  }

  // The accepted handshake, byte for byte, then unmasked text frames.
  Client c(s.Port());
  std::string req = "GET /lines HTTP/1.1\r\nHost: h\r\n";
  for (const auto& [k, v] : good) req += k + ": " + v + "\r\n";
  c.Send(req + "\r\n");
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-Websocket-Accept: "
      "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nUpgrade: websocket\r\n\r\n";
  ASSERT_TRUE(c.Fill(head.size()));
  EXPECT_EQ(c.Take(head.size()), head);
  ASSERT_TRUE(c.Fill(3 * 10));
  EXPECT_EQ(c.Take(10), std::string("\x81\x08{\"n\":0}\n", 10));
  EXPECT_TRUE(c.WaitEof());
}

TEST(WebSocket, HttpOneZeroIsRefused) {
  TestServer s(WithRoutes());
  Client c(s.Port());
  c.Send("GET /lines HTTP/1.0\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  Response r = c.Read();
  EXPECT_EQ(r.status, 505);
  EXPECT_EQ(r.body, "handshake error: bad HTTP protocol version");
}

}  // namespace
}  // namespace veltrane::hub::route
