#include "core/common/net/tcp.h"

#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>

#include <fcntl.h>

#include <thread>

namespace veltrane::net {
namespace {

using namespace std::chrono_literals;
using testing::MakeTcpPair;
using testing::RunCo;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(TcpConn, ReadWriteAndEof) {
  asio::io_context io;
  auto [c, s] = MakeTcpPair(io);
  RunCo(io, [](auto c, auto s) -> asio::awaitable<void> {
    auto w = co_await c->Write(Bytes("hello"));
    EXPECT_FALSE(w.ec);
    EXPECT_EQ(w.n, 5u);
    uint8_t b[5];
    auto ec = co_await ReadFull(*s, b);
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 5), "hello");
    EXPECT_FALSE(c->CloseWrite());
    auto r = co_await s->Read(b);
    EXPECT_EQ(r.ec, NetErrc::eof);
    // The other direction still works after the half-close.
    auto w2 = co_await s->Write(Bytes("x"));
    EXPECT_FALSE(w2.ec);
    auto r2 = co_await c->Read(b);
    EXPECT_EQ(r2.n, 1u);
  }(c, s));
  EXPECT_EQ(c->LocalAddr(), s->RemoteAddr());
  EXPECT_EQ(c->RemoteAddr().Network(), "tcp");
}

// A program started while connections are open does not get their
// sockets: when we close ours, the peer sees the end at once, though the
// program still runs. The listening, dialled and accepted sockets are all
// close-on-exec.
TEST(TcpConn, SocketsAreNotInheritedByProgramsStartedMeanwhile) {
  asio::io_context io;
  auto l = TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(l.ok());
  auto [c, s] = MakeTcpPair(io);
  for (const int fd : {(*l)->Acceptor().native_handle(), c->NativeHandle(), s->NativeHandle()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  veltrane::testing::Process child({"sleep", "60"});
  // Dropped, not shut down: the end goes out only when no process holds
  // the socket any more.
  c.reset();
  auto r = RunCo(io, [](std::shared_ptr<TcpConn> s) -> asio::awaitable<IoResult> {
    uint8_t b[8];
    co_return co_await s->Read(b);
  }(s), 10s);
  EXPECT_EQ(r.ec, NetErrc::eof);
  EXPECT_TRUE(child.Running());
  (*l)->Close();
  io.poll();
}

// An accepted connection's ends are those its peer sees, whether the
// listener is bound to one address (its own is then taken for every
// connection) or to any (each connection is asked), in both families and
// for IPv4 peers of a dual-stack listener.
TEST(TcpListener, AcceptedConnectionsKnowBothEnds) {
  struct Case {
    const char* listen;
    const char* dial;
  };
  for (const Case& k : {Case{"127.0.0.1", "127.0.0.1"}, Case{"0.0.0.0", "127.0.0.2"}, Case{"::1", "::1"},
                        Case{"::", "127.0.0.3"}, Case{"::", "::1"}}) {
    SCOPED_TRACE(std::string(k.listen) + " <- " + k.dial);
    asio::io_context io;
    auto l = TcpListener::Listen(io.get_executor(), {*netip::IPAddr::Parse(k.listen), 0});
    ASSERT_TRUE(l.ok()) << l.error().Message();
    const uint16_t port = (*l)->Addr().Port();
    auto [c, s] = RunCo(
        io, [](std::shared_ptr<TcpListener> l, netip::AddrPort to) -> asio::awaitable<std::pair<ConnPtr, ConnPtr>> {
          auto c = co_await DialTCP(co_await asio::this_coro::executor, to);
          if (!c) throw std::runtime_error(c.error().Message());
          auto s = co_await l->Accept();
          if (!s) throw std::runtime_error(s.error().Message());
          co_return std::pair<ConnPtr, ConnPtr>{*c, *s};
        }(*l, {*netip::IPAddr::Parse(k.dial), port}));
    EXPECT_EQ(s->LocalAddr().String(), (netip::AddrPort{*netip::IPAddr::Parse(k.dial), port}).String());
    EXPECT_EQ(s->LocalAddr(), c->RemoteAddr());
    EXPECT_EQ(s->RemoteAddr(), c->LocalAddr());
    (*l)->Close();
    io.poll();
  }
}

// A Close from another thread is queued to the listener's executor; an
// Accept meanwhile ends only once the socket is closed, so the address can
// be bound again as soon as the caller's accept loop is over.
TEST(TcpListener, AcceptEndsOnlyOnceTheSocketIsClosed) {
  asio::io_context io;
  auto l = TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(l.ok()) << l.error().Message();
  const netip::AddrPort at{netip::IPAddr::V4(127, 0, 0, 1), (*l)->Addr().Port()};
  RunCo(io, [](std::shared_ptr<TcpListener> l, netip::AddrPort at) -> asio::awaitable<void> {
    std::thread([&] { l->Close(); }).join();
    auto r = co_await l->Accept();
    EXPECT_FALSE(r);
    EXPECT_FALSE(l->Acceptor().is_open());
    auto again = TcpListener::Listen(co_await asio::this_coro::executor, at);
    EXPECT_TRUE(again.ok()) << again.error().Message();
    if (again.ok()) (*again)->Close();
  }(*l, at));
}

// Records each Write; its WriteV is the default one.
class WriteLog : public WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  std::vector<size_t> writes;
  asio::awaitable<IoResult> Write(std::span<const uint8_t> b) override {
    writes.push_back(b.size());
    return conn_->Write(b);
  }
};

// A gather write moves every part in order: parts of every size, empty
// ones among them, more parts than one system call takes, and more bytes
// than the socket holds, so sends stop part-way through a part. Through a
// connection with the default it is one Write of the parts joined.
TEST(TcpConn, GatherWriteSendsEveryPartInOrder) {
  std::string all;
  std::vector<std::string> pieces;
  for (size_t i = 0; i < 3 * TcpConn::kGather + 5; ++i) {
    const size_t n = i % 9 == 4 ? 0 : (i * 7919) % 70000 + (i % 3 == 0 ? 1 : 200);
    std::string p(n, '\0');
    for (size_t k = 0; k < n; ++k) p[k] = static_cast<char>('a' + (i * 31 + k) % 26);
    all += p;
    pieces.push_back(std::move(p));
  }
  std::vector<std::span<const uint8_t>> parts;
  for (const auto& p : pieces) parts.push_back(Bytes(p));
  ASSERT_GT(all.size(), 4u << 20);
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "default" : "socket");
    asio::io_context io;
    auto [c, s] = MakeTcpPair(io);
    auto log = std::make_shared<WriteLog>(c);
    ConnPtr w = wrapped ? ConnPtr(log) : ConnPtr(c);
    IoResult res;
    asio::co_spawn(io,
                   [](ConnPtr w, std::shared_ptr<TcpConn> c, std::span<const std::span<const uint8_t>> parts,
                      IoResult* res) -> asio::awaitable<void> {
                     *res = co_await w->WriteV(parts);
                     c->CloseWrite();
                   }(w, c, parts, &res),
                   asio::detached);
    const std::string got = RunCo(io, testing::ReadToEnd(*s));
    EXPECT_FALSE(res.ec);
    EXPECT_EQ(res.n, all.size());
    EXPECT_TRUE(got == all) << got.size() << " of " << all.size();
    if (wrapped) {
      EXPECT_EQ(log->writes, std::vector<size_t>{all.size()});
    }
  }
}

TEST(TcpConn, ReadDeadlineTimesOutWithoutLosingData) {
  asio::io_context io;
  auto [c, s] = MakeTcpPair(io);
  RunCo(io, [](auto c, auto s) -> asio::awaitable<void> {
    s->SetReadDeadline(Clock::now() + 30ms);
    uint8_t b[8];
    auto r = co_await s->Read(b);
    EXPECT_EQ(r.ec, NetErrc::timeout);
    EXPECT_TRUE(Error(r.ec).IsTimeout());
    // A deadline in the past fails at once.
    r = co_await s->Read(b);
    EXPECT_EQ(r.ec, NetErrc::timeout);
    // Data sent after the timeout is all still there once the deadline is cleared.
    co_await c->Write(Bytes("abc"));
    s->SetReadDeadline(kNoDeadline);
    auto ec = co_await ReadFull(*s, std::span<uint8_t>(b, 3));
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 3), "abc");
  }(c, s));
}

TEST(TcpConn, DeadlineMovedEarlierWakesPendingRead) {
  asio::io_context io;
  auto [c, s] = MakeTcpPair(io);
  asio::steady_timer t(io, 20ms);
  t.async_wait([s = s](auto) { s->SetReadDeadline(Clock::now()); });
  auto r = RunCo<IoResult>(io, [](auto s) -> asio::awaitable<IoResult> {
    uint8_t b[8];
    co_return co_await s->Read(b);
  }(s));
  EXPECT_EQ(r.ec, NetErrc::timeout);
}

// Data and the deadline's expiry reach the reactor in one pass; the read
// completes first and its owner drops the connection before the expiry's
// handler runs. That handler must see the connection is gone.
TEST(TcpConn, ExpiryQueuedBehindTheReadOutlivesTheConnection) {
  asio::io_context io;
  for (int i = 0; i < 20; ++i) {
    auto [c, s] = MakeTcpPair(io);
    bool done = false;
    s->SetReadDeadline(Clock::now() + 5ms);
    asio::co_spawn(io, [&done, s = s]() -> asio::awaitable<void> {
      uint8_t b[8];
      co_await s->Read(b);
      done = true;
    }, asio::detached);
    io.poll();
    ASSERT_EQ(::send(c->NativeHandle(), "x", 1, 0), 1);
    std::this_thread::sleep_for(10ms);
    while (!done) io.run_one();
    c.reset();
    s.reset();
    io.poll();
  }
  io.restart();
}

// A pending timer is kept when the deadline moves later, so its firing
// must follow the deadline as it is then: pushed later, the read still
// waits; cleared, it waits for data.
TEST(TcpConn, DeadlineMovedLaterOrClearedKeepsPendingReadWaiting) {
  struct Case {
    const char* name;
    bool clear;
  };
  for (const Case& tc : {Case{"pushed later", false}, Case{"cleared", true}}) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    auto [c, s] = MakeTcpPair(io);
    s->SetReadDeadline(Clock::now() + 40ms);
    asio::steady_timer push(io, 10ms), data(io, 150ms);
    push.async_wait([s = s, &tc](auto) { s->SetReadDeadline(tc.clear ? kNoDeadline : Clock::now() + 10s); });
    data.async_wait([c = c, &io](auto) { asio::co_spawn(io, c->Write(Bytes("late")), asio::detached); });
    auto r = RunCo<IoResult>(io, [](auto s) -> asio::awaitable<IoResult> {
      uint8_t b[8];
      co_return co_await s->Read(b);
    }(s));
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.n, 4u);
  }
}

TEST(TcpConn, CloseFromAnotherThreadEndsPendingRead) {
  asio::io_context io;
  auto [c, s] = MakeTcpPair(io);
  std::thread closer([s = s] {
    std::this_thread::sleep_for(30ms);
    s->Close();
  });
  auto r = RunCo<IoResult>(io, [](auto s) -> asio::awaitable<IoResult> {
    uint8_t b[8];
    co_return co_await s->Read(b);
  }(s));
  closer.join();
  EXPECT_EQ(r.ec, NetErrc::closed);
  EXPECT_EQ(s->Close(), NetErrc::closed);
}

TEST(TcpConn, OuterCancellationReachesTheWait) {
  asio::io_context io;
  auto [c, s] = MakeTcpPair(io);
  asio::cancellation_signal sig;
  IoResult got;
  bool finished = false;
  asio::co_spawn(io, [&, s = s]() -> asio::awaitable<void> {
    uint8_t b[8];
    got = co_await s->Read(b);
  }, asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr) { finished = true; }));
  io.poll();
  sig.emit(asio::cancellation_type::terminal);
  io.run_for(1s);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(got.ec == std::errc::operation_canceled) << got.ec.message();
  // Nothing was consumed: data sent now is read whole.
  RunCo(io, [](auto c, auto s) -> asio::awaitable<void> {
    co_await c->Write(Bytes("zz"));
    uint8_t b[2];
    auto ec = co_await ReadFull(*s, b);
    EXPECT_FALSE(ec);
  }(c, s));
}

}  // namespace
}  // namespace veltrane::net
