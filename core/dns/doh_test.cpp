#include "core/dns/doh.h"
#include "core/common/base64/base64.h"

#include "core/dns/fake_client_test.h"
#include "core/testing/async.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace veltrane::dns {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using testfakes::Query;
using testing::RunCo;

struct Reply {
  int status = 200;
  std::vector<uint8_t> body;
};

// A plain HTTP/1.1 server on 127.0.0.1 in its own thread, keeping
// connections alive; it records every request head.
class HttpServer {
 public:
  using Respond = std::function<Reply(const std::string& head)>;
  explicit HttpServer(Respond h) : h_(std::move(h)), acc_(io_) {
    acc_.open(tcp::v4());
    acc_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acc_.listen();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HttpServer() {
    io_.stop();
    thread_.join();
  }
  std::string Base() const { return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port()); }
  std::vector<std::string> Heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }
  std::atomic<int> accepted{0};

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(use_nothrow);
      if (ec) co_return;
      accepted++;
      asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(tcp::socket s) {
    boost::asio::streambuf in;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(s, in, "\r\n\r\n", use_nothrow);
      if (ec) co_return;
      std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(n));
      in.consume(n);
      {
        std::lock_guard lk(mu_);
        heads_.push_back(head);
      }
      Reply r = h_(head);
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: application/dns-message\r\n" +
                        "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
      out.append(r.body.begin(), r.body.end());
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out), use_nothrow);
      if (wec) co_return;
    }
  }

  Respond h_;
  asio::io_context io_;
  tcp::acceptor acc_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// Reads the dns= parameter back into the query.
std::optional<dnsmsg::Msg> QueryOf(const std::string& head) {
  auto at = head.find("?dns=");
  if (at == std::string::npos) return std::nullopt;
  auto end = head.find(' ', at);
  std::string b64 = head.substr(at + 5, end - at - 5);
  static const std::string kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    auto v = kAlpha.find(c);
    if (v == std::string::npos) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  auto m = dnsmsg::Unpack(out);
  if (!m) return std::nullopt;
  return *m;
}

std::string DnsParam(const std::string& head) {
  auto at = head.find("?dns=");
  return head.substr(at, head.find(' ', at) - at);
}

Reply Answer(const std::string& head) {
  auto q = QueryOf(head);
  if (!q) return {400, {}};
  return {200, *dnsmsg::Pack(testfakes::AnswerA(*q, {"192.0.2.1"}))};
}

class DoH : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(DoH, IdZeroOnTheWireCallerIdBack) {
  HttpServer srv(Answer);
  auto c = newDoHClient("http://alice:s3cret@" + srv.Base() + "/dns-query?ignored=1", nullptr, false, {}, nullptr, "");
  EXPECT_EQ(c->Address().find("s3cret"), std::string::npos);
  EXPECT_NE(c->Address().find("alice:xxxxx@"), std::string::npos) << c->Address();

  auto q1 = Query("a.example.", dnsmsg::TypeA);
  q1.Id = 4660;
  auto q2 = Query("a.example.", dnsmsg::TypeA);
  q2.Id = 17;
  auto r1 = RunCo(io, c->ExchangeContext(nullptr, q1));
  auto r2 = RunCo(io, c->ExchangeContext(nullptr, q2));
  ASSERT_TRUE(r1) << r1.error().Message();
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(r1->Id, 4660);
  EXPECT_EQ(r2->Id, 17);
  EXPECT_EQ(q1.Id, 4660) << "the caller's query keeps its id";

  auto heads = srv.Heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(QueryOf(heads[0])->Id, 0);
  EXPECT_EQ(DnsParam(heads[0]), DnsParam(heads[1])) << "the same question gives the same URL";
  EXPECT_EQ(heads[0].rfind("GET /dns-query?dns=", 0), 0u) << heads[0];
  EXPECT_EQ(heads[0].find("ignored"), std::string::npos);
  EXPECT_EQ(heads[0].find("=="), std::string::npos) << "no padding";
  EXPECT_NE(heads[0].find("accept: application/dns-message"), std::string::npos);
  EXPECT_EQ(heads[0].find("ser-agent"), std::string::npos) << "no User-Agent at all";
  // The password still goes to the server.
  EXPECT_NE(heads[0].find("authorization: Basic " + base64::Encode("alice:s3cret")),
            std::string::npos);
  EXPECT_EQ(srv.accepted.load(), 1) << "one kept connection";
}

TEST_F(DoH, StatusErrorsThrowTheClientAway) {
  std::atomic<int> status{503};
  HttpServer srv([&](const std::string& head) {
    Reply r = Answer(head);
    r.status = status.load();
    return r;
  });
  std::string url = "http://bob:hunter2@" + srv.Base() + "/dns-query";
  auto c = newDoHClient(url, nullptr, false, {}, nullptr, "");
  auto r = RunCo(io, c->ExchangeContext(nullptr, Query("a.example.", dnsmsg::TypeA)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "expected status 200, got 503 from http://bob:xxxxx@" + srv.Base() + "/dns-query (resErr:<nil>)");
  auto before = c->currentTransport();
  ASSERT_NE(before, nullptr) << "a new client is ready after the failure";
  status = 200;
  auto ok = RunCo(io, c->ExchangeContext(nullptr, Query("a.example.", dnsmsg::TypeA)));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(c->currentTransport(), before);
  c->ResetConnection();
  EXPECT_EQ(c->currentTransport(), nullptr);
}

TEST_F(DoH, BodiesAreBoundedAndShownEscaped) {
  std::atomic<int> mode{0};
  HttpServer srv([&](const std::string& head) {
    if (mode.load() == 0) return Reply{200, std::vector<uint8_t>(70000, 'x')};
    std::string junk = "<html>\x01 secret-free junk</html>";
    return Reply{200, std::vector<uint8_t>(junk.begin(), junk.end())};
  });
  auto c = newDoHClient("http://u:pw@" + srv.Base() + "/q", nullptr, false, {}, nullptr, "");
  auto big = RunCo(io, c->ExchangeContext(nullptr, Query("a.example.", dnsmsg::TypeA)));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(http::ErrBodyTooLarge)) << big.error().Message();
  EXPECT_EQ(big.error().Message().rfind("reading http://u:xxxxx@", 0), 0u) << big.error().Message();

  mode = 1;
  auto junk = RunCo(io, c->ExchangeContext(nullptr, Query("a.example.", dnsmsg::TypeA)));
  ASSERT_FALSE(junk);
  const std::string& text = junk.error().Message();
  EXPECT_NE(text.find("unpacking response from http://u:xxxxx@"), std::string::npos) << text;
  EXPECT_NE(text.find("\\x01"), std::string::npos) << "control bytes are escaped: " << text;
  EXPECT_EQ(text.find("pw@"), std::string::npos);
}

TEST_F(DoH, VersionsAndHTTP3OnlyWithAnUnresolvableHost) {
  EXPECT_EQ(newDoHClient("https://dns.example/q", nullptr, false, {}, nullptr, "")->httpVersions(),
            (std::vector<std::string>{"http/1.1", "h2"}));
  EXPECT_EQ(newDoHClient("https://dns.example/q", nullptr, true, {}, nullptr, "")->httpVersions(),
            (std::vector<std::string>{"http/1.1", "h2", "h3"}));
  auto h3 = newDoHClient("https://dns.example/q", nullptr, true, {{"h3", "true"}}, nullptr, "");
  EXPECT_EQ(h3->httpVersions(), std::vector<std::string>{"h3"});
  auto r = RunCo(io, h3->ExchangeContext(nullptr, Query("a.example.", dnsmsg::TypeA)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to init http client: [https://dns.example/q] initializing http transport: HTTP1/1 and HTTP2 are "
            "not supported by this upstream");
}

}  // namespace
}  // namespace veltrane::dns
