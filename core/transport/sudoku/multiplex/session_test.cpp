#include "core/transport/sudoku/multiplex/session.h"

#include "core/common/net/adapters.h"
#include "core/testing/async.h"
#include "core/transport/sudoku/address.h"
#include "core/transport/sudoku/obfs/sudoku/vectors_test.h"

#include <gtest/gtest.h>

#include <thread>

namespace veltrane::sudoku::multiplex {
namespace {

using testing::RunCo;

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

struct Frame {
  uint8_t type = 0;
  uint32_t id = 0;
  std::string payload;
};

asio::awaitable<Error> WriteFrame(net::Conn& c, uint8_t type, uint32_t id, std::string payload,
                                  std::optional<uint32_t> length = std::nullopt) {
  std::array<uint8_t, kFrameHeaderSize> h{};
  EncodeFrameHeader(h, type, id, length.value_or(static_cast<uint32_t>(payload.size())));
  std::vector<uint8_t> all(h.begin(), h.end());
  all.insert(all.end(), payload.begin(), payload.end());
  auto r = co_await c.Write(all);
  co_return Error(r.ec);
}

asio::awaitable<Result<Frame>> ReadFrame(net::Conn& c) {
  std::array<uint8_t, kFrameHeaderSize> h{};
  if (auto ec = co_await net::ReadFull(c, h); ec) co_return Error(ec);
  auto fh = DecodeFrameHeader(h);
  Frame f{fh.type, fh.id, std::string(fh.length, '\0')};
  std::span<uint8_t> p(reinterpret_cast<uint8_t*>(f.payload.data()), f.payload.size());
  if (!p.empty()) {
    if (auto ec = co_await net::ReadFull(c, p); ec) co_return Error(ec);
  }
  co_return f;
}

// A session on one end of a pipe, the raw frames at the other.
struct Raw {
  asio::io_context io;
  std::shared_ptr<net::Conn> peer;
  std::shared_ptr<Session> sess;
  // Over TCP: a pipe's writes would wait for the test to read.
  explicit Raw(bool server, SessionOptions opt = {}) {
    auto pair = testing::MakeTcpPair(io);
    peer = pair.server;
    auto s = server ? Session::NewServer(pair.client, std::move(opt)) : Session::NewClient(pair.client, std::move(opt));
    sess = *s;
  }
  // The close runs on the session's executor; streams nobody accepted go
  // with it.
  ~Raw() {
    sess->Close();
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  Frame Read() {
    auto f = RunCo(io, ReadFrame(*peer));
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : Frame{};
  }
  void Write(uint8_t type, uint32_t id, std::string payload) {
    auto e = RunCo(io, WriteFrame(*peer, type, id, std::move(payload)));
    EXPECT_FALSE(e);
  }
};

std::string ReadAll(asio::io_context& io, net::Conn& c, std::error_code* end) {
  auto task = [](net::Conn& s, std::error_code* out) -> asio::awaitable<std::string> {
    std::string got;
    std::vector<uint8_t> b(1 << 20);
    for (;;) {
      auto r = co_await s.Read(b);
      got.append(b.begin(), b.begin() + static_cast<long>(r.n));
      if (r.ec) {
        *out = r.ec;
        co_return got;
      }
    }
  };
  return RunCo(io, task(c, end));
}

TEST(SudokuMux, FrameHeaderAndResetReason) {
  std::array<uint8_t, kFrameHeaderSize> h{};
  EncodeFrameHeader(h, FrameData, 0, 0);
  EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.end()), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0}));
  EncodeFrameHeader(h, FrameFin, 0x01020304, 0xA0B0C0D0);
  EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.end()), (std::vector<uint8_t>{3, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
  auto d = DecodeFrameHeader(h);
  EXPECT_EQ(d.type, 3);
  EXPECT_EQ(d.id, 0x01020304u);
  EXPECT_EQ(d.length, 0xA0B0C0D0u);
  struct Case {
    std::string in, want;
  } cases[] = {{"  bye \r\n", "bye"}, {"", "reset"}, {" \t\r\n", "reset"}, {"a b", "a b"}};
  for (const auto& c : cases) EXPECT_EQ(ResetReason(B(c.in)), c.want) << c.in;
}

asio::awaitable<std::vector<uint8_t>> ReadBytes(net::Conn& c, size_t n) {
  std::vector<uint8_t> b(n);
  if (auto ec = co_await net::ReadFull(c, b); ec) b.clear();
  co_return b;
}

// Our frames are the fixture's, and the fixture's frames read as ours.
TEST(SudokuMux, FramesMatchTheFixture) {
  using testvec::Vec;
  std::array<uint8_t, kFrameHeaderSize> h{};
  EncodeFrameHeader(h, FrameData, 0, 0);
  EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.end()), Vec("mux.keepalive"));
  {
    Raw r(false);
    auto target = *EncodeAddress("example.com:443");
    auto s = RunCo(r.io, r.sess->OpenStream(target));
    ASSERT_TRUE(s);
    EXPECT_EQ(RunCo(r.io, ReadBytes(*r.peer, Vec("mux.open").size())), Vec("mux.open"));
    r.sess->SetNextIDForTest(6);
    auto s7 = RunCo(r.io, r.sess->OpenStream({}));
    ASSERT_TRUE(s7);
    EXPECT_EQ(r.Read().type, FrameOpen);
    std::vector<uint8_t> big(300000, 1);
    auto fut = testing::StartCo(r.io, (*s7)->Write(big));
    std::vector<uint8_t> heads;
    for (int i = 0; i < 3; ++i) {
      auto f = RunCo(r.io, ReadBytes(*r.peer, kFrameHeaderSize));
      heads.insert(heads.end(), f.begin(), f.end());
      auto len = DecodeFrameHeader(std::span<const uint8_t, kFrameHeaderSize>(f.data(), kFrameHeaderSize)).length;
      RunCo(r.io, ReadBytes(*r.peer, len));
    }
    EXPECT_EQ(heads, Vec("mux.data300000.headers"));
    r.sess->SetNextIDForTest(8);
    auto s9 = RunCo(r.io, r.sess->OpenStream({}));
    ASSERT_TRUE(s9);
    EXPECT_EQ(r.Read().type, FrameOpen);
    (*s9)->Close();
    EXPECT_EQ(RunCo(r.io, ReadBytes(*r.peer, kFrameHeaderSize)), Vec("mux.fin"));
  }
  {
    Raw r(true);
    auto open = Vec("mux.open");
    auto w = RunCo(r.io, r.peer->Write(open));
    ASSERT_FALSE(w.ec);
    auto acc = RunCo(r.io, r.sess->AcceptStream());
    ASSERT_TRUE(acc);
    EXPECT_EQ(DecodeAddress(acc->payload)->text, "example.com:443");
    EXPECT_EQ(acc->stream->ID(), 1u);
    // Past 4 MiB unread, stream 5 is reset with the fixture's frames.
    r.Write(FrameOpen, 5, "");
    std::string chunk(kMaxFramePayload, 'q');
    for (size_t i = 0; i < kMaxQueuedBytes / kMaxFramePayload; ++i) r.Write(FrameData, 5, chunk);
    r.Write(FrameData, 5, "!");
    EXPECT_EQ(RunCo(r.io, ReadBytes(*r.peer, Vec("mux.reset").size())), Vec("mux.reset"));
  }
}

TEST(SudokuMux, StreamsCarryDataBothWaysAndEndWithFin) {
  asio::io_context io;
  auto [a, b] = net::Pipe(io.get_executor());
  auto client = *Session::NewClient(a);
  auto server = *Session::NewServer(b);
  auto s = RunCo(io, client->OpenStream(B("target")));
  ASSERT_TRUE(s);
  auto acc = RunCo(io, server->AcceptStream());
  ASSERT_TRUE(acc);
  EXPECT_EQ(std::string(acc->payload.begin(), acc->payload.end()), "target");
  auto w = RunCo(io, (*s)->Write(B("hello")));
  EXPECT_EQ(w.n, 5u);
  (*s)->CloseWrite();
  std::error_code end;
  EXPECT_EQ(ReadAll(io, *acc->stream, &end), "hello");
  EXPECT_EQ(end, make_error_code(NetErrc::eof));
  auto w2 = RunCo(io, acc->stream->Write(B("back")));
  EXPECT_EQ(w2.n, 4u);
  acc->stream->CloseWrite();
  EXPECT_EQ(ReadAll(io, **s, &end), "back");
  EXPECT_EQ(end, make_error_code(NetErrc::eof));
  // Both directions ended: neither side routes the id any more.
  auto gone = [&] { return client->StreamsForTest() == 0 && server->StreamsForTest() == 0; };
  EXPECT_TRUE(RunCo(io, testing::Eventually(gone)));
  client->Close();
  server->Close();
  io.run_for(std::chrono::milliseconds(50));
}

TEST(SudokuMux, LargeWriteLeavesInDataFramesOf128KiB) {
  Raw r(false);
  auto s = RunCo(r.io, r.sess->OpenStream(B("x")));
  ASSERT_TRUE(s);
  auto open = r.Read();
  EXPECT_EQ(open.type, FrameOpen);
  EXPECT_EQ(open.id, 1u);
  EXPECT_EQ(open.payload, "x");
  std::vector<uint8_t> big(300000, 7);
  auto task = (*s)->Write(big);
  auto fut = testing::StartCo(r.io, std::move(task));
  std::vector<size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    auto f = r.Read();
    EXPECT_EQ(f.type, FrameData);
    sizes.push_back(f.payload.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{131072, 131072, 37856}));
  r.io.run_for(std::chrono::milliseconds(10));
  auto res = fut.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->n, 300000u);
  // Close is graceful: a FIN, never a RESET.
  (*s)->Close();
  auto fin = r.Read();
  EXPECT_EQ(fin.type, FrameFin);
  EXPECT_EQ(fin.id, 1u);
}

// Frames a peer sends and what the session answers.
TEST(SudokuMux, AnswersToPeerFrames) {
  {
    Raw r(true);
    r.Write(FrameOpen, 0, "");
    auto f = r.Read();
    EXPECT_EQ(f.type, FrameReset);
    EXPECT_EQ(f.id, 0u);
    EXPECT_EQ(f.payload, "invalid stream id");
    f = r.Read();
    EXPECT_EQ(f.type, FrameFin);
    EXPECT_EQ(f.id, 0u);
  }
  {
    Raw r(true);
    r.Write(FrameOpen, 5, "a");
    r.Write(FrameOpen, 5, "b");
    auto f = r.Read();
    EXPECT_EQ(f.type, FrameReset);
    EXPECT_EQ(f.id, 5u);
    EXPECT_EQ(f.payload, "stream already exists");
    EXPECT_EQ(r.Read().type, FrameFin);
    // The first stream keeps working.
    r.Write(FrameData, 5, "data");
    r.Write(FrameFin, 5, "");
    auto acc = RunCo(r.io, r.sess->AcceptStream());
    ASSERT_TRUE(acc);
    EXPECT_EQ(std::string(acc->payload.begin(), acc->payload.end()), "a");
    std::error_code end;
    EXPECT_EQ(ReadAll(r.io, *acc->stream, &end), "data");
    EXPECT_EQ(end, make_error_code(NetErrc::eof));
    // A second OPEN is never accepted.
    EXPECT_EQ(r.sess->StreamsForTest(), 1u);
  }
  {
    Raw r(false);
    auto s = RunCo(r.io, r.sess->OpenStream({}));
    ASSERT_TRUE(s);
    EXPECT_EQ(r.Read().type, FrameOpen);
    r.Write(FrameOpen, 9, "");
    auto f = r.Read();
    EXPECT_EQ(f.type, FrameReset);
    EXPECT_EQ(f.payload, "unexpected open");
    EXPECT_EQ(r.Read().type, FrameFin);
    // Keepalives and DATA for unknown ids are dropped without a word; the
    // next frame the peer reads is the reset's answer below.
    r.Write(FrameData, 0, "");
    r.Write(FrameData, 77, "zz");
    r.Write(FrameData, 1, "kept");
    r.Write(FrameReset, 1, "  gone away \r\n");
    std::error_code end;
    EXPECT_EQ(ReadAll(r.io, **s, &end), "kept");
    EXPECT_EQ(end, make_error_code(MuxErrc::reset));
    EXPECT_EQ((*s)->Err().Message(), "gone away");
    EXPECT_EQ(r.sess->StreamsForTest(), 0u);
    EXPECT_FALSE(r.sess->IsClosed());
  }
  {
    Raw r(false);
    auto s = RunCo(r.io, r.sess->OpenStream({}));
    ASSERT_TRUE(s);
    r.Write(FrameReset, 1, " ");
    std::error_code end;
    ReadAll(r.io, **s, &end);
    EXPECT_EQ((*s)->Err().Message(), "reset");
  }
}

// A peer cannot make a session hold more than kMaxStreams streams.
TEST(SudokuMux, StreamsPastTheLimitAreReset) {
  Raw r(true);
  auto flood = [](net::Conn& c) -> asio::awaitable<Error> {
    std::vector<uint8_t> all;
    for (uint32_t id = 1; id <= kMaxStreams + 1; ++id) {
      std::array<uint8_t, kFrameHeaderSize> h{};
      EncodeFrameHeader(h, FrameOpen, id, 0);
      all.insert(all.end(), h.begin(), h.end());
    }
    auto w = co_await c.Write(all);
    co_return Error(w.ec);
  };
  EXPECT_FALSE(RunCo(r.io, flood(*r.peer)));
  auto f = r.Read();
  EXPECT_EQ(f.type, FrameReset);
  EXPECT_EQ(f.id, kMaxStreams + 1);
  EXPECT_EQ(f.payload, "too many streams");
  EXPECT_EQ(r.Read().type, FrameFin);
  EXPECT_EQ(r.sess->StreamsForTest(), kMaxStreams);
  EXPECT_FALSE(r.sess->IsClosed());
}

TEST(SudokuMux, MalformedFramesCloseTheSession) {
  struct Case {
    uint8_t type;
    uint32_t length;
    std::string want;
  } cases[] = {
      {FrameData, 262145, "invalid mux frame length: 262145"},
      {9, 0, "unknown mux frame type: 9"},
      {0, 0, "unknown mux frame type: 0"},
  };
  for (const auto& c : cases) {
    Raw r(true);
    // No payload follows the over-long length: the header alone decides.
    auto e = RunCo(r.io, WriteFrame(*r.peer, c.type, 3, "", c.length));
    EXPECT_FALSE(e);
    auto closed = [&] { return r.sess->IsClosed(); };
    EXPECT_TRUE(RunCo(r.io, testing::Eventually(closed)));
    EXPECT_EQ(r.sess->CloseErr().Message(), c.want);
    auto acc = RunCo(r.io, r.sess->AcceptStream());
    EXPECT_FALSE(acc);
  }
}

TEST(SudokuMux, ReceiveQueueOverflowResetsTheStream) {
  Raw r(true);
  r.Write(FrameOpen, 1, "");
  std::string chunk(kMaxFramePayload, 'q');
  for (size_t i = 0; i < kMaxQueuedBytes / kMaxFramePayload; ++i) r.Write(FrameData, 1, chunk);
  auto acc = RunCo(r.io, r.sess->AcceptStream());
  ASSERT_TRUE(acc);
  // 4 MiB unread keeps the stream; one more byte resets it.
  r.io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(r.sess->StreamsForTest(), 1u);
  r.Write(FrameData, 1, "!");
  auto f = r.Read();
  EXPECT_EQ(f.type, FrameReset);
  EXPECT_EQ(f.id, 1u);
  EXPECT_EQ(f.payload, "mux receive queue full");
  EXPECT_EQ(r.Read().type, FrameFin);
  std::error_code end;
  auto got = ReadAll(r.io, *acc->stream, &end);
  EXPECT_EQ(got.size(), kMaxQueuedBytes);
  EXPECT_EQ(end, make_error_code(MuxErrc::queue_full));
  EXPECT_EQ(Error(end).Message(), "mux receive queue full");
}

TEST(SudokuMux, QueueFullReachesThePeerStreamToo) {
  asio::io_context io;
  auto [a, b] = net::Pipe(io.get_executor());
  auto client = *Session::NewClient(a);
  auto server = *Session::NewServer(b);
  auto s = RunCo(io, client->OpenStream({}));
  ASSERT_TRUE(s);
  std::vector<uint8_t> big(kMaxQueuedBytes + 1, 1);
  auto w = RunCo(io, (*s)->Write(big));
  EXPECT_EQ(w.n, big.size());
  std::error_code end;
  ReadAll(io, **s, &end);
  EXPECT_EQ(end, make_error_code(MuxErrc::reset));
  EXPECT_EQ((*s)->Err().Message(), "mux receive queue full");
  client->Close();
  server->Close();
  io.run_for(std::chrono::milliseconds(20));
}

TEST(SudokuMux, CarrierEndDeliversBufferedDataThenEOF) {
  Raw r(true);
  r.Write(FrameOpen, 1, "");
  r.Write(FrameData, 1, "last words");
  auto acc = RunCo(r.io, r.sess->AcceptStream());
  ASSERT_TRUE(acc);
  r.peer->Close();
  std::error_code end;
  EXPECT_EQ(ReadAll(r.io, *acc->stream, &end), "last words");
  EXPECT_TRUE(IsEOFCode(end)) << end.message();
  auto o = RunCo(r.io, r.sess->OpenStream({}));
  EXPECT_FALSE(o);
}

TEST(SudokuMux, StreamIdsWrapAndSkipIdsInUse) {
  Raw r(false);
  auto s1 = RunCo(r.io, r.sess->OpenStream({}));
  auto s2 = RunCo(r.io, r.sess->OpenStream({}));
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ((*s1)->ID(), 1u);
  EXPECT_EQ((*s2)->ID(), 2u);
  r.sess->SetNextIDForTest(UINT32_MAX - 1);
  auto s3 = RunCo(r.io, r.sess->OpenStream({}));
  auto s4 = RunCo(r.io, r.sess->OpenStream({}));
  ASSERT_TRUE(s3 && s4);
  EXPECT_EQ((*s3)->ID(), UINT32_MAX);
  // 0 carries keepalives, 1 and 2 are open.
  EXPECT_EQ((*s4)->ID(), 3u);
}

TEST(SudokuMux, PayloadLimitAndAcceptOnClient) {
  Raw r(false);
  std::vector<uint8_t> big(kMaxFramePayload + 1);
  auto o = RunCo(r.io, r.sess->OpenStream(big));
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "mux open failed: mux payload too large: 262145");
  EXPECT_EQ(r.sess->StreamsForTest(), 0u);
  auto a = RunCo(r.io, r.sess->AcceptStream());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "accept is not supported on client sessions");
  auto none = Session::NewClient(nullptr);
  EXPECT_EQ(none.error().Message(), "nil conn");
}

// A clock the test moves: each read of it moves it on by a microsecond,
// as real writes land a little after the tick that made them. Before its
// first tick it may write a frame at a given second.
struct ManualClock {
  int64_t now = 0;
  int ticks = 0;
  int maxTicks = 8;
  int64_t writeAt = -1;
  std::weak_ptr<Session> sess;
  MuxClock Make() {
    MuxClock c;
    c.NowNanos = [this] { return now += 1000; };
    c.SleepUntil = [this](int64_t until) -> asio::awaitable<bool> { return Sleep(this, until); };
    return c;
  }
  static asio::awaitable<bool> Sleep(ManualClock* self, int64_t until) {
    if (++self->ticks > self->maxTicks) co_return false;
    if (self->ticks == 1 && self->writeAt >= 0) {
      self->now = self->writeAt * 1'000'000'000;
      if (auto s = self->sess.lock()) {
        std::vector<uint8_t> none;
        auto opened = co_await s->OpenStream(std::move(none));
        (void)opened;
      }
    }
    self->now = std::max(self->now, until);
    co_return true;
  }
};

// Notes the clock's second at each keepalive header written.
class TimedConn final : public net::WrapperConn {
 public:
  TimedConn(net::ConnPtr c, ManualClock* clock) : net::WrapperConn(std::move(c)), clock_(clock) {}
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    static constexpr uint8_t kKeepalive[kFrameHeaderSize] = {2, 0, 0, 0, 0, 0, 0, 0, 0};
    if (b.size() == kFrameHeaderSize && std::equal(b.begin(), b.end(), kKeepalive)) {
      times.push_back(clock_->now / 1'000'000'000);
    }
    co_return co_await conn_->Write(b);
  }
  std::vector<int64_t> times;

 private:
  ManualClock* clock_;
};

TEST(SudokuMux, KeepaliveAfterWriteSilence) {
  struct Case {
    int64_t writeAt;  // seconds; a frame written then, or none
    std::vector<int64_t> want;
  } cases[] = {
      // Ticks at 15, 30, ... s: the first finds 15 s of silence, the next
      // only 15 s less a little since that keepalive, so they follow every
      // 30 s.
      {-1, {15, 45, 75, 105}},
      // A frame at 1 s postpones the first to the tick at 30 s.
      {1, {30, 60, 90, 120}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ManualClock clock;
    clock.writeAt = c.writeAt;
    auto pair = testing::MakeTcpPair(io);
    auto timed = std::make_shared<TimedConn>(pair.client, &clock);
    SessionOptions opt;
    opt.Clock = clock.Make();
    auto sess = *Session::NewClient(timed, opt);
    clock.sess = sess;
    auto done = [&] { return clock.ticks > clock.maxTicks; };
    EXPECT_TRUE(RunCo(io, testing::Eventually(done)));
    EXPECT_EQ(timed->times, c.want) << c.writeAt;
    sess->Close();
    io.run_for(std::chrono::milliseconds(10));
  }
}

TEST(SudokuMux, StreamsWorkFromAnotherExecutor) {
  asio::io_context sessIo, userIo;
  auto work = asio::make_work_guard(sessIo);
  std::thread t([&] { sessIo.run(); });
  auto [a, b] = net::Pipe(sessIo.get_executor());
  auto client = *Session::NewClient(a);
  auto server = *Session::NewServer(b);
  auto echo = [](std::shared_ptr<Session> srv) -> asio::awaitable<void> {
    auto acc = co_await srv->AcceptStream();
    if (!acc) co_return;
    std::vector<uint8_t> buf(1024);
    for (;;) {
      auto r = co_await acc->stream->Read(buf);
      if (r.n) (void)co_await acc->stream->Write(std::span<const uint8_t>(buf.data(), r.n));
      if (r.ec) break;
    }
    acc->stream->CloseWrite();
  };
  asio::co_spawn(sessIo, echo(server), asio::detached);
  auto s = RunCo(userIo, client->OpenStream({}));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->GetExecutor(), client->GetExecutor());
  auto w = RunCo(userIo, (*s)->Write(B("ping")));
  EXPECT_EQ(w.n, 4u);
  (*s)->CloseWrite();
  std::error_code end;
  EXPECT_EQ(ReadAll(userIo, **s, &end), "ping");
  client->Close();
  server->Close();
  work.reset();
  s->reset();
  sessIo.stop();
  t.join();
}

}  // namespace
}  // namespace veltrane::sudoku::multiplex
