#include "core/transport/sudoku/obfs/httpmask/server.h"

#include "core/common/base64/base64.h"
#include "core/common/net/tcp.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/sudoku/obfs/httpmask/wsconn.h"
#include "core/transport/sudoku/obfs/sudoku/vectors_test.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace veltrane::sudoku::httpmask {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string Str(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(SudokuTunnelServer, ResponsesMatchTheFixture) {
  EXPECT_EQ(kStreamResponseHeader.size(), 177u);
  EXPECT_EQ(kPullResponseHeader.size(), 207u);
  EXPECT_EQ(std::string(kStreamResponseHeader), Str(testvec::Vec("tunnel.header.stream")));
  EXPECT_EQ(std::string(kPullResponseHeader), Str(testvec::Vec("tunnel.header.pull")));
  EXPECT_EQ(TokenHTTPResponse("abc", {}), Str(testvec::Vec("tunnel.response.token")));
  std::vector<uint8_t> ed{0xfb, 0xff, 0x01};
  EXPECT_EQ(TokenHTTPResponse("abc", ed), Str(testvec::Vec("tunnel.response.token.ed")));
  EXPECT_EQ(SimpleHTTPResponse(404, "not found"), Str(testvec::Vec("tunnel.response.404")));
  EXPECT_EQ(SimpleHTTPResponse(413, "too large"), Str(testvec::Vec("tunnel.response.413")));
  EXPECT_EQ(SimpleHTTPResponse(200, ""), Str(testvec::Vec("tunnel.response.200")));
  // The body of a token reply for a three-letter token.
  std::string r = TokenHTTPResponse("abc", {});
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "token=abc\ncap=upload-seq");
}

TEST(SudokuTunnelServer, QueryValues) {
  EXPECT_EQ(*ParseUploadSequence("/api/v1/upload?seq=7&token=x"), 7u);
  EXPECT_EQ(*ParseUploadSequence("/api/v1/upload?seq=%207%20"), 7u);
  for (std::string_view t : {"/api/v1/upload?seq=0", "/api/v1/upload?seq=-1", "/api/v1/upload?seq=x",
                             "/api/v1/upload?seq=18446744073709551616", "/api/v1/upload", "/api/v1/upload?seq="}) {
    EXPECT_FALSE(ParseUploadSequence(t).ok()) << t;
  }
  EXPECT_TRUE(ParseEarlyDataQuery("/session")->empty());
  EXPECT_EQ(*ParseEarlyDataQuery("/session?ed=AQID"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(ParseEarlyDataQuery("/session?ed=AQID%3D").ok());
  EXPECT_FALSE(ParseEarlyDataQuery("/session?ed=*").ok());
}

asio::awaitable<HeaderReadResult> ReadHeaderOf(std::string text) {
  auto c = testing::ScriptedConn::Make(co_await asio::this_coro::executor, std::move(text));
  net::BufReader br(c, 4096);
  co_return co_await ReadHTTPHeader(br);
}

TEST(SudokuTunnelServer, HeaderReader) {
  asio::io_context io;
  auto ok = testing::RunCo(io, ReadHeaderOf("GET /x HTTP/1.1\r\nA: 1\r\na: 2\r\nB:  two words \r\nnocolon\r\n\r\nrest"));
  ASSERT_TRUE(ok.header) << ok.err.Message();
  EXPECT_EQ(ok.header->method, "GET");
  EXPECT_EQ(ok.header->target, "/x");
  EXPECT_EQ(ok.header->proto, "HTTP/1.1");
  EXPECT_EQ(ok.header->headers.at("a"), "1");
  EXPECT_EQ(ok.header->headers.at("b"), "two words");
  EXPECT_EQ(Str(ok.readAhead), "rest");

  auto bad = testing::RunCo(io, ReadHeaderOf("GET /x\r\n\r\n"));
  EXPECT_FALSE(bad.header);
  EXPECT_EQ(bad.err.Message(), "invalid request line");

  // Exactly 32768 bytes of header pass; one more does not, and the bytes
  // consumed still hold the crossing line.
  std::string start = "GET / HTTP/1.1\r\n";
  auto build = [&start](size_t total) {
    std::string h = start;
    while (h.size() + 4000 + 2 < total) h += "X: " + std::string(3995, 'a') + "\r\n";
    size_t pad = total - h.size() - 2 - 2;
    h += "Y:" + std::string(pad - 2, 'b') + "\r\n";
    h += "\r\n";
    return h;
  };
  std::string exact = build(32768);
  ASSERT_EQ(exact.size(), 32768u);
  auto e = testing::RunCo(io, ReadHeaderOf(exact));
  EXPECT_TRUE(e.header) << e.err.Message();
  std::string over = build(32769);
  auto o = testing::RunCo(io, ReadHeaderOf(over));
  EXPECT_FALSE(o.header);
  EXPECT_EQ(o.err.Message(), "http header too large");
  EXPECT_EQ(o.consumed.size(), 32769u);

  auto longLine = testing::RunCo(io, ReadHeaderOf("GET / HTTP/1.1\r\nX: " + std::string(5000, 'c') + "\r\n\r\n"));
  EXPECT_FALSE(longLine.header);
  EXPECT_TRUE(longLine.err.Is(NetErrc::buffer_full));
}

asio::awaitable<std::pair<std::string, Error>> ReadBody(std::string headerValue, bool chunked, std::string wire) {
  auto c = testing::ScriptedConn::Make(co_await asio::this_coro::executor, std::move(wire));
  std::unordered_map<std::string, std::string> h;
  if (chunked) {
    h["transfer-encoding"] = headerValue;
  } else if (!headerValue.empty()) {
    h["content-length"] = headerValue;
  }
  auto b = RequestBody::New(c, {}, h);
  if (!b) co_return std::pair<std::string, Error>{"", b.error()};
  auto r = co_await ReadBodyLimited(**b, 1 << 20);
  if (!r) co_return std::pair<std::string, Error>{"", r.error()};
  co_return std::pair<std::string, Error>{Str(*r), Error()};
}

TEST(SudokuTunnelServer, RequestBodies) {
  asio::io_context io;
  auto ch = testing::RunCo(io, ReadBody("Chunked", true, "4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\nT: v\r\n\r\nafter"));
  EXPECT_FALSE(ch.second) << ch.second.Message();
  EXPECT_EQ(ch.first, "Wikipedia");
  auto len = testing::RunCo(io, ReadBody(" 5 ", false, "hello world"));
  EXPECT_EQ(len.first, "hello");
  auto toEnd = testing::RunCo(io, ReadBody("", false, "all of it"));
  EXPECT_EQ(toEnd.first, "all of it");
  for (std::string v : {"-1", "x", "1e3", "99999999999999999999"}) {
    auto b = testing::RunCo(io, ReadBody(v, false, ""));
    EXPECT_EQ(b.second.Message(), "invalid content-length") << v;
  }
  auto shortBody = testing::RunCo(io, ReadBody("10", false, "abc"));
  EXPECT_TRUE(shortBody.second);
  auto badChunk = testing::RunCo(io, ReadBody("chunked", true, "zz\r\nabc\r\n0\r\n\r\n"));
  EXPECT_TRUE(badChunk.second);
  auto cut = testing::RunCo(io, ReadBody("chunked", true, "5\r\nab"));
  EXPECT_TRUE(cut.second);
}

// A tunnel server on loopback. Tunnel connections echo what they read and
// end their sending side at the end of what they read; pass-throughs are
// recorded.
class Fixture {
 public:
  struct Passed {
    std::string bytes;
    bool rejected = false;
  };

  explicit Fixture(TunnelServerOptions o) : srv_(TunnelServer::New(std::move(o))), st_(std::make_shared<State>()) {
    auto lis = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    EXPECT_TRUE(lis);
    lis_ = *lis;
    asio::co_spawn(io, accept(lis_, srv_, st_), asio::detached);
  }
  ~Fixture() { lis_->Close(); }

  // Sends the request and returns everything up to the server's close.
  std::string Exchange(std::string req, std::chrono::milliseconds pauseAfter = 0ms) {
    return testing::RunCo(io, exchange(port(), std::move(req), pauseAfter));
  }
  std::string Authorize(std::string_view mode) {
    std::string r = Exchange("GET /session HTTP/1.1\r\nHost: h\r\nX-Sudoku-Tunnel: " + std::string(mode) + "\r\n\r\n");
    std::smatch m;
    std::regex re("token=([A-Za-z0-9_-]+)\ncap=upload-seq$");
    if (!std::regex_search(r, m, re)) return "";
    return m[1].str();
  }
  std::vector<Passed> PassedConns() {
    std::lock_guard lk(st_->mu);
    return st_->passed;
  }
  int Handled() const { return st_->handled; }
  int Tunnels() const { return st_->tunnels; }
  TunnelServer& Server() { return *srv_; }
  uint16_t port() const { return lis_->Addr().Port(); }

  asio::io_context io;

 private:
  struct State {
    std::mutex mu;
    std::vector<Passed> passed;
    std::atomic<int> handled{0}, tunnels{0};
  };

  static asio::awaitable<void> accept(std::shared_ptr<net::TcpListener> lis, std::shared_ptr<TunnelServer> srv,
                                      std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await lis->Accept();
      if (!c) co_return;
      asio::co_spawn((*c)->GetExecutor(), serve(*c, srv, st), asio::detached);
    }
  }

  static asio::awaitable<void> serve(net::ConnPtr c, std::shared_ptr<TunnelServer> srv, std::shared_ptr<State> st) {
    auto r = co_await srv->HandleConn(c);
    if (r.outcome == IntakeOutcome::kHandled) {
      ++st->handled;
      co_return;
    }
    if (r.outcome == IntakeOutcome::kPassThrough) {
      auto pb = std::dynamic_pointer_cast<TunnelPreBufferedConn>(r.conn);
      Passed p;
      if (pb) {
        auto rec = pb->GetBufferedAndRecorded();
        if (rec) p.bytes = Str(*rec);
        p.rejected = pb->IsHTTPMaskRejected();
      }
      {
        std::lock_guard lk(st->mu);
        st->passed.push_back(p);
      }
      r.conn->Close();
      co_return;
    }
    ++st->tunnels;
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto rr = co_await r.conn->Read(b);
      if (rr.n > 0) {
        auto w = co_await r.conn->Write(std::span<const uint8_t>(b.data(), rr.n));
        if (w.ec) break;
      }
      if (rr.ec) break;
    }
    if (r.conn->CanCloseWrite()) r.conn->CloseWrite();
  }

  static asio::awaitable<std::string> exchange(uint16_t port, std::string req, std::chrono::milliseconds pause) {
    auto ex = co_await asio::this_coro::executor;
  netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  auto c = co_await net::DialTCP(ex, to);
    if (!c) co_return std::string("dial failed");
    auto conn = *c;
    auto w = co_await conn->Write(Bytes(req));
    if (w.ec) co_return std::string("write failed");
    if (pause > 0ms) co_await testing::SleepFor(pause);
    conn->SetReadDeadline(net::Clock::now() + 20s);
    std::string out;
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto r = co_await conn->Read(b);
      out.append(reinterpret_cast<const char*>(b.data()), r.n);
      if (r.ec) break;
    }
    conn->Close();
    co_return out;
  }

  std::shared_ptr<TunnelServer> srv_;
  std::shared_ptr<State> st_;
  std::shared_ptr<net::TcpListener> lis_;
};

TunnelServerOptions Opts(std::string mode, bool fallback = false) {
  TunnelServerOptions o;
  o.mode = std::move(mode);
  o.passThroughOnReject = fallback;
  o.pullReadTimeout = 300ms;
  return o;
}

std::string Upload(const std::string& token, uint64_t seq, std::string_view body, std::string_view mode = "stream") {
  return fmt::format("POST /api/v1/upload?token={}&seq={} HTTP/1.1\r\nHost: h\r\nX-Sudoku-Tunnel: {}\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     token, seq, mode, body.size(), body);
}
std::string Pull(const std::string& token, std::string_view mode = "stream") {
  return fmt::format("GET /stream?token={} HTTP/1.1\r\nHost: h\r\nX-Sudoku-Tunnel: {}\r\n\r\n", token, mode);
}
std::string Body(const std::string& resp) {
  auto p = resp.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : resp.substr(p + 4);
}

TEST(SudokuTunnelServer, StreamSessionUploadsInOrderAndPullsOnce) {
  Fixture f(Opts("stream"));
  std::string token = f.Authorize("stream");
  ASSERT_EQ(token.size(), 22u);
  EXPECT_EQ(f.Server().Sessions(), 1u);

  std::string gap = f.Exchange(Upload(token, 2, "late"));
  EXPECT_TRUE(gap.starts_with("HTTP/1.1 409 Conflict\r\n")) << gap;
  EXPECT_EQ(Body(gap), "sequence gap");
  std::string first = f.Exchange(Upload(token, 1, "hello"));
  EXPECT_EQ(Body(first), "OK");
  std::string again = f.Exchange(Upload(token, 1, "hello"));
  EXPECT_TRUE(again.starts_with("HTTP/1.1 200 OK\r\n"));
  std::string pull = f.Exchange(Pull(token));
  EXPECT_EQ(pull, std::string(kPullResponseHeader) + "5\r\nhello\r\n0\r\n\r\n");

  // The client ends its side: the echo ends too, and the pull says so.
  std::string fin = f.Exchange(fmt::format("POST /api/v1/upload?token={}&fin=1 HTTP/1.1\r\nHost: h\r\n"
                                           "X-Sudoku-Tunnel: stream\r\nContent-Length: 0\r\n\r\n",
                                           token));
  EXPECT_EQ(Body(fin), "OK");
  std::string last = f.Exchange(Pull(token));
  EXPECT_EQ(last, std::string(kPullResponseHeader) + Str(testvec::Vec("tunnel.pull.eof")));
  EXPECT_EQ(f.Server().Sessions(), 0u);
  std::string gone = f.Exchange(Upload(token, 2, "x"));
  EXPECT_TRUE(gone.starts_with("HTTP/1.1 403 Forbidden\r\n")) << gone;
}

TEST(SudokuTunnelServer, StreamUploadLimitAndControls) {
  Fixture f(Opts("auto"));
  std::string token = f.Authorize("stream");
  ASSERT_FALSE(token.empty());
  std::string big = f.Exchange(Upload(token, 1, std::string(1048577, 'z')));
  EXPECT_EQ(big, Str(testvec::Vec("tunnel.response.413")));
  // A session token nobody knows still gets its close answered.
  std::string close = f.Exchange(
      "POST /api/v1/upload?token=nosuchtoken&close=1 HTTP/1.1\r\nHost: h\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
  EXPECT_EQ(close, Str(testvec::Vec("tunnel.response.200")));
  std::string badSeq = f.Exchange(Upload(token, 0, "x"));
  EXPECT_TRUE(badSeq.starts_with("HTTP/1.1 400 Bad Request\r\n")) << badSeq;
  std::string noToken = f.Exchange("GET /stream HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
  EXPECT_EQ(Body(noToken), "bad request");
  std::string sessionWithToken = f.Exchange("GET /session?token=x HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
  EXPECT_EQ(Body(sessionWithToken), "bad request");
  std::string unknownPath = f.Exchange("GET /nope HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
  EXPECT_EQ(unknownPath, Str(testvec::Vec("tunnel.response.404")));
}

TEST(SudokuTunnelServer, ExactlyOneMebibyteIsAccepted) {
  auto o = Opts("stream");
  o.pullReadTimeout = 3s;
  Fixture f(std::move(o));
  std::string token = f.Authorize("stream");
  std::string body(1048576, 'y');
  // The echo takes the bytes as the pull reads them: pull first.
  auto pullFut = testing::StartCo(f.io, [](uint16_t port, std::string req) -> asio::awaitable<size_t> {
    auto ex = co_await asio::this_coro::executor;
  netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  auto c = co_await net::DialTCP(ex, to);
    if (!c) co_return 0;
    co_await (*c)->Write(Bytes(req));
    (*c)->SetReadDeadline(net::Clock::now() + 20s);
    size_t got = 0;
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto r = co_await (*c)->Read(b);
      got += r.n;
      if (r.ec) break;
    }
    co_return got;
  }(f.port(), Pull(token)));
  std::string up = f.Exchange(Upload(token, 1, body));
  EXPECT_EQ(Body(up), "OK");
  f.io.restart();
  while (pullFut.wait_for(0s) != std::future_status::ready) f.io.run_one_for(50ms);
  auto got = pullFut.get();
  ASSERT_TRUE(got);
  EXPECT_GT(*got, body.size());
}

TEST(SudokuTunnelServer, RefusalsWithAndWithoutFallback) {
  std::string pollReq = "GET /session HTTP/1.1\r\nHost: h\r\nX-Sudoku-Tunnel: poll\r\n\r\n";
  {
    Fixture f(Opts("stream"));
    EXPECT_EQ(f.Exchange(pollReq), Str(testvec::Vec("tunnel.response.404")));
  }
  {
    Fixture f(Opts("stream", true));
    f.Exchange(pollReq + "tail");
    auto p = f.PassedConns();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_TRUE(p[0].rejected);
    EXPECT_EQ(p[0].bytes, pollReq + "tail");
    // With a fallback, an upload to an unknown session goes there too.
    f.Exchange(Upload("unknown", 1, "abc"));
    p = f.PassedConns();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_TRUE(p[1].rejected);
  }
}

TEST(SudokuTunnelServer, IntakeHandsBackWhatIsNoTunnel) {
  Fixture f(Opts("auto"));
  // No tunnel header: handed back, not rejected, with the read-ahead bytes.
  std::string plain = "POST /api/v1/upload HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
  f.Exchange(plain);
  // Not an HTTP start: the first four bytes only.
  f.Exchange(std::string("\x16\x03\x01\x00more bytes", 14));
  auto p = f.PassedConns();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_FALSE(p[0].rejected);
  EXPECT_EQ(p[0].bytes, plain);
  EXPECT_EQ(p[1].bytes, std::string("\x16\x03\x01\x00", 4));
}

asio::awaitable<IntakeResult> HandleScripted(std::shared_ptr<TunnelServer> s, std::string input) {
  auto c = testing::ScriptedConn::Make(co_await asio::this_coro::executor, std::move(input));
  co_return co_await s->HandleConn(c);
}

TEST(SudokuTunnelServer, ShortConnections) {
  asio::io_context io;
  auto s = TunnelServer::New(Opts("stream"));
  auto three = testing::RunCo(io, HandleScripted(s, "GET"));
  EXPECT_EQ(three.outcome, IntakeOutcome::kPassThrough);
  auto pb = std::dynamic_pointer_cast<TunnelPreBufferedConn>(three.conn);
  ASSERT_TRUE(pb);
  EXPECT_EQ(Str(*pb->GetBufferedAndRecorded()), "GET");
  auto none = testing::RunCo(io, HandleScripted(s, ""));
  EXPECT_EQ(none.outcome, IntakeOutcome::kHandled);
  EXPECT_TRUE(none.err);
  auto nil = testing::RunCo(io, s->HandleConn(nullptr));
  EXPECT_EQ(nil.err.Message(), "nil conn");
  // A header cut short goes back whole.
  auto cut = testing::RunCo(io, HandleScripted(s, "GET /session HTTP/1.1\r\nX-Sud"));
  EXPECT_EQ(cut.outcome, IntakeOutcome::kPassThrough);
  auto cpb = std::dynamic_pointer_cast<TunnelPreBufferedConn>(cut.conn);
  EXPECT_EQ(Str(*cpb->GetBufferedAndRecorded()), "GET /session HTTP/1.1\r\nX-Sud");
  // A mixed-case tunnel mode with spaces still selects the stream router.
  auto mixed = testing::RunCo(io, HandleScripted(s, "GET /stream HTTP/1.1\r\nX-Sudoku-Tunnel:  Stream \r\n\r\n"));
  EXPECT_EQ(mixed.outcome, IntakeOutcome::kHandled);
}

TEST(SudokuTunnelServer, PathRoot) {
  auto o = Opts("stream");
  o.pathRoot = "r";
  Fixture f(std::move(o));
  std::string ok = f.Exchange("GET /r/session HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
  EXPECT_NE(ok.find("token="), std::string::npos) << ok;
  std::string bare = f.Exchange("GET /stream?token=x HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
  EXPECT_EQ(bare, Str(testvec::Vec("tunnel.response.404")));
}

TEST(SudokuTunnelServer, PollSessionBase64Lines) {
  Fixture f(Opts("poll"));
  std::string token = f.Authorize("poll");
  ASSERT_FALSE(token.empty());
  std::string lines = base64::Encode(std::string_view("poll ")) + "\r\n\n" + base64::Encode(std::string_view("block \x00\xff", 8)) + "\n";
  std::string bad = f.Exchange(Upload(token, 1, "%%%\n", "poll"));
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 Bad Request\r\n")) << bad;
  std::string up = f.Exchange(Upload(token, 1, lines, "poll"));
  EXPECT_EQ(Body(up), "OK");
  std::string pull = f.Exchange(Pull(token, "poll"));
  // The block, then a keep-alive line once nothing more comes.
  EXPECT_EQ(pull, std::string(kPullResponseHeader) + Str(testvec::Vec("tunnel.poll.block")) + "1\r\n\n\r\n0\r\n\r\n");
  // Nothing to send: one keep-alive line, then the end of this response.
  std::string idle = f.Exchange(Pull(token, "poll"));
  EXPECT_EQ(idle, std::string(kPullResponseHeader) + "1\r\n\n\r\n0\r\n\r\n");
  std::string noToken = f.Exchange("POST /api/v1/upload HTTP/1.1\r\nX-Sudoku-Tunnel: poll\r\n\r\n");
  EXPECT_EQ(Body(noToken), "missing token");
  std::string forbidden = f.Exchange("GET /stream HTTP/1.1\r\nX-Sudoku-Tunnel: poll\r\n\r\n");
  EXPECT_EQ(Body(forbidden), "forbidden");
}

TEST(SudokuTunnelServer, SingleRequestStream) {
  Fixture f(Opts("stream"));
  std::string r = f.Exchange("POST /v2/events HTTP/1.1\r\nHost: h\r\nX-Sudoku-Tunnel: stream\r\nContent-Length: 4\r\n\r\nping");
  EXPECT_EQ(r, std::string(kStreamResponseHeader) + "4\r\nping\r\n0\r\n\r\n");
  std::string neg = f.Exchange("POST /v2/events HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\nContent-Length: -1\r\n\r\n");
  EXPECT_EQ(neg, std::string(kStreamResponseHeader));
}

TEST(SudokuTunnelServer, SessionsAreBounded) {
  auto o = Opts("stream");
  o.maxSessions = 2;
  Fixture f(std::move(o));
  EXPECT_FALSE(f.Authorize("stream").empty());
  EXPECT_FALSE(f.Authorize("stream").empty());
  std::string third = f.Exchange("GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
  EXPECT_EQ(third, Str(testvec::Vec("tunnel.response.404")));
}

TEST(SudokuTunnelServer, SlowUploadBodyIsRefused) {
  auto o = Opts("stream");
  o.bodyTimeout = 200ms;
  Fixture f(std::move(o));
  std::string token = f.Authorize("stream");
  std::string req = fmt::format("POST /api/v1/upload?token={}&seq=1 HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n"
                                "Content-Length: 10\r\n\r\nabc",
                                token);
  std::string r = f.Exchange(req);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400 Bad Request\r\n")) << r;
  EXPECT_EQ(f.Server().Sessions(), 1u);
}

TEST(SudokuTunnelServer, ReaperSparesAHeldPull) {
  auto o = Opts("stream");
  o.sessionTTL = 300ms;
  o.pullReadTimeout = 1500ms;
  Fixture f(std::move(o));
  std::string token = f.Authorize("stream");
  // The pull holds its lease past the time to live; a reaped session
  // would have cut its response off before the last chunk.
  std::string pull = f.Exchange(Pull(token));
  EXPECT_EQ(pull, std::string(kPullResponseHeader) + "0\r\n\r\n");
  // Untouched, it goes.
  auto gone = [&f] { return f.Server().Sessions() == 0; };
  bool ok = testing::RunCo(f.io, testing::Eventually(gone, 10s));
  EXPECT_TRUE(ok);
}

asio::awaitable<std::string> WSEcho(uint16_t port, std::string key, std::string root, std::string payload) {
  auto ex = co_await asio::this_coro::executor;
  netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  auto c = co_await net::DialTCP(ex, to);
  if (!c) co_return std::string("dial failed");
  auto t = NormalizeWSDialTarget("127.0.0.1:" + std::to_string(port), false, "");
  auto ws = co_await OpenWebSocketTunnel(*c, *t, false, root, key, std::chrono::system_clock::now());
  if (!ws) co_return ws.error().Message();
  auto w = co_await (*ws)->Write(Bytes(payload));
  if (w.ec) co_return std::string("write failed");
  std::string got;
  std::vector<uint8_t> b(4096);
  while (got.size() < payload.size()) {
    auto r = co_await (*ws)->Read(b);
    got.append(reinterpret_cast<const char*>(b.data()), r.n);
    if (r.ec) break;
  }
  (*ws)->Close();
  co_return got;
}

TEST(SudokuTunnelServer, OurWebSocketClientThroughOurServer) {
  auto o = Opts("auto");
  o.authKey = "shared key";
  o.pathRoot = "root";
  Fixture f(std::move(o));
  std::string payload(100000, 'w');
  EXPECT_EQ(testing::RunCo(f.io, WSEcho(f.port(), "shared key", "root", payload)), payload);
  EXPECT_EQ(f.Tunnels(), 1);
  // The wrong key gets the refusal.
  std::string wrong = testing::RunCo(f.io, WSEcho(f.port(), "other key", "root", "x"));
  EXPECT_NE(wrong.find("status 404"), std::string::npos) << wrong;
}

TEST(SudokuTunnelServer, WSDialTargets) {
  auto a = NormalizeWSDialTarget("S:8443", false, "C");
  EXPECT_EQ(a->urlHost, "C:8443");
  EXPECT_EQ(a->headerHost, "C:8443");
  EXPECT_EQ(a->serverName, "C");
  auto b = NormalizeWSDialTarget("S:8443", true, "C:443");
  EXPECT_EQ(b->urlHost, "C:443");
  EXPECT_EQ(b->headerHost, "C");
  auto v6 = NormalizeWSDialTarget("[::1]:80", false, "");
  EXPECT_EQ(v6->urlHost, "[::1]:80");
  EXPECT_EQ(v6->headerHost, "[::1]");
  EXPECT_EQ(NormalizeWSDialTarget("example.com", true, "")->urlHost, "example.com:443");
  EXPECT_EQ(NormalizeWSDialTarget("example.com", false, "")->headerHost, "example.com");
  auto bad = NormalizeWSDialTarget("a:b:c", false, "");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("invalid server address \"a:b:c\""));
}

// An early-handshake hook that answers each payload once and refuses a
// replay, as the real one does.
struct Seen {
  std::mutex mu;
  std::set<std::vector<uint8_t>> payloads;
};
asio::awaitable<Result<PreparedServerEarlyHandshake>> FakePrepare(std::shared_ptr<Seen> seen, std::vector<uint8_t> p) {
  {
    std::lock_guard lk(seen->mu);
    if (!seen->payloads.insert(p).second) co_return Error::New("replay detected");
  }
  PreparedServerEarlyHandshake out;
  out.ResponsePayload = {9, 9};
  co_return out;
}

TEST(SudokuTunnelServer, EarlyPayloadOnAuthorize) {
  auto o = Opts("auto");
  auto seen = std::make_shared<Seen>();
  o.earlyHandshake = TunnelServerEarlyHandshake{[seen](std::vector<uint8_t> p) { return FakePrepare(seen, std::move(p)); }};
  Fixture f(std::move(o));
  std::string req = "GET /session?ed=AQID HTTP/1.1\r\nX-Sudoku-Tunnel: poll\r\n\r\n";
  std::string first = f.Exchange(req);
  EXPECT_NE(first.find("\ned=CQk\ncap=upload-seq"), std::string::npos) << first;
  // The same payload again is refused like any refused request.
  EXPECT_EQ(f.Exchange(req), Str(testvec::Vec("tunnel.response.404")));
  std::string bad = f.Exchange("GET /session?ed=%2A HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
  EXPECT_EQ(Body(bad), "bad request");
}

// The early handshake of the ws mode end to end with stand-in hooks: the
// payload in "ed", the reply in X-Sudoku-Early to HandleResponse, WrapConn
// on both sides; data still flows through the wrapped ends.
class Keyed : public net::WrapperConn {
 public:
  using WrapperConnT::WrapperConnT;
};
struct EarlySeen {
  std::vector<uint8_t> reply;
};
asio::awaitable<Error> TakeReply(std::shared_ptr<EarlySeen> seen, std::vector<uint8_t> r) {
  seen->reply = std::move(r);
  co_return Error();
}
asio::awaitable<Result<PreparedServerEarlyHandshake>> PrepareAndWrap(std::vector<uint8_t> p) {
  if (p != std::vector<uint8_t>{1, 2, 3}) co_return Error::New("unknown payload");
  PreparedServerEarlyHandshake out;
  out.ResponsePayload = {9, 9};
  out.WrapConn = [](net::ConnPtr c) -> Result<net::ConnPtr> { return net::ConnPtr(std::make_shared<Keyed>(c)); };
  co_return out;
}
asio::awaitable<std::string> WSEarly(uint16_t port, std::shared_ptr<EarlySeen> seen) {
  auto ex = co_await asio::this_coro::executor;
  netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  auto c = co_await net::DialTCP(ex, to);
  if (!c) co_return std::string("dial failed");
  auto t = NormalizeWSDialTarget("127.0.0.1:" + std::to_string(port), false, "");
  ClientEarlyHandshake early;
  early.RequestPayload = {1, 2, 3};
  early.HandleResponse = [seen](std::vector<uint8_t> r) { return TakeReply(seen, std::move(r)); };
  early.Ready = [seen] { return !seen->reply.empty(); };
  early.WrapConn = [](net::ConnPtr c) -> Result<net::ConnPtr> { return net::ConnPtr(std::make_shared<Keyed>(c)); };
  auto ws = co_await OpenWebSocketTunnel(*c, *t, false, "", "", std::chrono::system_clock::now(), &early);
  if (!ws) co_return ws.error().Message();
  if (!std::dynamic_pointer_cast<Keyed>(*ws)) co_return std::string("not keyed");
  std::string msg = "early data";
  auto w = co_await (*ws)->Write(Bytes(msg));
  if (w.ec) co_return std::string("write failed");
  std::string got;
  std::vector<uint8_t> b(64);
  while (got.size() < msg.size()) {
    auto r = co_await (*ws)->Read(b);
    got.append(reinterpret_cast<const char*>(b.data()), r.n);
    if (r.ec) break;
  }
  (*ws)->Close();
  co_return got;
}

TEST(SudokuTunnelServer, WebSocketEarlyHandshake) {
  auto o = Opts("ws");
  o.earlyHandshake = TunnelServerEarlyHandshake{PrepareAndWrap};
  Fixture f(std::move(o));
  auto seen = std::make_shared<EarlySeen>();
  EXPECT_EQ(testing::RunCo(f.io, WSEarly(f.port(), seen)), "early data");
  EXPECT_EQ(seen->reply, (std::vector<uint8_t>{9, 9}));
}

asio::awaitable<std::string> RawExchange(uint16_t port, std::string req) {
  auto ex = co_await asio::this_coro::executor;
  netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  auto c = co_await net::DialTCP(ex, to);
  if (!c) co_return std::string("dial failed");
  if (auto w = co_await (*c)->Write(Bytes(req)); w.ec) co_return std::string("write failed");
  (*c)->SetReadDeadline(net::Clock::now() + 20s);
  std::string out;
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto r = co_await (*c)->Read(b);
    out.append(reinterpret_cast<const char*>(b.data()), r.n);
    if (r.ec) break;
  }
  co_return out;
}

// A newer pull takes the downlink over: the older response is cut off, and
// what comes next goes to the newer one.
TEST(SudokuTunnelServer, NewerPullTakesOver) {
  auto o = Opts("stream");
  o.pullReadTimeout = 2s;
  Fixture f(std::move(o));
  std::string token = f.Authorize("stream");
  auto& srv = f.Server();
  auto held = [&srv, &token] { return srv.PullHeldForTest(token); };
  auto first = testing::StartCo(f.io, RawExchange(f.port(), Pull(token)));
  ASSERT_TRUE(testing::RunCo(f.io, testing::Eventually(held, 10s)));
  auto second = testing::StartCo(f.io, RawExchange(f.port(), Pull(token)));
  // The first response ends (cut off) once the second has taken over.
  auto run = [&f](std::future<std::optional<std::string>>& fut) {
    f.io.restart();
    auto until = std::chrono::steady_clock::now() + 20s;
    while (fut.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
      f.io.run_one_for(50ms);
    }
  };
  run(first);
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  ASSERT_TRUE(testing::RunCo(f.io, testing::Eventually(held, 10s)));
  EXPECT_EQ(Body(f.Exchange(Upload(token, 1, "x"))), "OK");
  run(second);
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(*first.get(), std::string(kPullResponseHeader));
  EXPECT_EQ(*second.get(), std::string(kPullResponseHeader) + "1\r\nx\r\n0\r\n\r\n");
}

}  // namespace
}  // namespace veltrane::sudoku::httpmask
