// Relay, RelayContext, SetupContextForConn and the context-handling
// listener, against curl, a python HTTP server and socat where a real peer
// shows the behaviour, and over loopback pairs elsewhere.
#include "core/common/net/bufconn.h"
#include "core/common/net/conn_context.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace veltrane::net {
namespace {

using namespace std::chrono_literals;
using testing::MakeTcpPair;
using testing::RunCo;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
const netip::IPAddr kLoopback = netip::IPAddr::V4(127, 0, 0, 1);

// Reads until the stream ends; the code it ended with.
asio::awaitable<std::error_code> ReadToEnd(ConnPtr c, std::string* out) {
  uint8_t b[4096];
  for (;;) {
    auto r = co_await c->Read(b);
    if (out) out->append(reinterpret_cast<char*>(b), r.n);
    if (r.ec) co_return r.ec;
  }
}

// Forwards everything and may not be bypassed, so a relay through it takes
// the buffered path instead of splice(2).
class Opaque : public Conn {
 public:
  explicit Opaque(ConnPtr up) : up_(std::move(up)) {}
  asio::any_io_executor GetExecutor() const override { return up_->GetExecutor(); }
  asio::awaitable<IoResult> Read(std::span<uint8_t> b) override { return up_->Read(b); }
  asio::awaitable<IoResult> Write(std::span<const uint8_t> b) override { return up_->Write(b); }
  std::error_code Close() override { return up_->Close(); }
  Address LocalAddr() const override { return up_->LocalAddr(); }
  Address RemoteAddr() const override { return up_->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { up_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { up_->SetWriteDeadline(t); }
  ConnPtr Upstream() const override { return up_; }

 protected:
  ConnPtr up_;
};

// Writes fail; reads may bypass it.
class BrokenWriter : public Opaque {
 public:
  using Opaque::Opaque;
  asio::awaitable<IoResult> Write(std::span<const uint8_t>) override {
    co_return IoResult{0, std::make_error_code(std::errc::broken_pipe)};
  }
  bool ReaderReplaceable() const override { return true; }
};

// A relaying listener: each accepted connection is peeked like an inbound
// one, then relayed to the target.
struct RelayServer {
  runtime::Workers workers{2};
  std::shared_ptr<TcpListener> lis;
  bool splice;
  std::atomic<int> finished{0};

  RelayServer(uint16_t target, bool use_splice) : splice(use_splice) {
    lis = *TcpListener::Listen(workers.At(0), {kLoopback, 0}, [this] { return workers.Next(); });
    workers.Start();
    runtime::Spawn(workers.At(0), Loop(this, target), "relay accept");
  }
  ~RelayServer() {
    lis->Close();
    workers.Stop();
    workers.Join();
  }
  uint16_t Port() const { return lis->Addr().Port(); }

  static asio::awaitable<void> Loop(RelayServer* s, uint16_t target) {
    for (;;) {
      auto c = co_await s->lis->Accept();
      if (!c) co_return;
      runtime::Spawn((*c)->GetExecutor(), One(s, *c, target), "relay one");
    }
  }
  static asio::awaitable<void> One(RelayServer* s, ConnPtr in, uint16_t target) {
    auto bc = NewBufferedConn(in);
    auto first = co_await bc->Peek(1);
    EXPECT_FALSE(first.ec);
    // A named call object: g++ 12 mishandles class temporaries inside a co_await.
    auto dial = DialTCP(in->GetExecutor(), {kLoopback, target});
    auto up = co_await std::move(dial);
    if (!up) {
      ADD_FAILURE() << up.error().Message();
      co_return;
    }
    ConnPtr right = *up;
    if (!s->splice) right = std::make_shared<Opaque>(right);
    co_await Relay(bc, right);
    ++s->finished;
  }
};

std::string RandomBytes(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(RelayPeers, CurlFetchesAFileThroughTheRelay) {
  if (!testing::HaveProgram("curl") || !testing::HaveProgram("python3")) GTEST_SKIP() << "curl or python3 missing";
  testing::TempDir dir;
  const std::string body = RandomBytes(6 << 20);
  dir.Write("big.bin", body);
  uint16_t http_port = testing::FreePort();
  testing::Process http(
      {"python3", "-m", "http.server", std::to_string(http_port), "--bind", "127.0.0.1", "--directory", dir.Path()});
  ASSERT_TRUE(testing::WaitForPort(http_port)) << http.Errors();
  for (bool splice : {true, false}) {
    SCOPED_TRACE(splice ? "splice" : "buffered");
    RelayServer relay(http_port, splice);
    std::string out = dir.File(splice ? "out-splice" : "out-buffered");
    auto r = testing::Run(
        {"curl", "-sS", "--noproxy", "*", "-o", out, "http://127.0.0.1:" + std::to_string(relay.Port()) + "/big.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(out) == body);
    // The relay ended once both sides had ended.
    for (int i = 0; i < 200 && relay.finished.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(relay.finished.load(), 1);
  }
}

// Accepts one connection on a fresh loopback listener, after starting the
// peer that dials it.
struct OneAccept {
  std::shared_ptr<TcpListener> lis;
  explicit OneAccept(asio::io_context& io) { lis = *TcpListener::Listen(io.get_executor(), {kLoopback, 0}); }
  std::string Target() const { return "TCP:127.0.0.1:" + std::to_string(lis->Addr().Port()); }
};

// socat sends its input, then half-closes: the other end gets the bytes and
// then end-of-stream, while the other direction still flows.
TEST(RelayPeers, HalfCloseFromSocatKeepsTheOtherDirection) {
  if (!testing::HaveProgram("socat")) GTEST_SKIP() << "socat missing";
  asio::io_context io;
  OneAccept one(io);
  testing::Process socat({"socat", "-t", "30", "STDIO", one.Target() + ",shut-down"}, "from socat\n");
  auto pair = MakeTcpPair(io);
  RunCo(io, [](std::shared_ptr<TcpListener> lis, testing::TcpPair pair) -> asio::awaitable<void> {
    auto left = co_await lis->Accept();
    EXPECT_TRUE(left);
    if (!left) co_return;
    auto done = std::make_shared<runtime::AsyncEvent>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, Relay(*left, pair.server), [done](std::exception_ptr) { done->Set(); });
    std::string got;
    auto end = co_await ReadToEnd(pair.client, &got);
    EXPECT_EQ(got, "from socat\n");
    EXPECT_EQ(end, NetErrc::eof);
    // The end arrived; the other direction is still open.
    auto w = co_await pair.client->Write(Bytes("reply 1\n"));
    EXPECT_FALSE(w.ec);
    asio::steady_timer t(ex, 50ms);
    co_await t.async_wait(use_nothrow);
    w = co_await pair.client->Write(Bytes("reply 2\n"));
    EXPECT_FALSE(w.ec);
    pair.client->CloseWrite();
    co_await done->Wait();
    EXPECT_TRUE(pair.server->Closed());
  }(one.lis, pair));
  auto st = socat.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0) << socat.Errors();
  EXPECT_EQ(socat.Output(), "reply 1\nreply 2\n");
}

// Our end half-closes: socat's child sees the bytes, then end-of-stream
// (cat ends), and answers after it.
TEST(RelayPeers, HalfCloseReachesSocatAsDataThenEnd) {
  if (!testing::HaveProgram("socat")) GTEST_SKIP() << "socat missing";
  asio::io_context io;
  OneAccept one(io);
  testing::Process socat({"socat", "-t", "30", "SYSTEM:cat; echo after-end", one.Target() + ",shut-down"});
  auto pair = MakeTcpPair(io);
  RunCo(io, [](std::shared_ptr<TcpListener> lis, testing::TcpPair pair) -> asio::awaitable<void> {
    auto right = co_await lis->Accept();
    EXPECT_TRUE(right);
    if (!right) co_return;
    auto done = std::make_shared<runtime::AsyncEvent>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, Relay(pair.server, *right), [done](std::exception_ptr) { done->Set(); });
    co_await pair.client->Write(Bytes("hello\n"));
    pair.client->CloseWrite();
    std::string got;
    auto end = co_await ReadToEnd(pair.client, &got);
    EXPECT_EQ(got, "hello\nafter-end\n");
    EXPECT_EQ(end, NetErrc::eof);
    co_await done->Wait();
  }(one.lis, pair));
  auto st = socat.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0) << socat.Errors();
}

TEST(Relay, WriteFailureClosesBoth) {
  asio::io_context io;
  auto l = MakeTcpPair(io);
  auto r = MakeTcpPair(io);
  auto left = std::make_shared<BrokenWriter>(l.server);
  RunCo(io, [](ConnPtr left, testing::TcpPair l, testing::TcpPair r) -> asio::awaitable<void> {
    auto done = std::make_shared<runtime::AsyncEvent>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, Relay(left, r.server), [done](std::exception_ptr) { done->Set(); });
    // Bytes for the left side hit the broken writer.
    co_await r.client->Write(Bytes("to the left"));
    co_await done->Wait();
    EXPECT_TRUE(l.server->Closed());
    EXPECT_TRUE(r.server->Closed());
    std::string got;
    auto end = co_await ReadToEnd(l.client, &got);
    EXPECT_EQ(got, "");
    EXPECT_EQ(end, NetErrc::eof);
    got.clear();
    end = co_await ReadToEnd(r.client, &got);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(end);
  }(left, l, r));
}

// Between two sockets the relay waits on readiness alone once idle; a
// deadline set then still ends it, and bytes a wrapper held went first.
TEST(Relay, IdleRelayHonoursADeadlineSetLater) {
  asio::io_context io;
  auto l = MakeTcpPair(io);
  auto r = MakeTcpPair(io);
  RunCo(io, [](testing::TcpPair l, testing::TcpPair r) -> asio::awaitable<void> {
    co_await l.client->Write(Bytes("early"));
    auto left = NewBufferedConn(l.server);
    auto held = co_await left->Peek(5);
    EXPECT_EQ(held.bytes.size(), 5u);
    auto done = std::make_shared<runtime::AsyncEvent>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, Relay(left, r.server), [done](std::exception_ptr) { done->Set(); });
    std::string got(5, '\0');
    auto ec = co_await ReadFull(*r.client, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    EXPECT_FALSE(ec);
    EXPECT_EQ(got, "early");
    co_await r.client->Write(Bytes("pong"));
    got.assign(4, '\0');
    ec = co_await ReadFull(*l.client, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    EXPECT_FALSE(ec);
    EXPECT_EQ(got, "pong");
    // Idle now: the left side's read deadline ends that direction, and the
    // relay with it.
    l.server->SetReadDeadline(Clock::now() + 20ms);
    co_await done->Wait();
    EXPECT_TRUE(l.server->Closed());
    EXPECT_TRUE(r.server->Closed());
    auto end = co_await ReadToEnd(r.client, nullptr);
    EXPECT_TRUE(end);
  }(l, r));
}

// StartRelay by the splice pair and, with a wrapper that may not be
// bypassed, by copies: bytes a wrapper held go first, both directions flow
// and end by half-closes, and ended runs only after the call has returned
// and both connections are closed, with the result filled in.
TEST(StartRelay, EndedRunsOnceBothConnectionsAreClosed) {
  for (bool splice : {true, false}) {
    SCOPED_TRACE(splice ? "splice" : "copies");
    asio::io_context io;
    auto l = MakeTcpPair(io);
    auto r = MakeTcpPair(io);
    RunCo(io, [](testing::TcpPair l, testing::TcpPair r, bool splice) -> asio::awaitable<void> {
      co_await l.client->Write(Bytes("early"));
      auto left = NewBufferedConn(l.server);
      auto held = co_await left->Peek(5);
      EXPECT_EQ(held.bytes.size(), 5u);
      ConnPtr right = r.server;
      if (!splice) right = std::make_shared<Opaque>(right);
      auto done = std::make_shared<runtime::AsyncEvent>();
      RelayResult result;
      bool returned = false, returnedFirst = false, closedFirst = false;
      auto ex = co_await asio::this_coro::executor;
      StartRelay(ex, left, right, &result, [&, done] {
        returnedFirst = returned;
        closedFirst = l.server->Closed() && r.server->Closed();
        done->Set();
      });
      returned = true;
      std::string got(5, '\0');
      auto ec = co_await ReadFull(*r.client, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
      EXPECT_FALSE(ec);
      EXPECT_EQ(got, "early");
      co_await r.client->Write(Bytes("pong"));
      r.client->CloseWrite();
      got.clear();
      EXPECT_EQ(co_await ReadToEnd(l.client, &got), NetErrc::eof);
      EXPECT_EQ(got, "pong");
      EXPECT_FALSE(done->IsSet()) << "ended before the other direction did";
      l.client->CloseWrite();
      co_await done->Wait();
      EXPECT_TRUE(returnedFirst);
      EXPECT_TRUE(closedFirst);
      EXPECT_EQ(result.toRight.n, 5);
      EXPECT_EQ(result.toLeft.n, 4);
      EXPECT_FALSE(result.toRight.ec);
      EXPECT_FALSE(result.toLeft.ec);
      EXPECT_FALSE(result.toRightEndedFirst);
    }(l, r, splice));
  }
}

// The splice pair copies short reads and splices once a read fills its
// scratch. Small writes into a reader that stalls behind small socket
// buffers leave part of a read unsent; a burst then switches to splicing.
// Every byte arrives once, in order, and is counted once.
TEST(StartRelay, SmallWritesToAStalledReaderThenABurstArriveWhole) {
  asio::io_context io;
  auto l = MakeTcpPair(io);
  auto r = MakeTcpPair(io);
  const int sndbuf = 4096, rcvbuf = 65536;
  ::setsockopt(r.server->NativeHandle(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ::setsockopt(r.client->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  std::string sent;
  for (int i = 0; i < 150; ++i) sent += std::string(1000, static_cast<char>('a' + i % 26));
  sent += RandomBytes(1 << 20);
  RunCo(io, [](testing::TcpPair l, testing::TcpPair r, const std::string& sent) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<runtime::AsyncEvent>();
    RelayResult result;
    StartRelay(ex, l.server, r.server, &result, [done] { done->Set(); });
    auto wrote = std::make_shared<runtime::AsyncEvent>();
    asio::co_spawn(
        ex,
        [](std::shared_ptr<TcpConn> c, const std::string& s,
           std::shared_ptr<runtime::AsyncEvent> wrote) -> asio::awaitable<void> {
          // Paced, so that the relay reads them one by one.
          const size_t smallPart = 150 * 1000;
          asio::steady_timer pace(c->GetExecutor());
          for (size_t at = 0; at < smallPart; at += 1000) {
            auto w = co_await c->Write(Bytes(std::string_view(s).substr(at, 1000)));
            EXPECT_FALSE(w.ec);
            pace.expires_after(1ms);
            co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          auto w = co_await c->Write(Bytes(std::string_view(s).substr(smallPart)));
          EXPECT_FALSE(w.ec);
          c->CloseWrite();
          wrote->Set();
        }(l.client, sent, wrote),
        asio::detached);
    // Nothing is read until the relay has had to hold bytes back.
    asio::steady_timer t(ex, 400ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    std::string got;
    EXPECT_EQ(co_await ReadToEnd(r.client, &got), NetErrc::eof);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    co_await wrote->Wait();
    r.client->CloseWrite();
    co_await done->Wait();
    EXPECT_EQ(result.toRight.n, static_cast<int64_t>(sent.size()));
    EXPECT_EQ(result.toLeft.n, 0);
    EXPECT_FALSE(result.toRight.ec);
  }(l, r, sent));
}

// The splice pair on a small flow: messages go both ways, each answered
// before the next; then the left client ends with its last message: by a
// half-close, which reaches the right as the bytes and then the end, or by
// a reset, which ends the direction with an error once the bytes are out.
TEST(StartRelay, SmallMessagesBothWaysThenAHalfCloseOrAReset) {
  struct Case {
    const char* name;
    size_t last;
    bool reset;
  };
  for (const Case& c : {Case{"64 then half-close", 64, false}, Case{"1 then half-close", 1, false},
                        Case{"64 then reset", 64, true}, Case{"100 then reset", 100, true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto l = MakeTcpPair(io);
    auto r = MakeTcpPair(io);
    RunCo(io, [](testing::TcpPair l, testing::TcpPair r, Case c) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto done = std::make_shared<runtime::AsyncEvent>();
      RelayResult result;
      StartRelay(ex, l.server, r.server, &result, [done] { done->Set(); });
      int64_t toRight = 0, toLeft = 0;
      for (size_t n : {1, 63, 64, 65, 200, 64}) {
        std::string ping(n, static_cast<char>('a' + n % 26)), pong(n + 1, static_cast<char>('A' + n % 26));
        EXPECT_FALSE((co_await l.client->Write(Bytes(ping))).ec);
        std::string got(ping.size(), '\0');
        EXPECT_FALSE(co_await ReadFull(*r.client, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
        EXPECT_EQ(got, ping);
        EXPECT_FALSE((co_await r.client->Write(Bytes(pong))).ec);
        got.assign(pong.size(), '\0');
        EXPECT_FALSE(co_await ReadFull(*l.client, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
        EXPECT_EQ(got, pong);
        toRight += static_cast<int64_t>(ping.size());
        toLeft += static_cast<int64_t>(pong.size());
      }
      const std::string last(c.last, 'z');
      EXPECT_FALSE((co_await l.client->Write(Bytes(last))).ec);
      if (c.reset) {
        const linger hard{1, 0};
        ::setsockopt(l.client->NativeHandle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        l.client->Close();
      } else {
        l.client->CloseWrite();
      }
      std::string got;
      auto end = co_await ReadToEnd(r.client, &got);
      EXPECT_EQ(got, last);
      if (!c.reset) {
        EXPECT_EQ(end, NetErrc::eof);
        r.client->CloseWrite();
      }
      co_await done->Wait();
      EXPECT_EQ(result.toRight.n, toRight + static_cast<int64_t>(c.last));
      EXPECT_EQ(result.toLeft.n, toLeft);
      EXPECT_EQ(static_cast<bool>(result.toRight.ec), c.reset) << result.toRight.ec.message();
    }(l, r, c));
  }
}

TEST(RelayContext, Cases) {
  enum class When { kNever, kDuring, kAfter };
  struct Case {
    const char* name;
    When cancel;
    bool can_end;
    bool want_err;
  };
  const Case cases[] = {
      {"context that never ends", When::kNever, false, false},
      {"cancelled during the relay", When::kDuring, true, true},
      {"cancelled after the relay", When::kAfter, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto l = MakeTcpPair(io);
    auto r = MakeTcpPair(io);
    Context::Ptr ctx = Context::Background();
    Context::CancelFunc cancel = [] {};
    if (c.can_end) std::tie(ctx, cancel) = Context::WithCancel(Context::Background());
    auto err = RunCo<Error>(
        io,
        [](Context::Ptr ctx, Context::CancelFunc cancel, When when, testing::TcpPair l,
           testing::TcpPair r) -> asio::awaitable<Error> {
          auto ex = co_await asio::this_coro::executor;
          auto done = std::make_shared<runtime::AsyncEvent>();
          auto res = std::make_shared<Error>();
          asio::co_spawn(
              ex,
              [](Context::Ptr ctx, ConnPtr a, ConnPtr b, std::shared_ptr<Error> res) -> asio::awaitable<void> {
                *res = co_await RelayContext(ctx, a, b);
              }(ctx, l.server, r.server, res),
              [done](std::exception_ptr) { done->Set(); });
          co_await l.client->Write(Bytes("ping"));
          uint8_t b[4];
          auto rr = co_await ReadFull(*r.client, b);
          EXPECT_FALSE(rr);
          if (when == When::kDuring) {
            cancel();
          } else {
            l.client->CloseWrite();
            r.client->CloseWrite();
          }
          co_await done->Wait();
          if (when == When::kAfter) cancel();
          co_return *res;
        }(ctx, cancel, c.cancel, l, r));
    EXPECT_EQ(static_cast<bool>(err), c.want_err) << err.Message();
    if (c.want_err) {
      EXPECT_TRUE(err.Is(ErrCanceled));
    }
    EXPECT_TRUE(l.server->Closed());
    EXPECT_TRUE(r.server->Closed());
  }
}

// A "handshake" that waits for the peer's bytes and reports how it ended.
asio::awaitable<Error> Handshake(ConnPtr c) {
  uint8_t b[4];
  auto ec = co_await ReadFull(*c, b);
  co_return Error(ec);
}

TEST(SetupContextForConn, Cases) {
  enum class End { kNone, kCancelDuring, kCancelAtFinish, kDeadline };
  struct Case {
    const char* name;
    End end;
    bool pass_err;
    bool want_closed;
  };
  const Case cases[] = {
      {"context stays", End::kNone, true, false},
      {"cancelled during the handshake", End::kCancelDuring, true, true},
      {"cancelled as the handshake succeeded", End::kCancelAtFinish, true, true},
      {"deadline during the handshake", End::kDeadline, true, true},
      {"cancelled, no result variable", End::kCancelDuring, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto p = MakeTcpPair(io);
    auto [ctx, cancel] = c.end == End::kDeadline ? Context::WithTimeout(Context::Background(), 30ms)
                                                 : Context::WithCancel(Context::Background());
    auto err = RunCo<Error>(
        io, [](Context::Ptr ctx, Context::CancelFunc cancel, Case c, testing::TcpPair p) -> asio::awaitable<Error> {
          auto finish = SetupContextForConn(ctx, p.server);
          auto ex = co_await asio::this_coro::executor;
          asio::steady_timer t(ex, 20ms);
          if (c.end == End::kCancelDuring) t.async_wait([cancel](auto) { cancel(); });
          if (c.end == End::kNone || c.end == End::kCancelAtFinish) co_await p.client->Write(Bytes("ok!!"));
          Error err = co_await Handshake(p.server);
          if (c.end == End::kCancelAtFinish) {
            EXPECT_FALSE(err);
            cancel();
          }
          Error before = err;
          co_await finish(c.pass_err ? &err : nullptr);
          if (!c.pass_err) {
            EXPECT_EQ(err, before);
          }
          co_return err;
        }(ctx, cancel, c, p));
    EXPECT_EQ(p.server->Closed(), c.want_closed);
    switch (c.end) {
      case End::kNone:
        EXPECT_FALSE(err) << err.Message();
        break;
      case End::kCancelDuring:
        if (c.pass_err)
          EXPECT_TRUE(err.Is(ErrCanceled)) << err.Message();
        else
          EXPECT_TRUE(err.Is(NetErrc::closed)) << err.Message();  // the handshake's own failure stays
        break;
      case End::kCancelAtFinish:
        EXPECT_TRUE(err.Is(ErrCanceled)) << err.Message();
        break;
      case End::kDeadline:
        EXPECT_TRUE(err.Is(ErrDeadlineExceeded)) << err.Message();
        EXPECT_TRUE(err.IsTimeout());
        break;
    }
    // Once finished, the tie is gone: a later end closes nothing.
    if (c.end == End::kNone) {
      cancel();
      io.poll();
      EXPECT_FALSE(p.server->Closed());
    }
  }
}

// Records what the panic-log callback is told.
struct PanicRecorder {
  std::mutex mu;
  std::vector<std::string> told;
  PanicLog Fn() {
    return [this](const Error& e) {
      std::lock_guard lk(mu);
      told.push_back(e.Message());
    };
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return told.size();
  }
};

TEST(HandleContextListener, CloseBeforeAccept) {
  asio::io_context io;
  auto inner = *TcpListener::Listen(io.get_executor(), {kLoopback, 0});
  auto port = inner->Addr().Port();
  bool called = false;
  auto l = NewHandleContextListener(Context::Background(), inner,
                                    [&called](Context::Ptr, ConnPtr c) -> asio::awaitable<Result<ConnPtr>> {
                                      called = true;
                                      co_return c;
                                    });
  EXPECT_EQ(l->Addr(), inner->Addr());
  EXPECT_FALSE(l->Close());
  auto err = RunCo<Error>(io, [](ListenerPtr l) -> asio::awaitable<Error> {
    auto r = co_await l->Accept();
    EXPECT_FALSE(r);
    co_return r.error();
  }(l));
  EXPECT_TRUE(err.Is(NetErrc::closed));
  EXPECT_EQ(err.Message(), "use of closed network connection");
  // The socket listener is closed too.
  io.poll();
  auto dialed = RunCo<bool>(io, [](asio::io_context& io, uint16_t port) -> asio::awaitable<bool> {
    auto dial = DialTCP(io.get_executor(), {kLoopback, port});
    auto d = co_await std::move(dial);
    co_return d.ok();
  }(io, port));
  EXPECT_FALSE(dialed);
  EXPECT_FALSE(called);
}

asio::awaitable<std::shared_ptr<TcpConn>> Dial(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto dial = DialTCP(ex, {kLoopback, port});
  auto c = co_await std::move(dial);
  if (!c) throw std::runtime_error(c.error().Message());
  co_return *c;
}

TEST(HandleContextListener, FailingHandlerClosesAndAcceptWaitsForTheNext) {
  asio::io_context io;
  auto inner = *TcpListener::Listen(io.get_executor(), {kLoopback, 0});
  auto port = inner->Addr().Port();
  PanicRecorder panics;
  // The first byte decides: 'x' fails the handshake.
  auto l = NewHandleContextListener(
      Context::Background(), inner,
      [](Context::Ptr, ConnPtr c) -> asio::awaitable<Result<ConnPtr>> {
        uint8_t b = 0;
        co_await ReadFull(*c, std::span<uint8_t>(&b, 1));
        if (b == 'x') co_return Error::New("bad hello");
        co_return c;
      },
      panics.Fn());
  RunCo(io, [](ListenerPtr l, uint16_t port) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto got = std::make_shared<Result<ConnPtr>>(Error());
    auto done = std::make_shared<runtime::AsyncEvent>();
    asio::co_spawn(
        ex,
        [](ListenerPtr l, std::shared_ptr<Result<ConnPtr>> got) -> asio::awaitable<void> {
          *got = co_await l->Accept();
        }(l, got),
        [done](std::exception_ptr) { done->Set(); });
    auto bad = co_await Dial(port);
    co_await bad->Write(Bytes("x"));
    auto end = co_await ReadToEnd(bad, nullptr);
    EXPECT_EQ(end, NetErrc::eof);  // the listener closed it
    EXPECT_FALSE(done->IsSet());
    auto good = co_await Dial(port);
    co_await good->Write(Bytes("g"));
    co_await done->Wait();
    EXPECT_TRUE(*got);
    if (*got) {
      EXPECT_EQ((**got)->RemoteAddr(), good->LocalAddr());
    }
    l->Close();
  }(l, port));
  EXPECT_EQ(panics.Count(), 0u);
}

TEST(HandleContextListener, CloseEndsHandshakesAndClosesWhatNobodyAccepted) {
  asio::io_context io;
  auto inner = *TcpListener::Listen(io.get_executor(), {kLoopback, 0});
  auto port = inner->Addr().Port();
  PanicRecorder panics;
  auto go = std::make_shared<runtime::AsyncEvent>();
  auto saw_ctx_end = std::make_shared<bool>(false);
  // 'w' handshakes wait for the listener's context to end and then for go;
  // the others finish at once.
  auto l = NewHandleContextListener(
      Context::Background(), inner,
      [go, saw_ctx_end](Context::Ptr ctx, ConnPtr c) -> asio::awaitable<Result<ConnPtr>> {
        uint8_t b = 0;
        co_await ReadFull(*c, std::span<uint8_t>(&b, 1));
        if (b == 'w') {
          co_await ctx->Wait();
          *saw_ctx_end = ctx->Err().Is(ErrCanceled);
          co_await go->Wait();
        }
        co_return c;
      },
      panics.Fn());
  RunCo(io, [](ListenerPtr l, uint16_t port, std::shared_ptr<runtime::AsyncEvent> go) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The first connection is accepted; it starts the loop.
    auto first = co_await Dial(port);
    co_await first->Write(Bytes("a"));
    auto a = co_await l->Accept();
    EXPECT_TRUE(a);
    // The second finishes its handshake but nobody accepts it; the third is
    // still in its handshake when the listener closes.
    auto unaccepted = co_await Dial(port);
    co_await unaccepted->Write(Bytes("b"));
    auto late = co_await Dial(port);
    co_await late->Write(Bytes("w"));
    asio::steady_timer t(ex, 50ms);
    co_await t.async_wait(use_nothrow);
    EXPECT_FALSE(l->Close());
    auto after = co_await l->Accept();
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_TRUE(after.error().Is(NetErrc::closed)) << after.error().Message();
    }
    auto end = co_await ReadToEnd(unaccepted, nullptr);
    EXPECT_EQ(end, NetErrc::eof);
    // Now the late handshake completes: its connection is closed, not handed out.
    go->Set();
    end = co_await ReadToEnd(late, nullptr);
    EXPECT_EQ(end, NetErrc::eof);
    (*a)->Close();
  }(l, port, go));
  EXPECT_TRUE(*saw_ctx_end);
  EXPECT_EQ(panics.Count(), 1u);
}

}  // namespace
}  // namespace veltrane::net
