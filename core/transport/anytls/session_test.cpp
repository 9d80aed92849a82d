#include "core/transport/anytls/session.h"
#include "core/transport/anytls/test_util.h"

#include "core/common/net/deadline/pipe.h"
#include "core/testing/async.h"
#include "core/transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veltrane::transport::anytls::session {
namespace {

using namespace testutil;
using veltrane::testing::RunCo;

struct Frame {
  uint8_t cmd = 0;
  uint32_t sid = 0;
  std::vector<uint8_t> data;
};

// Reads one frame whose data the command carries.
asio::awaitable<Result<Frame>> ReadFrame(net::Conn& c) {
  uint8_t h[kHeaderSize];
  if (auto ec = co_await net::ReadFull(c, h)) co_return Error(ec);
  Frame f;
  f.cmd = h[0];
  f.sid = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4];
  f.data.resize(size_t(h[5]) << 8 | h[6]);
  if (!f.data.empty()) {
    if (auto ec = co_await net::ReadFull(c, f.data)) co_return Error(ec);
  }
  co_return f;
}

asio::awaitable<std::error_code> Send(net::Conn& c, uint8_t cmd, uint32_t sid, std::span<const uint8_t> data = {}) {
  std::vector<uint8_t> b;
  AppendFrame(b, cmd, sid, data);
  co_return (co_await c.Write(b)).ec;
}

std::vector<uint8_t> ClientSettings(const std::string& v, const std::string& md5) {
  StringMap m;
  if (!v.empty()) m.Set("v", v);
  m.Set("client", "t");
  if (!md5.empty()) m.Set("padding-md5", md5);
  return m.ToBytes();
}

// The test-side server: reads the destination, reports success (or the
// failure text when the destination names the port 1), then echoes.
NewStreamHandler EchoHandler(std::vector<std::string>* dests = nullptr) {
  return [dests](StreamPtr st) -> asio::awaitable<void> {
    auto addr = co_await socks5::ReadAddr0(*st);
    if (!addr) {
      st->Close();
      co_return;
    }
    const std::string d = socks5::String(*addr);
    if (dests) dests->push_back(d);
    if (d.ends_with(":1")) {
      co_await st->HandshakeFailure(Error::New("dial refused"));
      st->Close();
      co_return;
    }
    co_await st->HandshakeSuccess();
    std::vector<uint8_t> b(70000);
    for (;;) {
      auto r = co_await st->Read(b);
      if (r.ec) break;
      if (auto awaited = co_await st->Write({b.data(), r.n}); awaited.ec) break;
    }
    st->Close();
  };
}

void Drain(asio::io_context& io, std::shared_ptr<net::deadline::PipeConn> c) {
  asio::co_spawn(io, [c]() -> asio::awaitable<void> {
    std::vector<uint8_t> b(1 << 17);
    for (;;) {
      if (auto awaited = co_await c->Read(b); awaited.ec) break;
    }
  }, asio::detached);
}

// Settings, the open of stream 1 and the destination leave in one padded
// write, and 65536 bytes as two frames in one write.
TEST(SessionTest, FirstWritesMatchTheFixture) {
  for (const auto& r : Vectors()) {
    const auto kind = Text(r.Get("kind"));
    if (kind != "first") continue;
    asio::io_context io;
    auto [a, b] = net::deadline::Pipe(io.get_executor());
    Drain(io, b);
    auto rec = std::make_shared<RecordingConn>(a);
    auto s = Session::NewClient(rec, NewDefaultPaddingHolder(), Text(r.Get("client")));
    const int64_t size = std::stoll(Text(r.Get("size")));
    s->SetSizeSource([size](int64_t, int64_t) { return size; });
    RunCo(io, [&]() -> asio::awaitable<void> { co_await s->Run(); }());
    EXPECT_TRUE(rec->Writes().empty()) << "settings are held";
    auto st = RunCo(io, s->OpenStream());
    ASSERT_TRUE(st);
    EXPECT_TRUE(rec->Writes().empty()) << "the open is held too";
    auto w = RunCo(io, (*st)->Write(r.Get("dest")));
    ASSERT_FALSE(w.ec);
    ASSERT_EQ(rec->Writes().size(), 1u);
    EXPECT_EQ(rec->Writes()[0], r.Get("record"));
    // Empty writes send nothing.
    EXPECT_EQ(RunCo(io, (*st)->Write({})).n, 0u);
    EXPECT_EQ(rec->Writes().size(), 1u);
    s->Close();
    io.poll();
  }
  for (const auto& r : Vectors()) {
    if (Text(r.Get("kind")) != "large") continue;
    asio::io_context io;
    auto [a, b] = net::deadline::Pipe(io.get_executor());
    Drain(io, b);
    auto rec = std::make_shared<RecordingConn>(a);
    auto holder = std::make_shared<PaddingHolder>();
    ASSERT_TRUE(UpdatePaddingScheme(Bytes("stop=0"), *holder));
    auto s = Session::NewClient(rec, holder, "");
    RunCo(io, [&]() -> asio::awaitable<void> { co_await s->Run(); }());
    auto st = RunCo(io, s->OpenStream());
    ASSERT_TRUE(st);
    const uint8_t one[] = {1};
    RunCo(io, (*st)->Write(one));
    std::vector<uint8_t> data(65536);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13);
    auto w = RunCo(io, (*st)->Write(data));
    EXPECT_EQ(w.n, 65536u);
    auto writes = rec->Writes();
    ASSERT_EQ(writes.size(), 2u);
    const auto& big = writes[1];
    ASSERT_EQ(big.size(), size_t(std::stoll(Text(r.Get("size")))));
    EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.begin() + 7), r.Get("head", 0));
    EXPECT_EQ(std::vector<uint8_t>(big.begin() + 7, big.begin() + 7 + 64), r.Get("payload"));
    EXPECT_EQ(std::vector<uint8_t>(big.begin() + 7 + 65535, big.begin() + 14 + 65535), r.Get("head", 1));
    EXPECT_EQ(big.back(), data.back());
    s->Close();
    io.poll();
  }
}

struct Pair {
  asio::io_context io;
  PaddingHolderPtr clientPad = NewDefaultPaddingHolder();
  PaddingHolderPtr serverPad = NewDefaultPaddingHolder();
  std::shared_ptr<RecordingConn> clientConn;
  SessionPtr client, server;
  std::vector<std::string> dests;

  Pair() {
    auto [a, b] = net::deadline::Pipe(io.get_executor());
    clientConn = std::make_shared<RecordingConn>(a);
    client = Session::NewClient(clientConn, clientPad, "meta");
    server = Session::NewServer(b, serverPad, EchoHandler(&dests));
    asio::co_spawn(io, [s = server]() -> asio::awaitable<void> { co_await s->Run(); }, asio::detached);
    RunCo(io, [this]() -> asio::awaitable<void> { co_await client->Run(); }());
  }
  ~Pair() {
    client->Close();
    server->Close();
    io.poll();
  }
  Result<StreamPtr> Open(const std::string& dest) {
    auto st = RunCo(io, client->OpenStream());
    if (!st) return st;
    auto w = RunCo(io, (*st)->Write(socks5::ParseAddr(dest)));
    if (w.ec) return Error(w.ec);
    return st;
  }
  std::string Roundtrip(const StreamPtr& st, const std::string& text) {
    auto w = RunCo(io, st->Write(Bytes(text)));
    if (w.ec) return "write: " + w.ec.message();
    std::string got;
    std::vector<uint8_t> b(256);
    while (got.size() < text.size()) {
      auto r = RunCo(io, st->Read(b));
      if (r.ec) return "read: " + r.ec.message();
      got.append(b.begin(), b.begin() + long(r.n));
    }
    return got;
  }
};

TEST(SessionTest, ClientAndServerRoles) {
  Pair p;
  auto s1 = p.Open("10.0.0.1:443");
  ASSERT_TRUE(s1) << s1.error().Message();
  EXPECT_EQ(p.Roundtrip(*s1, "hello"), "hello");
  EXPECT_EQ(p.server->PeerVersion(), 2);
  EXPECT_EQ(p.client->PeerVersion(), 2);
  // A second stream is watched, and the open result ends the watch.
  auto s2 = p.Open("example.com:80");
  ASSERT_TRUE(s2);
  EXPECT_EQ(p.Roundtrip(*s2, "second"), "second");
  EXPECT_EQ(p.dests, (std::vector<std::string>{"10.0.0.1:443", "example.com:80"}));
  // Both schemes are the default: no update was pushed.
  EXPECT_EQ(p.clientPad->Load()->Md5, p.serverPad->Load()->Md5);
  // The server's refusal: reads and writes give "remote: <text>".
  auto s3 = p.Open("192.0.2.1:1");
  ASSERT_TRUE(s3);
  std::vector<uint8_t> b(16);
  auto r = RunCo(p.io, (*s3)->Read(b));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.ec.message(), "remote: dial refused");
  EXPECT_EQ(RunCo(p.io, (*s3)->Write(Bytes("x"))).ec.message(), "remote: dial refused");
  // Close twice: one close frame, and the second returns what closed it.
  EXPECT_FALSE((*s1)->Close());
  EXPECT_EQ((*s1)->Close(), make_error_code(NetErrc::closed_pipe));
  p.io.poll();
  EXPECT_EQ(p.server->NumStreams(), 1u);  // s2 only; s3 closed itself
  // The session's end closes every stream locally.
  p.client->Close();
  r = RunCo(p.io, (*s2)->Read(b));
  EXPECT_EQ(r.ec, make_error_code(NetErrc::closed));
  EXPECT_EQ(p.client->Close(), make_error_code(NetErrc::closed_pipe));
  auto late = RunCo(p.io, p.client->OpenStream());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "io: read/write on closed pipe");
}

// A server that pushes its own scheme: the client takes it; a scheme that
// does not parse leaves the one in force.
TEST(SessionTest, PushedScheme) {
  Pair p;
  ASSERT_TRUE(UpdatePaddingScheme(Bytes("stop=3\n0=40-40\n1=200-200"), *p.serverPad));
  auto s1 = p.Open("10.0.0.1:443");
  ASSERT_TRUE(s1);
  EXPECT_EQ(p.Roundtrip(*s1, "x"), "x");
  EXPECT_EQ(p.clientPad->Load()->Md5, p.serverPad->Load()->Md5);
  EXPECT_EQ(p.clientPad->Load()->Stop, 3u);
}

// The scripted peer: raw frames against one session of either role.
struct Raw {
  asio::io_context io;
  std::shared_ptr<net::deadline::PipeConn> peer;
  PaddingHolderPtr pad = NewDefaultPaddingHolder();
  SessionPtr sess;
  Error loopErr;
  bool loopEnded = false;

  explicit Raw(bool serverRole) {
    auto [a, b] = net::deadline::Pipe(io.get_executor());
    peer = a;
    if (serverRole) {
      sess = Session::NewServer(b, pad, EchoHandler());
      asio::co_spawn(io, [this]() -> asio::awaitable<void> {
        loopErr = co_await sess->Run();
        loopEnded = true;
      }, asio::detached);
    } else {
      sess = Session::NewClient(b, pad, "raw");
      RunCo(io, [this]() -> asio::awaitable<void> { co_await sess->Run(); }());
    }
  }
  ~Raw() {
    sess->Close();
    peer->Close();
    io.poll();
  }
  void Send(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data = {}) {
    EXPECT_FALSE(RunCo(io, session::Send(*peer, cmd, sid, data)));
  }
  Result<Frame> Next() { return RunCo(io, ReadFrame(*peer), std::chrono::seconds(10)); }
  // A client-role stream, with what the session writes drained.
  StreamPtr OpenDrained() {
    Drain(io, peer);
    auto opened = RunCo(io, sess->OpenStream());
    return opened ? *opened : nullptr;
  }
};

TEST(SessionTest, ServerRoleSettingsRules) {
  const std::string md5 = NewDefaultPaddingHolder()->Load()->Md5;
  {
    SCOPED_TRACE("open before settings; an empty settings frame does not count");
    Raw r(true);
    r.Send(cmdSettings, 0);
    r.Send(cmdSYN, 1);
    auto f = r.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cmd, cmdAlert);
    EXPECT_EQ(Text(f->data), "client did not send its settings");
    EXPECT_FALSE(r.Next());
    EXPECT_TRUE(r.loopEnded);
    EXPECT_FALSE(r.loopErr);
    EXPECT_TRUE(r.sess->IsClosed());
  }
  {
    SCOPED_TRACE("version 1: no server settings, no open results");
    Raw r(true);
    r.Send(cmdSettings, 0, ClientSettings("1", md5));
    r.Send(cmdSYN, 1);
    std::vector<uint8_t> first = socks5::ParseAddr("10.0.0.1:80");
    first.push_back('z');
    r.Send(cmdPSH, 1, first);
    auto f = r.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cmd, cmdPSH);
    EXPECT_EQ(Text(f->data), "z");
    EXPECT_EQ(r.sess->PeerVersion(), 0);
  }
  {
    SCOPED_TRACE("version 2 with another scheme: the scheme first, then the settings, then the open result");
    Raw r(true);
    r.Send(cmdSettings, 0, ClientSettings("2", "0123"));
    auto f = r.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cmd, cmdUpdatePaddingScheme);
    EXPECT_EQ(f->data, r.pad->Load()->RawScheme);
    f = r.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cmd, cmdServerSettings);
    EXPECT_EQ(Text(f->data), "v=2");
    r.Send(cmdSYN, 5);
    r.Send(cmdSYN, 5);  // a repeated open is ignored
    r.Send(cmdPSH, 5, socks5::ParseAddr("10.0.0.1:80"));
    f = r.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cmd, cmdSYNACK);
    EXPECT_EQ(f->sid, 5u);
    EXPECT_TRUE(f->data.empty());
    // A heartbeat request behind a header of an unknown command whose
    // length is not skipped.
    std::vector<uint8_t> b;
    AppendFrame(b, 11, 0);
    b[6] = 5;
    AppendFrame(b, cmdHeartRequest, 7);
    EXPECT_FALSE(RunCo(r.io, r.peer->Write(b)).ec);
    f = r.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cmd, cmdHeartResponse);
    EXPECT_EQ(f->sid, 7u);
    EXPECT_EQ(r.sess->NumStreams(), 1u);
  }
}

TEST(SessionTest, ClientRoleFrames) {
  Raw r(false);
  auto st = RunCo(r.io, r.sess->OpenStream());
  ASSERT_TRUE(st);
  // Data on an unknown stream is dropped; a zero-length data frame does
  // nothing; the stream's data arrives.
  asio::co_spawn(r.io, [&]() -> asio::awaitable<void> {
    co_await session::Send(*r.peer, cmdPSH, 9, Bytes("lost"));
    co_await session::Send(*r.peer, cmdPSH, 1, {});
    co_await session::Send(*r.peer, cmdPSH, 1, Bytes("data"));
  }, asio::detached);
  // The held settings and open leave with the first write (the pipe hands
  // it over only while the peer reads).
  asio::co_spawn(r.io, (*st)->Write(Bytes("q")), asio::detached);
  auto f = r.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cmd, cmdSettings);
  auto m = StringMapFromBytes(f->data);
  EXPECT_EQ(m.Get("v"), "2");
  EXPECT_EQ(m.Get("client"), "raw");
  EXPECT_EQ(m.Get("padding-md5"), r.pad->Load()->Md5);
  f = r.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cmd, cmdSYN);
  EXPECT_EQ(f->sid, 1u);
  f = r.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cmd, cmdPSH);
  EXPECT_EQ(Text(f->data), "q");
  std::vector<uint8_t> b(16);
  auto got = RunCo(r.io, (*st)->Read(b));
  ASSERT_FALSE(got.ec);
  EXPECT_EQ(std::string(b.begin(), b.begin() + long(got.n)), "data");
  // A rejected pushed scheme keeps the default.
  const std::string before = r.pad->Load()->Md5;
  r.Send(cmdUpdatePaddingScheme, 0, Bytes("no stop here"));
  // The peer closes the stream: reads end with the closed-connection error
  // and no close frame goes back.
  r.Send(cmdFIN, 1);
  got = RunCo(r.io, (*st)->Read(b));
  EXPECT_EQ(got.ec, make_error_code(NetErrc::closed));
  EXPECT_EQ(r.pad->Load()->Md5, before);
  // An alert ends the session.
  r.Send(cmdAlert, 0, Bytes("go away"));
  r.io.poll();
  EXPECT_TRUE(r.sess->IsClosed());
}

// A version 2 server that never answers the second open: the session
// ends after the watch.
TEST(SessionTest, UnansweredOpenClosesTheSession) {
  Raw r(false);
  ASSERT_TRUE(UpdatePaddingScheme(Bytes("stop=0"), *r.pad));
  auto s1 = RunCo(r.io, r.sess->OpenStream());
  ASSERT_TRUE(s1);
  asio::co_spawn(r.io, (*s1)->Write(Bytes("a")), asio::detached);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(r.Next());
  r.Send(cmdServerSettings, 0, Bytes("v=2"));
  r.io.poll();
  ASSERT_EQ(r.sess->PeerVersion(), 2);
  // Unpadded from here on, so each frame leaves alone.
  Result<StreamPtr> s2 = Error::New("not yet");
  asio::co_spawn(r.io, [&]() -> asio::awaitable<void> { s2 = co_await r.sess->OpenStream(); }, asio::detached);
  auto f = r.Next();
  r.io.poll();
  ASSERT_TRUE(s2);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cmd, cmdSYN);
  EXPECT_EQ(f->sid, 2u);
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> b(8);
  auto got = RunCo(r.io, (*s1)->Read(b));
  EXPECT_EQ(got.ec, make_error_code(NetErrc::closed));
  EXPECT_TRUE(r.sess->IsClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

// ---- receiving ----

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = uint8_t(x >> 16);
  }
  return b;
}

enum class ReadKind { Small, Large, Lent, Mixed };

// Reads n bytes the way kind says. Lent pieces are all held to the end, so
// a session that reused a lent block would show it in the bytes.
asio::awaitable<std::vector<uint8_t>> ReadAll(StreamPtr st, size_t n, ReadKind kind, size_t* lentPieces) {
  std::vector<uint8_t> got;
  std::vector<buf::Buffer> held;
  std::vector<uint8_t> b(kind == ReadKind::Small ? 1000 : 70000);
  for (size_t i = 0; got.size() < n; i++) {
    if (kind == ReadKind::Lent || (kind == ReadKind::Mixed && i % 2 == 0)) {
      buf::Buffer lb;
      const auto ec = co_await st->ReadBuffer(lb);
      if (ec) break;
      if (!lb.IsManaged()) ++*lentPieces;
      got.insert(got.end(), lb.Bytes().begin(), lb.Bytes().end());
      held.push_back(std::move(lb));
      continue;
    }
    auto r = co_await st->Read(b);
    if (r.ec) break;
    got.insert(got.end(), b.begin(), b.begin() + long(r.n));
  }
  // The held pieces still say what was copied out of them when they were
  // lent, after every later read.
  std::vector<uint8_t> again;
  for (auto& h : held) again.insert(again.end(), h.Bytes().begin(), h.Bytes().end());
  if (kind == ReadKind::Lent && again != got) got.clear();
  co_return got;
}

// Writes of every size (one frame, several frames in one write, the padded
// first writes of the default scheme) come back through the test server's
// echo whole, for readers with small and large buffers, lending readers
// and readers that mix both.
TEST(StreamReceive, BytesIntactAcrossSizesAndReaders) {
  const std::vector<size_t> sizes = {1, 7, 100, 8191, 8192, 16377, 32768, 65535, 65536, 70000, 200000, 1 << 20};
  const std::pair<ReadKind, const char*> kinds[] = {
      {ReadKind::Small, "small reads"}, {ReadKind::Large, "large reads"},
      {ReadKind::Lent, "lent pieces"},  {ReadKind::Mixed, "lent and copied in turn"}};
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    Pair p;
    auto st = p.Open("10.0.0.1:443");
    ASSERT_TRUE(st);
    size_t total = 0;
    std::vector<uint8_t> want;
    for (size_t i = 0; i < sizes.size(); i++) {
      auto part = Pattern(sizes[i], uint32_t(i));
      want.insert(want.end(), part.begin(), part.end());
      total += sizes[i];
    }
    bool wrote = false;
    asio::co_spawn(p.io, [](StreamPtr s, std::vector<size_t> sizes, bool* done) -> asio::awaitable<void> {
      for (size_t i = 0; i < sizes.size(); i++) {
        auto part = Pattern(sizes[i], uint32_t(i));
        auto w = co_await s->Write(part);
        if (w.ec || w.n != part.size()) co_return;
      }
      *done = true;
    }(*st, sizes, &wrote), asio::detached);
    size_t lent = 0;
    auto got = RunCo(p.io, ReadAll(*st, total, kind, &lent));
    EXPECT_TRUE(wrote);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    if (kind == ReadKind::Lent || kind == ReadKind::Mixed) {
      EXPECT_GT(lent, 0u);
    }
  }
}

// Reads that end without bytes (a deadline already passed, one set while
// the read waits, a cancelled read or lend) take nothing: the bytes that
// come after them reach the next read whole. A lent piece stays intact
// while the deadline fires and later data fills the session's buffers.
TEST(StreamReceive, ReadsEndedEarlyTakeNothing) {
  Raw r(false);
  auto st = r.OpenDrained();
  ASSERT_TRUE(st);
  std::vector<uint8_t> b(100000);
  auto readText = [&]() -> std::string {
    auto got = RunCo(r.io, st->Read(b));
    if (got.ec) return "error: " + got.ec.message();
    return std::string(b.begin(), b.begin() + long(got.n));
  };
  // A deadline that has passed.
  st->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(RunCo(r.io, st->Read(b)).ec, make_error_code(NetErrc::timeout));
  st->SetReadDeadline(net::kNoDeadline);
  r.Send(cmdPSH, 1, Bytes("one"));
  EXPECT_EQ(readText(), "one");

  // A deadline set while the read waits ends it.
  std::optional<net::IoResult> waiting;
  // Named: a coroutine lambda's captures live in the lambda, not the frame.
  auto waitingRead = [&]() -> asio::awaitable<void> { waiting = co_await st->Read(b); };
  asio::co_spawn(r.io, waitingRead(), asio::detached);
  r.io.poll();
  ASSERT_FALSE(waiting);
  st->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  RunCo(r.io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!waiting) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_EQ(waiting->ec, make_error_code(NetErrc::timeout));
  EXPECT_EQ(waiting->n, 0u);
  st->SetReadDeadline(net::kNoDeadline);
  r.Send(cmdPSH, 1, Bytes("two"));
  EXPECT_EQ(readText(), "two");

  // Cancelled reads and lends.
  for (bool lend : {false, true}) {
    SCOPED_TRACE(lend ? "lend" : "read");
    asio::cancellation_signal sig;
    std::optional<std::error_code> ended;
    buf::Buffer lb;
    auto op = [&]() -> asio::awaitable<void> {
      if (lend) {
        ended = co_await st->ReadBuffer(lb);
      } else {
        ended = (co_await st->Read(b)).ec;
      }
    };
    asio::co_spawn(r.io, op(), asio::bind_cancellation_slot(sig.slot(), asio::detached));
    r.io.poll();
    ASSERT_FALSE(ended);
    sig.emit(asio::cancellation_type::terminal);
    r.io.poll();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, std::make_error_code(std::errc::operation_canceled));
    EXPECT_EQ(lb.Len(), 0u);
    r.Send(cmdPSH, 1, Bytes(lend ? "four" : "three"));
    EXPECT_EQ(readText(), lend ? "four" : "three");
  }

  // A lent piece held across a deadline and later data.
  const auto big = Pattern(40000, 7);
  r.Send(cmdPSH, 1, big);
  buf::Buffer piece;
  ASSERT_FALSE(RunCo(r.io, st->ReadBuffer(piece)));
  ASSERT_EQ(piece.Len(), big.size());
  st->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(RunCo(r.io, st->Read(b)).ec, make_error_code(NetErrc::timeout));
  st->SetReadDeadline(net::kNoDeadline);
  for (uint32_t i = 0; i < 8; i++) {
    const auto more = Pattern(60000, 100 + i);
    r.Send(cmdPSH, 1, more);
    std::vector<uint8_t> got;
    while (got.size() < more.size()) {
      auto g = RunCo(r.io, st->Read(b));
      ASSERT_FALSE(g.ec);
      got.insert(got.end(), b.begin(), b.begin() + long(g.n));
    }
    EXPECT_TRUE(got == more);
  }
  EXPECT_TRUE(std::equal(big.begin(), big.end(), piece.Bytes().begin(), piece.Bytes().end()));
}

// A waiting reader wakes for the bytes that reach its stream, whether it
// sleeps with no deadline or with one still ahead, and a deadline that
// passes while it sleeps ends it; copying and lending readers alike.
TEST(StreamReceive, WaitingReadersWakeForDataAndDeadlines) {
  Raw r(false);
  auto st = r.OpenDrained();
  ASSERT_TRUE(st);
  struct Case {
    bool lend;
    bool deadlineAhead;
  };
  for (const auto c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.lend ? "lend" : "read") + (c.deadlineAhead ? ", deadline ahead" : ", no deadline"));
    std::vector<uint8_t> b(1000);
    std::optional<std::error_code> ended;
    std::string got;
    auto op = [&]() -> asio::awaitable<void> {
      if (c.lend) {
        buf::Buffer lb;
        ended = co_await st->ReadBuffer(lb);
        got.assign(lb.Bytes().begin(), lb.Bytes().end());
      } else {
        auto rr = co_await st->Read(b);
        ended = rr.ec;
        got.assign(b.begin(), b.begin() + long(rr.n));
      }
    };
    st->SetReadDeadline(c.deadlineAhead ? std::chrono::steady_clock::now() + std::chrono::hours(1) : net::kNoDeadline);
    asio::co_spawn(r.io, op(), asio::detached);
    r.io.poll();
    ASSERT_FALSE(ended);
    r.Send(cmdPSH, 1, Bytes("wake"));
    r.io.poll();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
    EXPECT_EQ(got, "wake");

    ended.reset();
    asio::co_spawn(r.io, op(), asio::detached);
    r.io.poll();
    ASSERT_FALSE(ended);
    st->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    r.io.poll();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, make_error_code(NetErrc::timeout));
    st->SetReadDeadline(net::kNoDeadline);
  }
}

// A bulk payload goes from the connection straight into a waiting
// reader's buffer. A reader that must end meanwhile (its deadline passes,
// it is cancelled) cuts that read short and returns what reached its
// buffer (or nothing); the rest of the payload comes whole with the next
// reads, none of it written into a buffer already given back.
TEST(StreamReceive, DirectReadsCutShortKeepEveryByte) {
  Raw r(false);
  auto st = r.OpenDrained();
  ASSERT_TRUE(st);
  std::vector<uint8_t> b(100000);
  auto readN = [&](size_t n) {
    std::vector<uint8_t> got;
    while (got.size() < n) {
      auto g = RunCo(r.io, st->Read(b));
      if (g.ec) break;
      got.insert(got.end(), b.begin(), b.begin() + long(g.n));
    }
    return got;
  };
  // A bulk payload first, taken by a waiting reader: the stream is then
  // the one whose reader the loop reads for.
  const auto first = Pattern(20000, 1);
  std::optional<net::IoResult> firstRead;
  auto readFirst = [&]() -> asio::awaitable<void> { firstRead = co_await st->Read(b); };
  asio::co_spawn(r.io, readFirst(), asio::detached);
  r.io.poll();
  r.Send(cmdPSH, 1, first);
  r.io.poll();
  ASSERT_TRUE(firstRead);
  ASSERT_EQ(firstRead->n, first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), b.begin()));
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "deadline");
    const auto data = Pattern(40000, cancel ? 3 : 2);
    // The header and, for the deadline, the first 10000 bytes; the rest
    // only after the read ended.
    const size_t early = cancel ? 0 : 10000;
    std::vector<uint8_t> head;
    AppendFrame(head, cmdPSH, 1, data);
    head.resize(kHeaderSize + early);
    asio::cancellation_signal sig;
    std::optional<net::IoResult> ended;
    auto op = [&]() -> asio::awaitable<void> { ended = co_await st->Read(b); };
    asio::co_spawn(r.io, op(), asio::bind_cancellation_slot(sig.slot(), asio::detached));
    r.io.poll();
    // A frame of an unknown stream (dropped): the loop then decides how to
    // read on while the reader waits.
    r.Send(cmdPSH, 9, Bytes("other"));
    bool wrote = false;
    auto write = [&]() -> asio::awaitable<void> {
      wrote = !(co_await r.peer->Write(head)).ec;
    };
    asio::co_spawn(r.io, write(), asio::detached);
    r.io.poll();
    ASSERT_TRUE(wrote);
    ASSERT_FALSE(ended);
    if (cancel) {
      sig.emit(asio::cancellation_type::terminal);
    } else {
      st->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    }
    RunCo(r.io, [](std::optional<net::IoResult>* e) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (!*e) {
        t.expires_after(std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
      }
    }(&ended));
    st->SetReadDeadline(net::kNoDeadline);
    std::vector<uint8_t> got;
    if (cancel) {
      EXPECT_EQ(ended->ec, std::make_error_code(std::errc::operation_canceled));
      EXPECT_EQ(ended->n, 0u);
    } else {
      EXPECT_FALSE(ended->ec);
      EXPECT_EQ(ended->n, early);
      got.assign(b.begin(), b.begin() + long(ended->n));
    }
    // b is the test's again: whatever the loop did with it now is a fault.
    std::fill(b.begin(), b.end(), 0);
    const std::vector<uint8_t> rest(data.begin() + long(early), data.end());
    asio::co_spawn(r.io, r.peer->Write(rest), asio::detached);
    auto more = readN(data.size() - got.size());
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_TRUE(got == data);
  }
}

// A stream's queued bytes: read after the peer's close (then the closed
// error), dropped by a close here. A stream nobody reads stops the loop
// once its queue is full, so other streams wait too and nothing grows
// without bound; reading it lets everything through.
TEST(StreamReceive, QueuesDrainAfterTheEndAndBoundTheLoop) {
  std::vector<uint8_t> b(1 << 17);
  Raw c(false);
  Drain(c.io, c.peer);
  auto s1 = RunCo(c.io, c.sess->OpenStream());
  auto s2 = RunCo(c.io, c.sess->OpenStream());
  ASSERT_TRUE(s1 && s2);
  {
    SCOPED_TRACE("the peer's close after data");
    c.Send(cmdPSH, 1, Bytes("tail"));
    c.Send(cmdFIN, 1);
    auto got = RunCo(c.io, (*s1)->Read(b));
    ASSERT_FALSE(got.ec);
    EXPECT_EQ(std::string(b.begin(), b.begin() + long(got.n)), "tail");
    EXPECT_EQ(RunCo(c.io, (*s1)->Read(b)).ec, make_error_code(NetErrc::closed));
  }
  auto s3 = RunCo(c.io, c.sess->OpenStream());
  ASSERT_TRUE(s3);
  const uint32_t id3 = (*s3)->ID();
  {
    SCOPED_TRACE("a stalled stream holds the loop");
    const size_t kBig = 3 << 20;
    const auto data = Pattern(kBig, 3);
    bool sent = false;
    auto send = [&]() -> asio::awaitable<void> {
      for (size_t off = 0; off < data.size(); off += 60000) {
        const size_t n = std::min<size_t>(60000, data.size() - off);
        const auto ec = co_await session::Send(*c.peer, cmdPSH, id3, std::span(data).subspan(off, n));
        if (ec) co_return;
      }
      co_await session::Send(*c.peer, cmdPSH, 2, Bytes("behind"));
      sent = true;
    };
    asio::co_spawn(c.io, send(), asio::detached);
    c.io.poll();
    EXPECT_FALSE(sent);
    std::vector<uint8_t> got;
    while (got.size() < data.size()) {
      auto g = RunCo(c.io, (*s3)->Read(b));
      ASSERT_FALSE(g.ec);
      got.insert(got.end(), b.begin(), b.begin() + long(g.n));
    }
    EXPECT_TRUE(got == data);
    auto behind = RunCo(c.io, (*s2)->Read(b));
    ASSERT_FALSE(behind.ec);
    EXPECT_EQ(std::string(b.begin(), b.begin() + long(behind.n)), "behind");
    c.io.poll();
    EXPECT_TRUE(sent);
  }
  {
    SCOPED_TRACE("a close here drops what was queued");
    c.Send(cmdPSH, 2, Bytes("dropped"));
    c.io.poll();
    (*s2)->Close();
    EXPECT_EQ(RunCo(c.io, (*s2)->Read(b)).ec, make_error_code(NetErrc::closed_pipe));
    // Also what the peer sent before its end.
    c.Send(cmdPSH, 3, Bytes("dropped too"));
    c.Send(cmdFIN, 3);
    c.io.poll();
    (*s3)->Close();
    EXPECT_EQ(RunCo(c.io, (*s3)->Read(b)).ec, make_error_code(NetErrc::closed));
  }
}

// ---- the pool ----

struct PoolFixture {
  asio::io_context io;
  PaddingHolderPtr serverPad = NewDefaultPaddingHolder();
  int dials = 0;
  std::vector<SessionPtr> servers;
  ClientPtr pool;

  explicit PoolFixture(ClientOptions opt) {
    if (!opt.padding) opt.padding = NewDefaultPaddingHolder();
    pool = Client::New(Context::Background(), [this](Context::Ptr) -> asio::awaitable<Result<net::ConnPtr>> {
      dials++;
      auto [a, b] = net::deadline::Pipe(io.get_executor());
      auto s = Session::NewServer(b, serverPad, EchoHandler());
      servers.push_back(s);
      asio::co_spawn(io, [s]() -> asio::awaitable<void> { co_await s->Run(); }, asio::detached);
      co_return net::ConnPtr(a);
    }, std::move(opt));
  }
  ~PoolFixture() {
    pool->Close();
    for (auto& s : servers) s->Close();
    io.poll();
  }
  StreamPtr Stream() {
    auto st = RunCo(io, pool->CreateStream(Context::Background()));
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return nullptr;
    RunCo(io, (*st)->Write(socks5::ParseAddr("10.0.0.1:80")));
    return *st;
  }
};

TEST(SessionPoolTest, TimeoutsBelowSixSecondsMeanThirty) {
  using std::chrono::seconds;
  struct Case {
    int given;
    int want;
  } cases[] = {{0, 30}, {5, 30}, {6, 6}, {60, 60}};
  for (const auto& c : cases) {
    auto pool = Client::New(Context::Background(), nullptr,
                            {.idleSessionCheckInterval = seconds(c.given), .idleSessionTimeout = seconds(c.given)});
    EXPECT_EQ(pool->Options().idleSessionTimeout, seconds(c.want));
    EXPECT_EQ(pool->Options().idleSessionCheckInterval, seconds(c.want));
    pool->Close();
  }
}

TEST(SessionPoolTest, ReuseNewestFirstAndCleanup) {
  PoolFixture f({.minIdleSession = 2});
  // Three streams at once need three sessions.
  auto a = f.Stream(), b = f.Stream(), c = f.Stream();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(f.dials, 3);
  for (auto& s : {a, b, c}) s->Close();
  EXPECT_EQ(f.pool->IdleSeqs(), (std::vector<uint64_t>{3, 2, 1}));
  // New streams take the newest idle session, then the next newest.
  auto d = f.Stream(), e = f.Stream();
  EXPECT_EQ(d->GetSession()->seq, 3u);
  EXPECT_EQ(e->GetSession()->seq, 2u);
  EXPECT_EQ(f.dials, 3);
  d->Close();
  e->Close();
  // All three idle past the limit: the oldest goes, the two newest stay.
  f.pool->idleCleanupExpTime(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  EXPECT_EQ(f.pool->IdleSeqs(), (std::vector<uint64_t>{3, 2}));
  EXPECT_EQ(f.pool->NumSessions(), 2u);
  f.io.poll();
  EXPECT_TRUE(f.servers[0]->IsClosed());
  // Idle since now is not before a limit in the past: nothing goes.
  f.pool->idleCleanupExpTime(std::chrono::steady_clock::now() - std::chrono::seconds(10));
  EXPECT_EQ(f.pool->IdleSeqs().size(), 2u);
  // After Close no stream can be made, and every session is closed.
  EXPECT_FALSE(f.pool->Close());
  auto late = RunCo(f.io, f.pool->CreateStream(Context::Background()));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "io: read/write on closed pipe");
  EXPECT_EQ(f.pool->NumSessions(), 0u);
  EXPECT_TRUE(f.pool->IdleSeqs().empty());
}

TEST(SessionPoolTest, DisableReuseGivesEachStreamItsSession) {
  PoolFixture f({.disableReuse = true});
  for (int i = 0; i < 3; i++) {
    auto s = f.Stream();
    ASSERT_TRUE(s);
    auto sess = s->GetSession();
    s->Close();
    EXPECT_TRUE(sess->IsClosed());
  }
  EXPECT_EQ(f.dials, 3);
  EXPECT_TRUE(f.pool->IdleSeqs().empty());
}

TEST(SessionPoolTest, FailuresAreWrapped) {
  asio::io_context io;
  auto pool = Client::New(Context::Background(), [](Context::Ptr) -> asio::awaitable<Result<net::ConnPtr>> {
    co_return Error::New("dial: refused");
  }, {.padding = NewDefaultPaddingHolder()});
  auto r = RunCo(io, pool->CreateStream(Context::Background()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to create session: dial: refused");
  pool->Close();
}

}  // namespace
}  // namespace veltrane::transport::anytls::session
