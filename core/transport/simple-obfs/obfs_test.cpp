#include "core/transport/simple-obfs/obfs.h"

#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

#include <mutex>

namespace veltrane::transport::simpleobfs {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

class RecordingConn : public ScriptedConn {
 public:
  using ScriptedConn::ScriptedConn;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    {
      std::lock_guard lk(mu_);
      writes_.emplace_back(b.begin(), b.end());
    }
    co_return co_await ScriptedConn::Write(b);
  }
  std::vector<std::string> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i);
  return b;
}
std::string Str(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }
unsigned U16(const std::string& s, size_t at) { return unsigned(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]); }

// Reads n bytes with reads of at most bufSize, recording each count.
asio::awaitable<std::pair<std::string, std::vector<size_t>>> ReadN(net::Conn& c, size_t n, size_t bufSize) {
  std::string out;
  std::vector<size_t> counts;
  std::vector<uint8_t> b(bufSize);
  while (out.size() < n) {
    auto r = co_await c.Read(b);
    if (r.ec) break;
    counts.push_back(r.n);
    out.append(reinterpret_cast<char*>(b.data()), r.n);
  }
  co_return std::pair{out, counts};
}

class ObfsTest : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(ObfsTest, ClientHelloSizes) {
  auto hello = MakeClientHello(Bytes(100), "example.com", 1);
  EXPECT_EQ(hello.size(), 328u);
  std::string h = Str(hello);
  EXPECT_EQ(U16(h, 3), 323u);
  EXPECT_EQ(U16(h, 7), 319u);
  EXPECT_EQ(U16(h, 140), 100u);
  EXPECT_EQ(h.substr(142, 100), Str(Bytes(100)));
  auto empty = Str(MakeClientHello(Bytes(3), "", 1));
  EXPECT_EQ(empty.substr(145, 9), std::string("\x00\x00\x00\x05\x00\x03\x00\x00\x00", 9));
  EXPECT_EQ(MakeServerHello(Bytes(50), 1).size(), 157u);
}

TEST_F(ObfsTest, TLSClientWritesHelloThenRecords) {
  auto sink = std::make_shared<RecordingConn>(io.get_executor(), "");
  auto c = NewTLSObfs(sink, "example.com");
  EXPECT_EQ(RunCo(io, c->Write({})).n, 0u);
  EXPECT_TRUE(sink->Writes().empty());  // an empty write keeps the hello for later
  EXPECT_EQ(RunCo(io, c->Write(Bytes(20000))).n, 20000u);
  auto w = sink->Writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].size(), 16384u + 11 + 217);
  EXPECT_EQ(w[1].size(), 5u + 3616);
  EXPECT_EQ(w[1].substr(0, 5), std::string("\x17\x03\x03\x0e\x20", 5));
}

// The client takes the server's answer and records of any type and
// length, whatever the reads' sizes.
TEST_F(ObfsTest, TLSClientReadsAnswerAndRecords) {
  std::string wire = Str(MakeServerHello(Bytes(50), 1));
  wire += std::string("\x17\x03\x03\x00\x1e", 5) + Str(Bytes(30, 100));
  wire += std::string("\x17\x03\x03\x00\x00", 5);  // an empty record
  wire += std::string("\x15\x03\x03\x00\x02", 5) + "al";  // an alert's bytes pass like data
  auto c = NewTLSObfs(ScriptedConn::Make(io.get_executor(), wire), "x");
  auto [first, counts1] = RunCo(io, ReadN(*c, 50, 64));
  EXPECT_EQ(first, Str(Bytes(50)));
  EXPECT_EQ(counts1, std::vector<size_t>{50});
  auto [rec, counts2] = RunCo(io, ReadN(*c, 32, 10));
  EXPECT_EQ(rec, Str(Bytes(30, 100)) + "al");
  for (size_t n : counts2) EXPECT_LE(n, 10u);
}

// The server skips a ClientHello with a server name of any length, also
// one longer than the templates make, and reads on record by record.
TEST_F(ObfsTest, TLSServerSkipsHelloOfAnyNameLength) {
  for (size_t nameLen : {0, 11, 255, 300, 1000}) {
    SCOPED_TRACE(nameLen);
    std::string wire = Str(MakeClientHello(Bytes(40), std::string(nameLen, 'n'), 1));
    wire += std::string("\x17\x03\x03\x00\x05", 5) + "hello";
    ScriptedConn::Options opt;
    opt.chunks = {7, 1, 200, 3};
    auto s = NewTLSObfsServer(ScriptedConn::Make(io.get_executor(), wire, opt));
    auto [got, counts] = RunCo(io, ReadN(*s, 45, 16));
    EXPECT_EQ(got, Str(Bytes(40)) + "hello");
  }
}

TEST_F(ObfsTest, HTTPClientRequestHead) {
  struct Case {
    std::string port;
    size_t len;
    std::string host, contentLength;
  };
  for (const auto& tc : {Case{"80", 5, "Host: h.example\r\n", "Content-Length: 5\r\n"},
                         Case{"8388", 0, "Host: h.example:8388\r\n", ""}}) {
    SCOPED_TRACE(tc.port);
    auto sink = std::make_shared<RecordingConn>(io.get_executor(), "");
    auto c = NewHTTPObfs(sink, "h.example", tc.port);
    EXPECT_EQ(RunCo(io, c->Write(Bytes(tc.len, 'a'))).n, tc.len);
    auto w = sink->Writes();
    ASSERT_EQ(w.size(), 1u);
    const std::string& req = w[0];
    size_t ua = req.find("User-Agent: curl/7.");
    ASSERT_NE(ua, std::string::npos);
    std::string start = "GET / HTTP/1.1\r\n" + tc.host;
    EXPECT_EQ(req.substr(0, start.size()), start);
    size_t after = req.find("\r\n", ua) + 2;
    std::string rest = req.substr(after);
    std::string want = tc.contentLength + "Connection: Upgrade\r\nSec-Websocket-Key: ";
    EXPECT_EQ(rest.substr(0, want.size()), want);
    size_t key = after + want.size();
    EXPECT_EQ(req.substr(key + 24, 2), "\r\n");  // 16 bytes of base64
    EXPECT_EQ(req.substr(key + 26), "Upgrade: websocket\r\n\r\n" + Str(Bytes(tc.len, 'a')));
    RunCo(io, c->Write(Bytes(3)));
    EXPECT_EQ(sink->Writes().back(), Str(Bytes(3)));
  }
  auto bad = NewHTTPObfs(std::make_shared<RecordingConn>(io.get_executor(), ""), "bad host", "80");
  EXPECT_TRUE(RunCo(io, bad->Write(Bytes(2))).ec);
}

TEST_F(ObfsTest, HTTPClientStripsAHeadOfAnyStatusSplitOverReads) {
  struct Case {
    const char* name;
    std::string head;
    std::vector<size_t> chunks;
  };
  const std::vector<Case> cases = {
      {"101 with payload in the same read", "HTTP/1.1 101 Switching Protocols\r\nX: y\r\n\r\n", {}},
      {"404 is taken as well", "HTTP/1.1 404 Not Found\r\n\r\n", {}},
      {"head split inside the blank line", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", {20, 2, 1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedConn::Options opt;
    opt.chunks = tc.chunks;
    auto c = NewHTTPObfs(ScriptedConn::Make(io.get_executor(), tc.head + "0123456789", opt), "h", "80");
    auto [got, counts] = RunCo(io, ReadN(*c, 10, 4));
    EXPECT_EQ(got, "0123456789");
    if (tc.chunks.empty()) {
      EXPECT_EQ(counts, (std::vector<size_t>{4, 4, 2}));
    }
  }
  auto noHead = NewHTTPObfs(ScriptedConn::Make(io.get_executor(), "HTTP/1.1 200 OK\r\n"), "h", "80");
  std::vector<uint8_t> b(10);
  EXPECT_EQ(RunCo(io, noHead->Read(b)).ec, make_error_code(NetErrc::eof));
}

TEST_F(ObfsTest, HTTPServerRequests) {
  struct Case {
    const char* name;
    std::string request;
    std::error_code want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"POST", "POST / HTTP/1.1\r\nConnection: Upgrade\r\n\r\n", make_error_code(NetErrc::eof)},
      {"lower-case upgrade", "GET / HTTP/1.1\r\nConnection: upgrade\r\n\r\n", make_error_code(NetErrc::eof)},
      {"garbage", "hello\r\n\r\n", {}},
      {"body over 1 MiB", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 1048577\r\n\r\n", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = NewHTTPObfsServer(ScriptedConn::Make(io.get_executor(), tc.request));
    std::vector<uint8_t> b(100);
    auto r = RunCo(io, s->Read(b));
    EXPECT_TRUE(r.ec);
    if (tc.want) {
      EXPECT_EQ(r.ec, tc.want);
    }
  }
  // A 1000-byte body comes out in ten reads, then what followed the request.
  std::string req = "GET / HTTP/1.1\r\nHost: h\r\nconnection: Upgrade\r\nContent-Length: 1000\r\n\r\n" +
                    Str(Bytes(1000)) + "tail";
  auto s = NewHTTPObfsServer(ScriptedConn::Make(io.get_executor(), req));
  auto [got, counts] = RunCo(io, ReadN(*s, 1004, 100));
  EXPECT_EQ(got, Str(Bytes(1000)) + "tail");
  EXPECT_EQ(counts.size(), 11u);
}

TEST_F(ObfsTest, HTTPServerAnswersBeforeItsFirstWrite) {
  auto sink = std::make_shared<RecordingConn>(io.get_executor(), "");
  auto s = NewHTTPObfsServer(sink);
  RunCo(io, s->Write({}));
  auto w = sink->Writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].substr(0, 50), "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.");
  EXPECT_NE(w[0].find("\r\nSec-WebSocket-Accept: "), std::string::npos);
  RunCo(io, s->Write(Bytes(3)));
  EXPECT_EQ(sink->Writes().size(), 2u);
  // One process, one Server version.
  auto sink2 = std::make_shared<RecordingConn>(io.get_executor(), "");
  RunCo(io, NewHTTPObfsServer(sink2)->Write(Bytes(1)));
  auto server = [](const std::string& h) { return h.substr(h.find("Server:"), h.find("\r\nDate") - h.find("Server:")); };
  EXPECT_EQ(server(sink2->Writes()[0]), server(w[0]));
}

// Both modes end to end over a socket, with reads timing out in between:
// nothing of a head, skip or length is lost.
TEST_F(ObfsTest, BothModesRoundTripAcrossTimeouts) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "http");
    auto pair = veltrane::testing::MakeTcpPair(io);
    auto rawClient = pair.client;
    // A slow writer: the client side's raw bytes go out in small pieces.
    class Trickle : public net::WrapperConn {
     public:
      using net::WrapperConn::WrapperConn;
      asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
        size_t done = 0;
        while (done < b.size()) {
          size_t n = std::min<size_t>(7, b.size() - done);
          auto r = co_await conn_->Write(b.subspan(done, n));
          if (r.ec) co_return net::IoResult{done, r.ec};
          done += n;
          asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        co_return net::IoResult{done, {}};
      }
    };
    net::ConnPtr slow = std::make_shared<Trickle>(pair.client);
    auto c = tls ? NewTLSObfs(slow, "srv.example") : NewHTTPObfs(slow, "srv.example", "443");
    auto s = tls ? NewTLSObfsServer(pair.server) : NewHTTPObfsServer(pair.server);
    auto msg = Bytes(300, 9);
    const std::vector<uint8_t> ok = {'o', 'k'};
    std::string got;
    RunCo(io, [&]() -> asio::awaitable<void> {
      asio::co_spawn(co_await asio::this_coro::executor, c->Write(msg), asio::detached);
      std::vector<uint8_t> b(64);
      for (int i = 0; i < 2000 && got.size() < msg.size(); i++) {
        s->SetReadDeadline(net::Clock::now() + 2ms);
        auto r = co_await s->Read(b);
        if (r.ec && !IsTimeoutCode(r.ec)) break;
        got.append(reinterpret_cast<char*>(b.data()), r.n);
      }
      s->SetReadDeadline({});
      co_await s->Write(ok);
      std::vector<uint8_t> back(2);
      EXPECT_FALSE(co_await net::ReadFull(*c, back));
      EXPECT_EQ(back, ok);
    }());
    EXPECT_EQ(got, Str(msg));
  }
}

}  // namespace
}  // namespace veltrane::transport::simpleobfs
