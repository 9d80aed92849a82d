#include "core/transport/mux/session.h"

#include "core/common/net/adapters.h"
#include "core/common/net/session_parts.h"
#include "core/testing/async.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace veltrane::transport::mux {
namespace {

using testing::RunCo;

struct Kind {
  const char* name;
  Protocol protocol;
  uint8_t version;
  bool padding;
  bool windowed;  // a stalled stream leaves the others alone
  bool grows;     // our receive windows grow within the session's bounds
  bool shrinks;   // and shrink back while the reader falls behind
};

const Kind kKinds[] = {
    {"smux1", Protocol::Smux, 1, false, false, false, false},
    {"smux1_padded", Protocol::Smux, 1, true, false, false, false},
    {"smux2", Protocol::Smux, 2, false, true, true, true},
    {"smux2_padded", Protocol::Smux, 2, true, true, true, true},
    {"yamux", Protocol::Yamux, 0, false, true, true, true},
    {"yamux_padded", Protocol::Yamux, 0, true, true, true, true},
    {"h2mux", Protocol::H2Mux, 0, false, true, true, false},
    {"h2mux_padded", Protocol::H2Mux, 0, true, true, true, false},
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

asio::awaitable<std::vector<uint8_t>> ReadAll(net::ConnPtr c) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> b(10000);
  for (;;) {
    auto r = co_await c->Read(b);
    out.insert(out.end(), b.begin(), b.begin() + static_cast<long>(r.n));
    if (r.ec) break;
  }
  co_return out;
}

// Echoes every accepted stream until its end, then half-closes.
asio::awaitable<void> EchoStream(net::ConnPtr c) {
  std::vector<uint8_t> b(20000);
  for (;;) {
    auto r = co_await c->Read(b);
    if (r.n) {
      auto w = co_await c->Write(std::span(b).first(r.n));
      if (w.ec) break;
    }
    if (r.ec) break;
  }
  c->CloseWrite();
}

// Hands every accepted stream to serve, each on its own.
asio::awaitable<void> ServeEach(SessionPtr s, std::function<asio::awaitable<void>(net::ConnPtr)> serve) {
  for (;;) {
    auto c = co_await s->Accept();
    if (!c) co_return;
    asio::co_spawn(s->GetExecutor(), serve(*c), asio::detached);
  }
}

asio::awaitable<void> EchoServer(SessionPtr s) { co_await ServeEach(std::move(s), EchoStream); }

class MuxSession : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    pair = testing::MakeTcpPair(io);
    SessionConfig cfg;
    cfg.protocol = GetParam().protocol;
    cfg.smux_version = GetParam().version ? GetParam().version : 1;
    cfg.padding = GetParam().padding;
    client = Session::Client(pair.client, cfg);
    auto srv = RunCo(io, Session::Server(pair.server, SessionConfig{}));
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    server = *srv;
  }
  void TearDown() override {
    if (client) client->Close();
    if (server) server->Close();
    io.poll();
  }
  asio::io_context io;
  testing::TcpPair pair;
  SessionPtr client, server;
};

asio::awaitable<void> WriteAndEnd(net::ConnPtr c, std::vector<uint8_t> data) {
  auto w = co_await c->Write(data);
  if (!w.ec) c->CloseWrite();
}

// Writes and reads at once: the echo of a large write comes back while it
// is still going out.
asio::awaitable<bool> EchoRound(SessionPtr client, size_t size, uint8_t seed) {
  auto c = co_await client->Open();
  if (!c) co_return false;
  auto data = Pattern(size, seed);
  asio::co_spawn(co_await asio::this_coro::executor, WriteAndEnd(*c, data), asio::detached);
  auto back = co_await ReadAll(*c);
  co_return back == data;
}

// Runs n rounds at once; how many of them came out true.
asio::awaitable<int> AtOnce(int n, std::function<asio::awaitable<bool>(int)> round) {
  auto ex = co_await asio::this_coro::executor;
  int ok = 0;
  int done = 0;
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(ex, round(i), [&](std::exception_ptr, bool good) {
      ok += good;
      ++done;
    });
  }
  asio::steady_timer t(ex);
  while (done < n) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return ok;
}

TEST_P(MuxSession, ParallelStreamsCarryTheirBytesWhole) {
  asio::co_spawn(io, EchoServer(server), asio::detached);
  // Half-close each, then the whole echo comes back after the end of input.
  // More than a stream window each, so windows must reopen.
  auto c = client;
  int ok = RunCo(io, AtOnce(8, [c](int i) { return EchoRound(c, 300000, static_cast<uint8_t>(i)); }));
  EXPECT_EQ(ok, 8);
  EXPECT_FALSE(client->IsClosed());
}

asio::awaitable<int> ResetOneOfTwo(SessionPtr client) {
  auto a = co_await client->Open();
  if (!a) co_return -1;
  auto junk = Pattern(100000, 1);
  auto w = co_await (*a)->Write(junk);
  if (w.ec) co_return -2;
  (*a)->Close();
  bool good = co_await EchoRound(client, 500000, 9);
  co_return good ? 1 : 0;
}

TEST_P(MuxSession, ResetStreamLeavesTheOthersRunning) {
  asio::co_spawn(io, EchoServer(server), asio::detached);
  EXPECT_EQ(RunCo(io, ResetOneOfTwo(client)), 1);
  EXPECT_FALSE(client->IsClosed());
  EXPECT_FALSE(server->IsClosed());
}

// The server writes into a stream whose client never reads; another stream
// of the same session still goes through.
asio::awaitable<void> FloodStream(net::ConnPtr c) {
  // 8 MiB: more than any window or buffer of the session.
  auto chunk = Pattern(32768, 3);
  for (int i = 0; i < 256; ++i) {
    auto w = co_await c->Write(chunk);
    if (w.ec) co_return;
  }
}

asio::awaitable<void> FloodFirstEchoRest(SessionPtr s) {
  auto first = co_await s->Accept();
  if (!first) co_return;
  asio::co_spawn(s->GetExecutor(), FloodStream(*first), asio::detached);
  co_await EchoServer(s);
}

asio::awaitable<int> StalledAndBusy(SessionPtr client) {
  auto stalled = co_await client->Open();
  if (!stalled) co_return -1;
  auto w = co_await (*stalled)->Write(Pattern(1, 0));
  if (w.ec) co_return -2;
  bool good = co_await EchoRound(client, 700000, 5);
  (*stalled)->Close();
  co_return good ? 1 : 0;
}

TEST_P(MuxSession, StalledReaderDoesNotStopOtherStreams) {
  if (!GetParam().windowed) GTEST_SKIP() << "no per-stream windows";
  asio::co_spawn(io, FloodFirstEchoRest(server), asio::detached);
  EXPECT_EQ(RunCo(io, StalledAndBusy(client)), 1);
}

// Writes into a stream until told to stop, counting what got through; it
// may outlive the test's body, so it shares its counters.
struct Flood {
  size_t written = 0;
  bool stop = false;
};

asio::awaitable<void> FloodCounting(net::ConnPtr c, std::shared_ptr<Flood> f) {
  auto chunk = Pattern(32768, 3);
  while (!f->stop) {
    auto w = co_await c->Write(chunk);
    f->written += w.n;
    if (w.ec) co_return;
  }
}

asio::awaitable<void> AcceptFloodThenEcho(SessionPtr s, std::shared_ptr<Flood> f) {
  auto first = co_await s->Accept();
  if (!first) co_return;
  asio::co_spawn(s->GetExecutor(), FloodCounting(*first, f), asio::detached);
  co_await EchoServer(s);
}

// Opens the stream the flood goes into and never reads it, until the flood
// has made no progress for a while: what it got written then is what the
// two sessions and the sockets hold.
asio::awaitable<size_t> FloodUntilHeld(SessionPtr client, std::shared_ptr<Flood> f, net::ConnPtr* stalled) {
  auto c = co_await client->Open();
  if (!c) co_return 0;
  *stalled = *c;
  auto w = co_await (*c)->Write(Pattern(1, 0));
  if (w.ec) co_return 0;
  asio::steady_timer t(co_await asio::this_coro::executor);
  size_t last = 0;
  for (int still = 0, i = 0; still < 6 && i < 400; ++i) {
    t.expires_after(std::chrono::milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
    still = f->written == last && last > 0 ? still + 1 : 0;
    last = f->written;
  }
  co_return last;
}

TEST_P(MuxSession, StalledReaderHoldsBoundedMemoryAndItsCloseFreesIt) {
  // Small socket buffers, so the sessions' own buffering is what shows.
  for (auto* c : {pair.client.get(), pair.server.get()}) {
    c->Socket().set_option(asio::socket_base::send_buffer_size(65536));
    c->Socket().set_option(asio::socket_base::receive_buffer_size(65536));
  }
  auto flood = std::make_shared<Flood>();
  asio::co_spawn(io, AcceptFloodThenEcho(server, flood), asio::detached);
  net::ConnPtr stalled;
  size_t held = RunCo(io, FloodUntilHeld(client, flood, &stalled));
  // A window (256 KiB) holds the sender back where there is one; smux
  // version 1 has the receiver's session buffer (4 MiB) and a read
  // buffer's worth of frames, the sender's queue (1 MiB) and the sockets.
  size_t bound = GetParam().windowed ? yamux::InitialWindow + 32768 : size_t{8} << 20;
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, bound);
  // Closing the stalled stream drops what it held: the session goes on,
  // smux version 1 included, whose reader had stopped for it.
  flood->stop = true;
  stalled->Close();
  stalled.reset();
  auto c = client;
  EXPECT_EQ(RunCo(io, AtOnce(2, [c](int i) { return EchoRound(c, 400000, static_cast<uint8_t>(i)); })), 2);
  EXPECT_FALSE(client->IsClosed()) << client->Err().Message();
}

// Reads want bytes of c, then reads no more until the flood into it has
// made no progress for a while: what the flood got written beyond what was
// read is what the stream holds. That is its window and, with h2mux, the
// tail of a write the window cut short, which the sender queues (less
// than 16 KiB).
constexpr size_t kSenderTail = 16 << 10;
asio::awaitable<size_t> ReadThenHold(net::ConnPtr c, std::shared_ptr<Flood> f, size_t want) {
  std::vector<uint8_t> b(65536);
  size_t got = 0;
  while (got < want) {
    auto r = co_await c->Read(b);
    got += r.n;
    if (r.ec) co_return 0;
  }
  asio::steady_timer t(co_await asio::this_coro::executor);
  size_t last = 0;
  for (int still = 0, i = 0; still < 6 && i < 400; ++i) {
    t.expires_after(std::chrono::milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
    still = f->written == last ? still + 1 : 0;
    last = f->written;
  }
  co_return last - got;
}

// Opens a stream into which the server floods (the server's floods[i] for
// the stream held[i]), once the server has it.
asio::awaitable<bool> OpenFlooded(SessionPtr client, std::vector<std::shared_ptr<Flood>>* floods,
                                  std::vector<net::ConnPtr>* held) {
  auto c = co_await client->Open();
  if (!c) co_return false;
  held->push_back(*c);
  const auto one = Pattern(1, 0);
  auto w = co_await (*c)->Write(one);
  if (w.ec) co_return false;
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (floods->size() < held->size()) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// Opens a flooded stream, reads want bytes of it and then stops reading:
// what it holds then.
asio::awaitable<size_t> OpenReadThenHold(SessionPtr client, std::vector<std::shared_ptr<Flood>>* floods,
                                         std::vector<net::ConnPtr>* held, size_t want) {
  const bool opened = co_await OpenFlooded(client, floods, held);
  if (!opened) co_return 0;
  auto c = held->back();
  auto f = floods->back();
  co_return co_await ReadThenHold(std::move(c), std::move(f), want);
}

// Serves each stream the client opens with a counting flood of its own.
void ServeFloods(asio::io_context& io, SessionPtr server, std::vector<std::shared_ptr<Flood>>& floods) {
  asio::co_spawn(io, ServeEach(std::move(server), [&floods](net::ConnPtr c) {
                   floods.push_back(std::make_shared<Flood>());
                   return FloodCounting(std::move(c), floods.back());
                 }),
                 asio::detached);
}

TEST_P(MuxSession, GrownWindowsOfStalledReadersStayWithinTheirBounds) {
  if (!GetParam().grows) GTEST_SKIP() << "windows grow in yamux, smux version 2 and h2mux only";
  std::vector<std::shared_ptr<Flood>> floods;
  ServeFloods(io, server, floods);
  // Each reader keeps up for 12 MiB, so its window grows as far as it may,
  // then stops: the first ones take the session's growth, and each holds
  // no more than its window.
  std::vector<net::ConnPtr> held;
  size_t total = 0;
  std::vector<size_t> each;
  for (int i = 0; i < 4; ++i) {
    each.push_back(RunCo(io, OpenReadThenHold(client, &floods, &held, 12 << 20)));
    total += each.back();
    EXPECT_LE(each.back(), kMaxStreamWindow + kSenderTail) << "stream " << i;
  }
  EXPECT_GT(each[0], 2 * yamux::InitialWindow) << "the first window did not grow";
  EXPECT_LE(total, 4 * yamux::InitialWindow + kSessionWindowGrowth + 4 * kSenderTail)
      << each[0] << " " << each[1] << " " << each[2] << " " << each[3];
  // Closed streams give their growth back: a new one grows again.
  for (auto& f : floods) f->stop = true;
  for (auto& c : held) c->Close();
  size_t again = RunCo(io, OpenReadThenHold(client, &floods, &held, 12 << 20));
  EXPECT_GT(again, 2 * yamux::InitialWindow);
  EXPECT_LE(again, kMaxStreamWindow + kSenderTail);
  floods.back()->stop = true;
  held.back()->Close();
  EXPECT_FALSE(client->IsClosed()) << client->Err().Message();
}

TEST_P(MuxSession, StreamsOpenAtOnceShareTheSessionsGrowthEqually) {
  if (!GetParam().grows) GTEST_SKIP() << "windows grow in yamux, smux version 2 and h2mux only";
  std::vector<std::shared_ptr<Flood>> floods;
  ServeFloods(io, server, floods);
  std::vector<net::ConnPtr> held;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(RunCo(io, OpenFlooded(client, &floods, &held)));
  // Read one after the other: the first ones may not take the growth the
  // later ones are due.
  for (size_t i = 0; i < 4; ++i) {
    size_t h = RunCo(io, ReadThenHold(held[i], floods[i], 12 << 20));
    EXPECT_GT(h, yamux::InitialWindow) << "stream " << i << " did not grow";
    EXPECT_LE(h, yamux::InitialWindow + kSessionWindowGrowth / 4 + kSenderTail) << "stream " << i;
  }
  for (auto& f : floods) f->stop = true;
  for (auto& c : held) c->Close();
  EXPECT_FALSE(client->IsClosed()) << client->Err().Message();
}

// Reads fast bytes as they come, then slow bytes at 64 KiB each 5 ms, far
// slower than the flood, then stops: what the stream holds then.
asio::awaitable<size_t> FastSlowThenHold(SessionPtr client, std::vector<std::shared_ptr<Flood>>* floods,
                                         std::vector<net::ConnPtr>* held, size_t fast, size_t slow) {
  auto c = co_await client->Open();
  if (!c) co_return 0;
  held->push_back(*c);
  const auto one = Pattern(1, 0);
  auto w = co_await (*c)->Write(one);
  if (w.ec) co_return 0;
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (floods->empty()) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  std::vector<uint8_t> b(65536);
  size_t got = 0;
  while (got < fast) {
    auto r = co_await (*c)->Read(b);
    got += r.n;
    if (r.ec) co_return 0;
  }
  for (const size_t end = got + slow; got < end;) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
    auto r = co_await (*c)->Read(b);
    got += r.n;
    if (r.ec) co_return 0;
  }
  net::ConnPtr conn = *c;
  auto f = floods->front();
  const size_t written = co_await ReadThenHold(std::move(conn), std::move(f), 0);
  co_return written - got;
}

TEST_P(MuxSession, WindowOfAReaderThatFallsBehindShrinksBack) {
  if (!GetParam().shrinks) GTEST_SKIP() << "windows shrink back in yamux and smux version 2 only";
  std::vector<std::shared_ptr<Flood>> floods;
  ServeFloods(io, server, floods);
  // 12 MiB at full speed grow the window to some MiB; 6 MiB read slowly
  // take it back to about 256 KiB (a wait of the reader on a late frame
  // may double it once).
  std::vector<net::ConnPtr> held;
  size_t h = RunCo(io, FastSlowThenHold(client, &floods, &held, 12 << 20, 6 << 20));
  EXPECT_GT(h, 0u);
  EXPECT_LE(h, 2 * yamux::InitialWindow);
  floods[0]->stop = true;
  held[0]->Close();
  EXPECT_FALSE(client->IsClosed()) << client->Err().Message();
}

asio::awaitable<int> DeadlineThenData(SessionPtr client, SessionPtr server) {
  auto raw = co_await client->Open();
  if (!raw) co_return -1;
  auto c = net::NewDeadlineConn(*raw);
  auto w = co_await c->Write(Pattern(3, 0));
  if (w.ec) co_return -2;
  auto sc = co_await server->Accept();
  if (!sc) co_return -3;
  uint8_t b[8];
  c->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(30));
  auto r = co_await c->Read(b);
  if (!IsTimeoutCode(r.ec) || r.n) co_return -4;
  // The timed-out read took nothing: the next one gets the data.
  c->SetReadDeadline(net::kNoDeadline);
  auto data = Pattern(5, 9);
  w = co_await (*sc)->Write(data);
  if (w.ec) co_return -5;
  r = co_await c->Read(b);
  if (r.ec || r.n != 5 || !std::equal(data.begin(), data.end(), b)) co_return -6;
  co_return 1;
}

TEST_P(MuxSession, ReadDeadlineTimesOutAndLosesNothing) {
  EXPECT_EQ(RunCo(io, DeadlineThenData(client, server)), 1);
}

// One request, its status and one byte back, then the end: the shortest
// life a stream has.
asio::awaitable<void> AnswerOne(net::ConnPtr c) {
  auto req = co_await ReadStreamRequest(*c);
  if (!req) co_return;
  co_await WriteStatus(*c, {});
  const uint8_t one[] = {1};
  co_await c->Write(one);
  c->CloseWrite();
}

asio::awaitable<bool> ShortStream(SessionPtr client) {
  auto raw = co_await client->Open();
  if (!raw) co_return false;
  auto dest = socks5::AddrFromName("short.test", 1);
  auto st = NewClientStream(*raw, 0, *dest);
  uint8_t b[1] = {0};
  auto w = co_await st->Write(b);
  auto r = co_await st->Read(b);
  st->Close();
  co_return !w.ec && r.n == 1 && b[0] == 1;
}

// Each stream opened as soon as the last one is closed.
asio::awaitable<int> ShortStreamsInTurn(SessionPtr client, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    if (auto awaited = co_await ShortStream(client); !awaited) break;
    ++ok;
  }
  co_return ok;
}

TEST_P(MuxSession, ShortStreamsBackToBackAndAtOnce) {
  asio::co_spawn(io, ServeEach(server, AnswerOne), asio::detached);
  EXPECT_EQ(RunCo(io, ShortStreamsInTurn(client, 300)), 300);
  auto c = client;
  EXPECT_EQ(RunCo(io, AtOnce(100, [c](int) { return ShortStream(c); })), 100);
  EXPECT_EQ(RunCo(io, ShortStreamsInTurn(client, 300)), 300);
  EXPECT_FALSE(client->IsClosed()) << client->Err().Message();
  EXPECT_FALSE(server->IsClosed()) << server->Err().Message();
}

asio::awaitable<void> SendAndEnd(net::ConnPtr c, size_t n) {
  co_await c->Write(Pattern(n, 4));
  c->CloseWrite();
  uint8_t b[1];
  co_await c->Read(b);
}

// Reads one byte of each and closes: the bytes left unread must not keep
// their room in the session's window, or later streams stall.
asio::awaitable<int> TasteAndClose(SessionPtr client, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    auto c = co_await client->Open();
    if (!c) break;
    uint8_t b[1] = {0};
    auto w = co_await (*c)->Write(b);
    auto r = co_await (*c)->Read(b);
    (*c)->Close();
    if (w.ec || r.n != 1) break;
    ++ok;
  }
  co_return ok;
}

TEST_P(MuxSession, UnreadBytesOfClosedStreamsDoNotStallTheSession) {
  // 30 MB in all, more than any session-wide window.
  asio::co_spawn(io, ServeEach(server, [](net::ConnPtr c) { return SendAndEnd(std::move(c), 100000); }),
                 asio::detached);
  EXPECT_EQ(RunCo(io, TasteAndClose(client, 300)), 300);
}

// Writes of sizes on both sides of where payloads stop being copied out of
// the session's read buffer, so each stream's queue mixes both kinds.
std::vector<uint8_t> MixedWrites(uint8_t seed, std::vector<size_t>* sizes) {
  static const size_t kSizes[] = {1, 100, 8191, 8192, 20000, 32768, 40000, 3, 16384, 5000};
  std::vector<uint8_t> all;
  for (size_t i = 0; all.size() < 190000; ++i) {
    size_t n = kSizes[(i + seed) % std::size(kSizes)];
    sizes->push_back(n);
    auto p = Pattern(n, static_cast<uint8_t>(seed + i));
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

asio::awaitable<void> WriteMixed(net::ConnPtr c, std::shared_ptr<int> done) {
  uint8_t seed[1] = {0};
  auto r = co_await c->Read(seed);
  if (r.ec) co_return;
  std::vector<size_t> sizes;
  auto all = MixedWrites(seed[0], &sizes);
  size_t at = 0;
  for (size_t n : sizes) {
    auto part = std::span(all).subspan(at, n);
    auto w = co_await c->Write(part);
    if (w.ec) co_return;
    at += n;
  }
  c->CloseWrite();
  ++*done;
}

// Every stream's bytes arrive before any is read, then come out whole.
asio::awaitable<int> ReadAfterAllArrived(SessionPtr client, std::shared_ptr<int> done, int streams) {
  std::vector<net::ConnPtr> cs;
  for (int i = 0; i < streams; ++i) {
    auto c = co_await client->Open();
    if (!c) co_return -1;
    const uint8_t seed[1] = {static_cast<uint8_t>(i * 13)};
    auto w = co_await (*c)->Write(seed);
    if (w.ec) co_return -2;
    cs.push_back(*c);
  }
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; *done < streams && i < 1000; ++i) {
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
  int ok = 0;
  for (int i = 0; i < streams; ++i) {
    std::vector<size_t> sizes;
    auto want = MixedWrites(static_cast<uint8_t>(i * 13), &sizes);
    net::ConnPtr c = cs[static_cast<size_t>(i)];
    auto got = co_await ReadAll(c);
    ok += got == want;
  }
  co_return ok;
}

TEST_P(MuxSession, QueuedPayloadsOfAllSizesComeOutWhole) {
  // 20 streams of 190 kB: within each window and the smux version 1
  // session buffer, so all of it sits queued at once in many read buffers.
  auto done = std::make_shared<int>(0);
  asio::co_spawn(io, ServeEach(server, [done](net::ConnPtr c) { return WriteMixed(std::move(c), done); }),
                 asio::detached);
  EXPECT_EQ(RunCo(io, ReadAfterAllArrived(client, done, 20)), 20);
  EXPECT_FALSE(client->IsClosed()) << client->Err().Message();
}

// Writes data in pieces of mixed sizes, through WriteBuffer in managed
// buffers and through Write (only Write when not buffers), then
// half-closes.
asio::awaitable<void> WriteAsBuffers(net::ConnPtr c, std::vector<uint8_t> data, bool buffers = true) {
  const size_t sizes[] = {32768, 100, 20000, 32768, 9000, 4000, 32768, 60000};
  size_t at = 0;
  for (size_t i = 0; at < data.size(); ++i) {
    const size_t n = std::min(sizes[i % std::size(sizes)], data.size() - at);
    auto part = std::span<const uint8_t>(data).subspan(at, n);
    at += n;
    if (!buffers || i % 5 == 3) {
      auto w = co_await c->Write(part);
      if (w.ec) co_return;
      continue;
    }
    auto b = buf::Buffer::NewSize(n);
    b.Write(part);
    const std::error_code ec = co_await c->WriteBuffer(std::move(b));
    if (ec) co_return;
  }
  c->CloseWrite();
}

// Reads with ReadBuffer into fresh empty buffers and keeps all of them to
// the end; how many came back handed over in place of the reader's.
asio::awaitable<std::pair<std::vector<uint8_t>, size_t>> ReadAsBuffers(net::ConnPtr c) {
  std::vector<buf::Buffer> kept;
  size_t lent = 0;
  for (;;) {
    auto b = buf::Buffer::NewSize(16384);
    auto ec = co_await c->ReadBuffer(b);
    if (!b.IsEmpty()) {
      lent += !b.IsManaged();
      kept.push_back(std::move(b));
    }
    if (ec) break;
  }
  std::vector<uint8_t> out;
  for (const auto& b : kept) out.insert(out.end(), b.Bytes().begin(), b.Bytes().end());
  co_return std::pair{std::move(out), lent};
}

// Payloads handed over both ways: written buffers are queued as they are
// and read ones lent as the session received them. Readers hold every
// buffer to the end while more data flows on three streams at once, so a
// block reused or moved while lent would show as wrong bytes.
TEST_P(MuxSession, BuffersHandedOverKeepTheirBytesWhileHeld) {
  constexpr int kStreams = 3;
  asio::co_spawn(io, ServeEach(server, [](net::ConnPtr c) -> asio::awaitable<void> {
                   uint8_t seed = 0;
                   auto r = co_await c->Read(std::span(&seed, 1));
                   if (r.ec) co_return;
                   co_await WriteAsBuffers(c, Pattern(1500000, seed));
                 }),
                 asio::detached);
  auto lent = RunCo(io, [](SessionPtr client) -> asio::awaitable<std::vector<size_t>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<std::optional<std::pair<std::vector<uint8_t>, size_t>>>> reads;
    std::vector<size_t> lent;
    for (int i = 0; i < kStreams; ++i) {
      auto c = co_await client->Open();
      if (!c) co_return lent;
      const uint8_t seed = static_cast<uint8_t>(40 + i);
      co_await (*c)->Write(std::span(&seed, 1));
      auto p = std::make_shared<std::promise<std::optional<std::pair<std::vector<uint8_t>, size_t>>>>();
      reads.push_back(p->get_future());
      asio::co_spawn(ex, ReadAsBuffers(*c), [p](std::exception_ptr, std::pair<std::vector<uint8_t>, size_t> v) {
        p->set_value(std::move(v));
      });
    }
    for (int i = 0; i < kStreams; ++i) {
      const std::function<bool()> ready = [&] {
        return reads[static_cast<size_t>(i)].wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      };
      const bool done = co_await testing::Eventually(ready, std::chrono::seconds(25));
      if (!done) co_return lent;
      auto got = reads[static_cast<size_t>(i)].get();
      EXPECT_TRUE(got && got->first == Pattern(1500000, static_cast<uint8_t>(40 + i))) << "stream " << i;
      lent.push_back(got ? got->second : 0);
    }
    co_return lent;
  }(client));
  ASSERT_EQ(lent.size(), static_cast<size_t>(kStreams));
  // h2mux streams copy into the reader's buffer.
  if (GetParam().protocol != Protocol::H2Mux) {
    for (size_t n : lent) EXPECT_GT(n, 10u);
  }
  EXPECT_FALSE(client->IsClosed()) << client->Err().Message();
}

INSTANTIATE_TEST_SUITE_P(Kinds, MuxSession, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// The wake every session's tasks wait on: a Notify wakes each task then
// waiting, later and never inside Notify, and no task that waits after it;
// a cancelled wait ends with false and leaves the others waiting; tasks
// still waiting when the notifier goes wake.
struct Woken {
  int n = 0;
  int cancelled = 0;
};

asio::awaitable<void> WaitOnce(net::session_parts::Notifier* nt, std::shared_ptr<Woken> w) {
  const bool ok = co_await nt->Wait();
  ++w->n;
  w->cancelled += !ok;
}

TEST(MuxNotifier, WakesTheTasksThenWaitingAndNoOthers) {
  asio::io_context io;
  // A drained context stops; each poll goes on from there.
  auto Poll = [](asio::io_context& c) {
    c.restart();
    c.poll();
  };
  auto nt = std::make_unique<net::session_parts::Notifier>(io.get_executor());
  auto w = std::make_shared<Woken>();
  nt->Notify();  // nobody waits: nothing happens, nothing is kept
  asio::cancellation_signal sig;
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, WaitOnce(nt.get(), w), asio::detached);
  asio::co_spawn(io, WaitOnce(nt.get(), w), asio::bind_cancellation_slot(sig.slot(), asio::detached));
  Poll(io);
  EXPECT_EQ(w->n, 0);
  // The cancelled one ends alone, with false.
  sig.emit(asio::cancellation_type::terminal);
  Poll(io);
  EXPECT_EQ(w->n, 1);
  EXPECT_EQ(w->cancelled, 1);
  nt->Notify();
  EXPECT_EQ(w->n, 1) << "woken inside Notify";
  Poll(io);
  EXPECT_EQ(w->n, 4);
  EXPECT_EQ(w->cancelled, 1);
  // A wait begun after the wake waits for the next one; the cancelled
  // wait's slot no longer reaches the notifier.
  sig.emit(asio::cancellation_type::terminal);
  asio::co_spawn(io, WaitOnce(nt.get(), w), asio::detached);
  Poll(io);
  EXPECT_EQ(w->n, 4);
  nt->Notify();
  Poll(io);
  EXPECT_EQ(w->n, 5);
  // Gone while two wait: both wake.
  for (int i = 0; i < 2; ++i) asio::co_spawn(io, WaitOnce(nt.get(), w), asio::detached);
  Poll(io);
  nt.reset();
  Poll(io);
  EXPECT_EQ(w->n, 7);
  EXPECT_EQ(w->cancelled, 1);
}

// A session's tasks hold the session, whose notifiers hold their waits: a
// context that goes with tasks still waiting must free them, as it frees
// a timer's, or the whole cycle leaks.
struct NotifierHolder {
  explicit NotifierHolder(const asio::any_io_executor& ex) : n(ex) {}
  net::session_parts::Notifier n;
};

asio::awaitable<void> WaitHolding(std::shared_ptr<NotifierHolder> h) { co_await h->n.Wait(); }

TEST(MuxNotifier, PendingWaitsGoWithTheirContext) {
  std::weak_ptr<NotifierHolder> waited;
  std::shared_ptr<NotifierHolder> outlives;
  {
    asio::io_context io;
    auto h = std::make_shared<NotifierHolder>(io.get_executor());
    waited = h;
    for (int i = 0; i < 3; ++i) asio::co_spawn(io, WaitHolding(h), asio::detached);
    h.reset();
    outlives = std::make_shared<NotifierHolder>(io.get_executor());
    asio::co_spawn(io, WaitHolding(outlives), asio::detached);
    io.poll();
    EXPECT_FALSE(waited.expired());
  }
  EXPECT_TRUE(waited.expired()) << "the waiting tasks and what they hold outlived their context";
  // A notifier gone after its context: nothing left to wake or to leave.
  outlives.reset();
}

// A task's cancellation slot outlives the waits it was lent to: a cancel
// that comes after the wake, before the task has run, or after the
// notifier is gone, reaches nothing (AddressSanitizer sees a slot left
// pointing at a freed notifier). Each cancel is emitted on the context's
// thread, where it runs at once.
TEST(MuxNotifier, LateCancelsReachNoWait) {
  asio::io_context io;
  auto Poll = [](asio::io_context& c) {
    c.restart();
    c.poll();
  };
  auto w = std::make_shared<Woken>();
  auto nt = std::make_unique<net::session_parts::Notifier>(io.get_executor());
  asio::cancellation_signal woken, gone;
  asio::co_spawn(io, WaitOnce(nt.get(), w), asio::bind_cancellation_slot(woken.slot(), asio::detached));
  asio::co_spawn(io, WaitOnce(nt.get(), w), asio::bind_cancellation_slot(gone.slot(), asio::detached));
  Poll(io);
  asio::post(io, [&] {
    nt->Notify();
    woken.emit(asio::cancellation_type::terminal);
  });
  Poll(io);
  EXPECT_EQ(w->n, 2);
  asio::co_spawn(io, WaitOnce(nt.get(), w), asio::bind_cancellation_slot(gone.slot(), asio::detached));
  Poll(io);
  asio::post(io, [&] {
    nt.reset();
    gone.emit(asio::cancellation_type::terminal);
  });
  Poll(io);
  EXPECT_EQ(w->n, 3);
}

// Reads n bytes of c.
asio::awaitable<void> ReadN(net::ConnPtr c, size_t n) {
  std::vector<uint8_t> b(n);
  co_await net::ReadFull(*c, b);
}

// One smux version 2 update frame read from a raw peer's side; none when
// the next frame is not a whole update.
asio::awaitable<std::optional<smux::Update>> ReadUpdate(net::TcpConn& raw) {
  uint8_t upd[smux::HeaderSize + smux::UpdateSize];
  const std::error_code read_upd = co_await net::ReadFull(raw, upd);
  if (read_upd) co_return std::nullopt;
  smux::Frame f;
  auto n = smux::ParseFrame(upd, f);
  if (!n.ok() || *n != sizeof(upd) || f.header.cmd != smux::CmdUPD) co_return std::nullopt;
  auto u = smux::ParseUpdate(f.payload);
  if (!u) co_return std::nullopt;
  co_return *u;
}

// The first window update of a smux version 2 stream, from a raw peer's
// side: its reader waits with nothing queued, the peer sends half of the
// smaller of the window and 256 KiB, and the update that answers it.
asio::awaitable<smux::Update> FirstUpdate(SessionPtr client, std::shared_ptr<net::TcpConn> raw, uint32_t window) {
  auto c = co_await client->Open();
  if (!c) co_return smux::Update{};
  const size_t half = std::min(window, yamux::InitialWindow) / 2;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, ReadN(*c, half), asio::detached);
  // The reader runs first, up to its wait.
  co_await asio::post(ex, asio::use_awaitable);
  uint8_t syn[smux::HeaderSize];
  const std::error_code read_syn = co_await net::ReadFull(*raw, syn);
  if (read_syn) co_return smux::Update{};
  std::vector<uint8_t> frames;
  auto data = Pattern(half, 5);
  for (size_t at = 0; at < half; at += smux::MaxFrameSize) {
    const size_t n = std::min(smux::MaxFrameSize, half - at);
    smux::AppendFrame(frames, 2, smux::CmdPSH, 1, std::span(data).subspan(at, n));
  }
  auto w = co_await raw->Write(frames);
  if (w.ec) co_return smux::Update{};
  auto u = co_await ReadUpdate(*raw);
  EXPECT_TRUE(u.has_value());
  co_return u.value_or(smux::Update{});
}

// smux version 2 starts each stream's window at the configured one (256
// KiB unless set; kcptun sets it): the first update comes once half of it,
// or of the peer's starting 256 KiB, has been read, and tells it doubled,
// as its reader waited with nothing queued.
TEST(MuxWindow, SmuxVersion2StreamsStartAtTheConfiguredWindow) {
  for (uint32_t window : {uint32_t{64} << 10, uint32_t{1} << 20}) {
    SCOPED_TRACE(window);
    asio::io_context io;
    auto pair = testing::MakeTcpPair(io);
    SessionConfig cfg;
    cfg.smux_version = 2;
    cfg.stream_window = window;
    cfg.preface = false;
    cfg.keep_alive_interval = std::chrono::milliseconds(0);
    auto client = Session::Client(pair.client, cfg);
    auto u = RunCo(io, FirstUpdate(client, pair.server, window));
    EXPECT_EQ(u.consumed, std::min(window, yamux::InitialWindow) / 2);
    EXPECT_EQ(u.window, 2 * window);
    client->Close();
    io.poll();
  }
}

// A raw smux version 2 sender that keeps to the window each update tells
// (256 KiB before the first): total bytes to the client's stream 1, and
// every update it got.
asio::awaitable<std::vector<smux::Update>> SendWithinWindow(std::shared_ptr<net::TcpConn> raw, size_t total) {
  std::vector<smux::Update> got;
  uint8_t syn[smux::HeaderSize];
  const std::error_code read_syn = co_await net::ReadFull(*raw, syn);
  if (read_syn) co_return got;
  const auto data = Pattern(smux::MaxFrameSize, 4);
  smux::Update peer{0, yamux::InitialWindow};
  uint32_t sent = 0;
  while (sent < total) {
    const uint32_t room = peer.window - (sent - peer.consumed);
    if (room == 0 || sent - peer.consumed > peer.window) {
      auto u = co_await ReadUpdate(*raw);
      if (!u) co_return got;
      peer = *u;
      got.push_back(peer);
      continue;
    }
    std::vector<uint8_t> frames;
    for (uint32_t n = std::min<uint32_t>(room, static_cast<uint32_t>(total - sent)); n > 0;) {
      const uint32_t k = std::min<uint32_t>(n, smux::MaxFrameSize);
      smux::AppendFrame(frames, 2, smux::CmdPSH, 1, std::span(data).first(k));
      sent += k;
      n -= k;
    }
    const auto w = co_await raw->Write(frames);
    if (w.ec) co_return got;
  }
  co_return got;
}

asio::awaitable<size_t> ReadCounting(net::ConnPtr c, size_t total) {
  std::vector<uint8_t> b(65536);
  size_t got = 0;
  while (got < total) {
    auto r = co_await c->Read(b);
    got += r.n;
    if (r.ec) break;
  }
  co_return got;
}

asio::awaitable<std::vector<smux::Update>> ReadFromWindowedSender(SessionPtr client, std::shared_ptr<net::TcpConn> raw,
                                                                 size_t total, size_t* read) {
  auto c = co_await client->Open();
  if (!c) co_return std::vector<smux::Update>{};
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, ReadCounting(*c, total), [read](std::exception_ptr, size_t n) { *read = n; });
  auto send = SendWithinWindow(std::move(raw), total);
  co_return co_await std::move(send);
}

// A smux version 2 reader that keeps up sends an update each time half of
// the window it told last (256 KiB before the first) has been read, or
// once it waits with an eighth of it read: so a grown window takes few
// updates. With the window the peer knows ignored, an update came every
// 128 KiB whatever the window.
TEST(MuxWindow, SmuxVersion2UpdatesEachHalfOfTheToldWindow) {
  for (uint32_t window : {yamux::InitialWindow, uint32_t{1} << 20}) {
    SCOPED_TRACE(window);
    asio::io_context io;
    auto pair = testing::MakeTcpPair(io);
    SessionConfig cfg;
    cfg.smux_version = 2;
    cfg.stream_window = window;
    cfg.preface = false;
    cfg.keep_alive_interval = std::chrono::milliseconds(0);
    auto client = Session::Client(pair.client, cfg);
    const size_t total = 24 << 20;
    size_t read = 0;
    auto updates = RunCo(io, ReadFromWindowedSender(client, pair.server, total, &read));
    while (read < total && !client->IsClosed()) io.run_one();
    EXPECT_EQ(read, total);
    ASSERT_FALSE(updates.empty());
    smux::Update last{0, yamux::InitialWindow};
    for (const auto& u : updates) {
      const uint32_t since = u.consumed - last.consumed;
      // Sent by the read that crossed half of the told window (reads
      // take at most 64 KiB here), or by a wait after an eighth.
      EXPECT_GE(since, last.window / 8) << "at " << u.consumed;
      EXPECT_LT(since, last.window / 2 + 65536) << "at " << u.consumed;
      EXPECT_LE(u.window, kMaxStreamWindow);
      last = u;
    }
    // Never below where it started, so half of it or more between updates.
    EXPECT_GE(last.window, window);
    EXPECT_FALSE(client->IsClosed()) << client->Err().Message();
    client->Close();
    io.poll();
  }
}

// Reads c until its end, *got the bytes so far.
asio::awaitable<void> ReadProgress(net::ConnPtr c, std::shared_ptr<size_t> got) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto r = co_await c->Read(b);
    *got += r.n;
    if (r.ec) co_return;
  }
}

// From a raw smux version 2 peer: batches of bytes to stream 1, each once
// its reader has taken the last and waits again; the first update that
// comes back.
asio::awaitable<smux::Update> UpdateAfterDrains(SessionPtr client, std::shared_ptr<net::TcpConn> raw,
                                                std::vector<size_t> batches) {
  auto c = co_await client->Open();
  if (!c) co_return smux::Update{};
  auto got = std::make_shared<size_t>(0);
  size_t sent = 0;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, ReadProgress(*c, got), asio::detached);
  uint8_t syn[smux::HeaderSize];
  const std::error_code read_syn = co_await net::ReadFull(*raw, syn);
  if (read_syn) co_return smux::Update{};
  const auto data = Pattern(smux::MaxFrameSize, 6);
  for (const size_t n : batches) {
    std::vector<uint8_t> frames;
    for (size_t at = 0; at < n; at += smux::MaxFrameSize) {
      smux::AppendFrame(frames, 2, smux::CmdPSH, 1, std::span(data).first(std::min(smux::MaxFrameSize, n - at)));
    }
    const auto w = co_await raw->Write(frames);
    if (w.ec) co_return smux::Update{};
    sent += n;
    while (*got < sent) co_await asio::post(ex, asio::use_awaitable);
    // The reader goes on to its next read, with nothing queued.
    for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
  }
  auto u = co_await ReadUpdate(*raw);
  (*c)->Close();
  EXPECT_TRUE(u.has_value());
  co_return u.value_or(smux::Update{});
}

// A smux version 2 reader that has taken all that came and waits tells
// what it read once that is an eighth of the told window: with many
// streams a stream's bytes wait behind the others' on the way, and its
// sender would stand still until the reader got to half the window.
// Less than an eighth waits, so a reader keeping up with a trickle sends
// no flood of updates. Before, the first update came at half (128 KiB).
TEST(MuxWindow, SmuxVersion2ReaderWaitingWithAnEighthReadTellsIt) {
  struct Case {
    std::vector<size_t> batches;  // to half the starting window in all
    uint32_t consumed;            // the first update's
  };
  const Case cases[] = {
      {{64 << 10, 64 << 10}, 64 << 10},
      {{32 << 10, 96 << 10}, 32 << 10},
      {{16 << 10, 16 << 10, 96 << 10}, 32 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batches.front());
    asio::io_context io;
    auto pair = testing::MakeTcpPair(io);
    SessionConfig cfg;
    cfg.smux_version = 2;
    cfg.preface = false;
    cfg.keep_alive_interval = std::chrono::milliseconds(0);
    auto client = Session::Client(pair.client, cfg);
    auto u = RunCo(io, UpdateAfterDrains(client, pair.server, c.batches));
    EXPECT_EQ(u.consumed, c.consumed);
    // The window as it stands: it grows or shrinks at the half only.
    EXPECT_EQ(u.window, yamux::InitialWindow);
    EXPECT_FALSE(client->IsClosed()) << client->Err().Message();
    client->Close();
    io.poll();
  }
}

// Small smux version 2 windows on both sides: streams echoing at once
// never wait on each other's updates for good, a stalled reader's stream
// holds no more than its window and gets going again once it reads.
TEST(MuxWindow, SmallSmuxVersion2WindowsKeepStreamsGoing) {
  asio::io_context io;
  auto pair = testing::MakeTcpPair(io);
  SessionConfig cfg;
  cfg.smux_version = 2;
  cfg.stream_window = 64 << 10;
  auto client = Session::Client(pair.client, cfg);
  auto srv = RunCo(io, Session::Server(pair.server, cfg));
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  auto server = *srv;
  asio::co_spawn(io, EchoServer(server), asio::detached);
  EXPECT_EQ(RunCo(io, AtOnce(8, [client](int i) { return EchoRound(client, 700000, static_cast<uint8_t>(i)); })), 8);
  EXPECT_FALSE(client->IsClosed()) << client->Err().Message();
  client->Close();
  server->Close();
  io.poll();

  // The stalled reader, on a session whose server floods every stream.
  pair = testing::MakeTcpPair(io);
  client = Session::Client(pair.client, cfg);
  srv = RunCo(io, Session::Server(pair.server, cfg));
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  server = *srv;
  std::vector<std::shared_ptr<Flood>> floods;
  ServeFloods(io, server, floods);
  std::vector<net::ConnPtr> held;
  ASSERT_TRUE(RunCo(io, OpenFlooded(client, &floods, &held)));
  const size_t h = RunCo(io, ReadThenHold(held[0], floods[0], 1));
  // Its window, or the 256 KiB the peer may send before the first update.
  EXPECT_GT(h, 0u);
  EXPECT_LE(h, yamux::InitialWindow);
  EXPECT_EQ(RunCo(io, ReadCounting(held[0], 4 << 20)), size_t{4} << 20);
  floods[0]->stop = true;
  held[0]->Close();
  EXPECT_FALSE(client->IsClosed()) << client->Err().Message();
  client->Close();
  server->Close();
  io.poll();
}

asio::awaitable<std::error_code> ReadOnce(net::ConnPtr c) {
  uint8_t b[16];
  auto r = co_await c->Read(b);
  co_return r.ec;
}

// A peer that accepted the connection but answers nothing: the keep-alive
// ends the session and its stream's read fails instead of hanging.
TEST(MuxKeepAlive, SilentPeerFailsTheSession) {
  for (Protocol p : {Protocol::Smux, Protocol::Yamux, Protocol::H2Mux}) {
    asio::io_context io;
    auto pair = testing::MakeTcpPair(io);
    SessionConfig cfg;
    cfg.protocol = p;
    cfg.keep_alive_interval = std::chrono::milliseconds(20);
    cfg.keep_alive_timeout = std::chrono::milliseconds(100);
    auto s = Session::Client(pair.client, cfg);
    auto c = RunCo(io, s->Open());
    ASSERT_TRUE(c.ok());
    auto ec = RunCo(io, ReadOnce(*c));
    EXPECT_TRUE(ec) << ProtocolName(p);
    EXPECT_TRUE(s->IsClosed());
    EXPECT_EQ(s->Err().Message(), "mux: keep-alive timed out");
    auto again = RunCo(io, s->Open());
    EXPECT_FALSE(again.ok());
    pair.server->Close();
  }
}

// Floods the stream it is given with data, then ends it.
asio::awaitable<void> FloodAndEnd(net::ConnPtr c, std::vector<uint8_t> data) {
  auto w = co_await c->Write(data);
  if (!w.ec) c->CloseWrite();
}

// Opens a stream the server floods, leaves it unread until the session's
// reading is held for it and a few keep-alive timeouts more, then reads it
// all.
asio::awaitable<std::vector<uint8_t>> StallThenRead(SessionPtr client, std::chrono::milliseconds stall) {
  auto c = co_await client->Open();
  if (!c) co_return std::vector<uint8_t>{};
  auto w = co_await (*c)->Write(Pattern(1, 0));
  if (w.ec) co_return std::vector<uint8_t>{};
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!client->Held() && !client->IsClosed()) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  t.expires_after(stall);
  co_await t.async_wait(asio::use_awaitable);
  co_return co_await ReadAll(*c);
}

// smux version 1 stops reading the connection while its session buffer is
// full: the peer's pings go unread then, by our choice. A reader stalled
// for longer than the keep-alive timeout must not have its session failed
// for that; its bytes all arrive once it reads again.
TEST(MuxKeepAlive, ReadingHeldForAStalledReaderIsNoSilentPeer) {
  for (bool padding : {false, true}) {
    SCOPED_TRACE(padding);
    asio::io_context io;
    auto pair = testing::MakeTcpPair(io);
    SessionConfig cfg;
    cfg.padding = padding;
    // Time-out well above a loaded machine's scheduling gaps, the stall
    // three times longer.
    cfg.keep_alive_interval = std::chrono::milliseconds(100);
    cfg.keep_alive_timeout = std::chrono::milliseconds(500);
    cfg.session_buffer = 128 << 10;
    auto client = Session::Client(pair.client, cfg);
    auto srv = RunCo(io, Session::Server(pair.server, cfg));
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    const auto data = Pattern(2 << 20, 9);
    asio::co_spawn(io, ServeEach(*srv, [&data](net::ConnPtr c) { return FloodAndEnd(std::move(c), data); }),
                   asio::detached);
    auto got = RunCo(io, StallThenRead(client, std::chrono::milliseconds(1500)));
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_FALSE(client->IsClosed()) << client->Err().Message();
    EXPECT_FALSE((*srv)->IsClosed()) << (*srv)->Err().Message();
    client->Close();
    (*srv)->Close();
    io.poll();
  }
}

asio::awaitable<std::string> RefusedStream(SessionPtr client, SessionPtr server) {
  auto c = co_await client->Open();
  if (!c) co_return "open failed";
  auto dest = socks5::AddrFromName("example.com", 80);
  auto cs = NewClientStream(*c, 0, *dest);
  auto w = co_await cs->Write(Pattern(5, 1));
  if (w.ec) co_return "write failed";
  auto sc = co_await server->Accept();
  if (!sc) co_return "accept failed";
  auto req = co_await ReadStreamRequest(**sc);
  if (!req) co_return req.error().Message();
  if (socks5::String(req->destination) != "example.com:80") co_return "wrong destination";
  co_await WriteStatus(**sc, Error::New("dial tcp example.com:80: refused"));
  uint8_t b[8];
  auto r = co_await cs->Read(b);
  co_return r.ec == std::errc::connection_refused ? "refused" : "read: " + r.ec.message();
}

TEST(MuxStreamLayer, RequestRidesTheFirstWriteAndErrorStatusFailsTheRead) {
  asio::io_context io;
  auto pair = testing::MakeTcpPair(io);
  auto client = Session::Client(pair.client, SessionConfig{Protocol::Yamux});
  auto server = RunCo(io, Session::Server(pair.server, SessionConfig{}));
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(RunCo(io, RefusedStream(client, *server)), "refused");
  client->Close();
  (*server)->Close();
  io.poll();
}

asio::awaitable<std::string> BufferedFirstWrite(SessionPtr client, SessionPtr server) {
  auto c = co_await client->Open();
  if (!c) co_return "open failed";
  auto dest = socks5::AddrFromName("example.com", 443);
  auto cs = NewClientStream(*c, 0, *dest);
  // The relay writes and reads by buffer: the request and status still
  // ride along.
  buf::Buffer out = buf::Buffer::NewSize(16);
  const uint8_t ping[] = {'p', 'i', 'n', 'g'};
  out.Write(ping);
  auto ec = co_await cs->WriteBuffer(std::move(out));
  if (ec) co_return "write: " + ec.message();
  auto sc = co_await server->Accept();
  if (!sc) co_return "accept failed";
  auto req = co_await ReadStreamRequest(**sc);
  if (!req) co_return req.error().Message();
  co_await WriteStatus(**sc, {});
  const uint8_t pong[] = {'p', 'o', 'n', 'g'};
  co_await (*sc)->Write(pong);
  buf::Buffer in = buf::Buffer::NewSize(16);
  ec = co_await cs->ReadBuffer(in);
  if (ec) co_return "read: " + ec.message();
  co_return socks5::String(req->destination) + " " + std::string(in.Bytes().begin(), in.Bytes().end());
}

TEST(MuxStreamLayer, BufferWritesAndReadsKeepTheRequestAndStatus) {
  asio::io_context io;
  auto pair = testing::MakeTcpPair(io);
  auto client = Session::Client(pair.client, SessionConfig{Protocol::Smux});
  auto server = RunCo(io, Session::Server(pair.server, SessionConfig{}));
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(RunCo(io, BufferedFirstWrite(client, *server)), "example.com:443 pong");
  client->Close();
  (*server)->Close();
  io.poll();
}

// The bytes a client session without preface puts on the wire for one
// stream: open, the payloads in pieces of mixed sizes, half-close.
asio::awaitable<std::vector<uint8_t>> WireOf(Protocol protocol, uint8_t version, bool buffers,
                                             std::shared_ptr<net::TcpConn> raw, SessionPtr client, size_t wire) {
  auto c = co_await client->Open();
  EXPECT_TRUE(c.ok());
  if (!c) co_return std::vector<uint8_t>{};
  auto ex = co_await asio::this_coro::executor;
  auto data = Pattern(190000, 9);
  asio::co_spawn(ex, WriteAsBuffers(*c, std::move(data), buffers), asio::detached);
  std::vector<uint8_t> got(wire);
  auto ec = co_await net::ReadFull(*raw, got);
  EXPECT_FALSE(ec) << ec.message();
  co_return got;
}

// A raw peer's frames for the client's streams: data, or the end of the
// stream (no payload).
struct RawFrame {
  uint32_t sid;
  size_t size;  // 0: the stream's end
  uint8_t seed;
};

std::vector<uint8_t> RawFrames(Protocol p, uint8_t version, const std::vector<RawFrame>& frames) {
  std::vector<uint8_t> out;
  for (const RawFrame& f : frames) {
    auto data = Pattern(f.size, f.seed);
    if (p == Protocol::Smux) {
      smux::AppendFrame(out, version, f.size ? smux::CmdPSH : smux::CmdFIN, f.sid, data);
    } else if (f.size) {
      yamux::AppendData(out, 0, f.sid, data);
    } else {
      yamux::AppendControl(out, yamux::TypeWindowUpdate, yamux::FlagFIN, f.sid, 0);
    }
  }
  return out;
}

struct Lent {
  std::vector<size_t> sizes;  // of the buffers lent after the first read
  std::vector<uint8_t> bytes;  // all that stream 1 carried, in order
  std::vector<uint8_t> other;  // what stream 3 carried
};

// Stream 1's reader lends (one byte first, so the session knows it does),
// then a batch arrives with a frame of stream 3 in the middle; after an
// optional copying read of first bytes it lends and keeps every buffer
// while a second batch arrives behind them.
asio::awaitable<Lent> LendRuns(Protocol p, uint8_t version, SessionPtr client, std::shared_ptr<net::TcpConn> raw,
                               size_t first) {
  Lent out;
  auto s1 = co_await client->Open();
  auto s3 = co_await client->Open();
  if (!s1 || !s3) co_return out;
  const auto opening = RawFrames(p, version, {{1, 1, 9}});
  auto w = co_await raw->Write(opening);
  buf::Buffer one;
  const std::error_code got_one = co_await (*s1)->ReadBuffer(one);
  if (w.ec || got_one) co_return out;
  out.bytes.assign(one.Bytes().begin(), one.Bytes().end());
  const auto batch =
      RawFrames(p, version, {{1, 20000, 1}, {1, 9000, 2}, {3, 10000, 3}, {1, 16000, 4}, {1, 100, 5}, {3, 0, 0}});
  w = co_await raw->Write(batch);
  if (w.ec) co_return out;
  // Stream 3's end comes after every frame of the batch.
  out.other = co_await ReadAll(*s3);
  if (first) {
    std::vector<uint8_t> b(first);
    const std::error_code ec = co_await net::ReadFull(**s1, b);
    if (ec) co_return out;
    out.bytes.insert(out.bytes.end(), b.begin(), b.end());
  }
  std::vector<buf::Buffer> kept;
  for (int i = 0; i < 3; ++i) {
    buf::Buffer b;
    const std::error_code ec = co_await (*s1)->ReadBuffer(b);
    if (ec) co_return out;
    kept.push_back(std::move(b));
  }
  const auto later = RawFrames(p, version, {{1, 12000, 6}, {1, 12000, 7}, {1, 0, 0}});
  w = co_await raw->Write(later);
  if (w.ec) co_return out;
  for (;;) {
    buf::Buffer b;
    const std::error_code ec = co_await (*s1)->ReadBuffer(b);
    if (!b.IsEmpty()) kept.push_back(std::move(b));
    if (ec) break;
  }
  for (const auto& b : kept) {
    out.sizes.push_back(b.Len());
    out.bytes.insert(out.bytes.end(), b.Bytes().begin(), b.Bytes().end());
  }
  co_return out;
}

// Payloads of one stream that follow each other in what the session read
// are lent as one buffer, so a relay writes them on in one call; a frame
// of another stream between them, a copied small payload and a read
// buffer change end a run, a copying read before takes its bytes from the
// front, and buffers lent before keep their bytes while later runs join.
TEST(MuxLending, RunsOfAStreamsPayloadsAreLentWhole) {
  struct Case {
    const char* name;
    Protocol protocol;
    uint8_t version;
  };
  for (const Case& k : {Case{"smux1", Protocol::Smux, 1}, Case{"smux2", Protocol::Smux, 2},
                        Case{"yamux", Protocol::Yamux, 0}}) {
    for (size_t first : {size_t{0}, size_t{5000}}) {
      SCOPED_TRACE(std::string(k.name) + " after a read of " + std::to_string(first));
      asio::io_context io;
      auto pair = testing::MakeTcpPair(io);
      SessionConfig cfg;
      cfg.protocol = k.protocol;
      cfg.smux_version = k.version ? k.version : 1;
      cfg.preface = false;
      cfg.keep_alive_interval = std::chrono::milliseconds(0);
      auto client = Session::Client(pair.client, cfg);
      auto got = RunCo(io, LendRuns(k.protocol, cfg.smux_version, client, pair.server, first));
      std::vector<uint8_t> want = Pattern(1, 9);
      for (auto [n, seed] : {std::pair<size_t, uint8_t>{20000, 1}, {9000, 2}, {16000, 4}, {100, 5}, {12000, 6},
                             {12000, 7}}) {
        auto part = Pattern(n, seed);
        want.insert(want.end(), part.begin(), part.end());
      }
      EXPECT_TRUE(got.bytes == want) << got.bytes.size() << " bytes of " << want.size();
      EXPECT_TRUE(got.other == Pattern(10000, 3));
      EXPECT_EQ(got.sizes, (std::vector<size_t>{29000 - first, 16000, 100, 24000}));
      EXPECT_FALSE(client->IsClosed()) << client->Err().Message();
      client->Close();
      io.poll();
    }
  }
}

// Buffers handed to WriteBuffer put exactly the bytes of Write on the wire
// (the python fixture checks the latter), gathered from where they lie.
TEST(MuxWire, BufferWritesPutTheSameBytesAsWrites) {
  struct Case {
    const char* name;
    Protocol protocol;
    uint8_t version;
  };
  for (const Case& k : {Case{"smux1", Protocol::Smux, 1}, Case{"smux2", Protocol::Smux, 2},
                        Case{"yamux", Protocol::Yamux, 0}}) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> wires[2];
    for (bool buffers : {false, true}) {
      asio::io_context io;
      auto pair = testing::MakeTcpPair(io);
      SessionConfig cfg;
      cfg.protocol = k.protocol;
      cfg.smux_version = k.version ? k.version : 1;
      cfg.preface = false;
      cfg.keep_alive_interval = std::chrono::milliseconds(0);
      auto client = Session::Client(pair.client, cfg);
      // Open and end, and a header per piece of at most 32768 bytes of
      // the pieces WriteAsBuffers writes.
      const size_t head = k.protocol == Protocol::Smux ? smux::HeaderSize : yamux::HeaderSize;
      size_t frames = 2;
      const size_t sizes[] = {32768, 100, 20000, 32768, 9000, 4000, 32768, 60000};
      size_t left = 190000;
      for (size_t i = 0; left > 0; ++i) {
        const size_t n = std::min(sizes[i % std::size(sizes)], left);
        frames += (n + 32767) / 32768;
        left -= n;
      }
      wires[buffers] = RunCo(io, WireOf(k.protocol, k.version, buffers, pair.server, client, 190000 + frames * head));
      client->Close();
      io.poll();
    }
    EXPECT_FALSE(wires[0].empty());
    EXPECT_TRUE(wires[0] == wires[1]);
  }
}

}  // namespace
}  // namespace veltrane::transport::mux
