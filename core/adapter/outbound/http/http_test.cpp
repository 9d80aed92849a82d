#include "core/adapter/outbound/http/http.h"
#include "core/adapter/outbound/test_util.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::http {
namespace {

using constant::Metadata;
using testutil::Dest;
namespace vt = veltrane::testing;

// The CONNECT exchange against scripted proxy answers.
struct HttpFixture {
  asio::io_context io;
  std::shared_ptr<HTTPOutbound> Make(HTTPOutboundOption o) {
    o.Name = "h";
    if (o.Server.empty()) o.Server = "proxy.example";
    if (o.Port == 0) o.Port = 3128;
    auto h = NewHTTPOutbound(std::move(o));
    EXPECT_TRUE(h);
    return *h;
  }
  // The request written and the result of the exchange.
  std::pair<std::string, Result<net::ConnPtr>> Exchange(const std::shared_ptr<HTTPOutbound>& h, std::string answer,
                                                        std::string_view dest = "target.example:443") {
    auto c = vt::ScriptedConn::Make(io.get_executor(), std::move(answer));
    auto r = vt::RunCo(io, h->StreamConnContext(Context::Background(), c, Dest(dest)));
    return {c->Written(), std::move(r)};
  }
};

TEST(HTTPOutbound, AddressAndRequest) {
  HttpFixture f;
  HTTPOutboundOption o;
  o.Server = "::1";
  o.Port = 8080;
  auto h = f.Make(o);
  EXPECT_EQ(h->Addr(), "[::1]:8080");
  EXPECT_FALSE(h->SupportUDP());
  auto [req, r] = f.Exchange(h, "HTTP/1.1 200 Connection established\r\n\r\n", "[2001:db8::1]:443");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(req.starts_with("CONNECT [2001:db8::1]:443 HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\nHost: [2001:db8::1]:443\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nProxy-Connection: Keep-Alive\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nUser-Agent: "), std::string::npos) << req;
  EXPECT_TRUE(req.ends_with("\r\n\r\n"));
  EXPECT_EQ(req.find("Proxy-Authorization"), std::string::npos);

  asio::io_context io;
  auto udp = vt::RunCo(io, h->ListenPacketContext(Context::Background(), Dest("1.1.1.1:53")));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Message(), "no support");
}

TEST(HTTPOutbound, HeadersAndCredentials) {
  HttpFixture f;
  const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
  struct Case {
    std::string user, pass;
    std::map<std::string, std::string> headers;
    std::vector<std::string> present, absent;
  };
  std::vector<Case> cases{
      {"u", "", {}, {}, {"Proxy-Authorization"}},
      {"", "p", {}, {}, {"Proxy-Authorization"}},
      {"u", "p", {}, {"\r\nProxy-Authorization: Basic dTpw\r\n"}, {}},
      {"", "", {{"Proxy-Authorization", "Bearer t"}}, {"\r\nProxy-Authorization: Bearer t\r\n"}, {}},
      {"u", "p", {{"Proxy-Authorization", "Bearer t"}}, {"Proxy-Authorization: Basic dTpw\r\n"}, {"Bearer"}},
      {"", "", {{"Host", "other.example"}}, {"\r\nHost: other.example\r\n"}, {"Host: target.example"}},
      {"", "", {{"host", "other.example"}}, {"\r\nHost: target.example:443\r\n", "\r\nhost: other.example\r\n"}, {}},
  };
  for (const Case& c : cases) {
    HTTPOutboundOption o;
    o.UserName = c.user;
    o.Password = c.pass;
    o.Headers = c.headers;
    auto [req, r] = f.Exchange(f.Make(o), ok);
    ASSERT_TRUE(r) << r.error().Message();
    for (const auto& s : c.present) EXPECT_NE(req.find(s), std::string::npos) << s << " in\n" << req;
    for (const auto& s : c.absent) EXPECT_EQ(req.find(s), std::string::npos) << s << " in\n" << req;
  }
}

TEST(HTTPOutbound, StatusCodes) {
  HttpFixture f;
  auto h = f.Make({});
  struct Case {
    std::string answer;
    std::string err;  // empty: success
  };
  for (const Case& c : std::vector<Case>{
           {"HTTP/1.1 200 Whatever\r\n\r\n", ""},
           {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth"},
           {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
           {"HTTP/1.1 201 Created\r\n\r\n", "can not connect remote err code: 201"},
           {"HTTP/1.1 204 No Content\r\n\r\n", "can not connect remote err code: 204"},
           {"HTTP/1.1 301 Moved Permanently\r\n\r\n", "can not connect remote err code: 301"},
           {"HTTP/1.1 403 Forbidden\r\n\r\n", "can not connect remote err code: 403"},
           {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "502 Bad Gateway"},
       }) {
    auto [req, r] = f.Exchange(h, c.answer);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.answer << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(HTTPOutbound, BytesBehindTheAnswerAreKept) {
  HttpFixture f;
  auto [req, r] = f.Exchange(f.Make({}), "HTTP/1.1 200 OK\r\n\r\nSSH-2.0-early bytes\r\n");
  ASSERT_TRUE(r) << r.error().Message();
  std::string got;
  asio::io_context io;
  auto read = [](net::ConnPtr c, std::string& out) -> asio::awaitable<void> {
    std::array<uint8_t, 64> b{};
    for (;;) {
      auto n = co_await c->Read(b);
      if (n.ec) break;
      out.append(reinterpret_cast<char*>(b.data()), n.n);
    }
  };
  vt::RunCo(f.io, read(*r, got));
  EXPECT_EQ(got, "SSH-2.0-early bytes\r\n");
}

}  // namespace
}  // namespace veltrane::adapter::outbound::http
