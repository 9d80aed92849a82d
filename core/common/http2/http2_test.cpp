#include "core/common/http2/http2.h"

#include "core/testing/async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

namespace veltrane::http2 {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using veltrane::testing::RunCo;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 31 + (i >> 13));
  return b;
}

asio::awaitable<std::vector<uint8_t>> ReadAll(net::Conn& c) {
  std::vector<uint8_t> out, b(50000);
  for (;;) {
    auto r = co_await c.Read(b);
    out.insert(out.end(), b.begin(), b.begin() + static_cast<long>(r.n));
    if (r.ec) break;
  }
  co_return out;
}

// Echoes the request body with status 200 and a header naming the path.
asio::awaitable<void> Echo(StreamPtr s) {
  s->Respond(200, {{"X-Path", s->Request().path}});
  std::vector<uint8_t> b(40000);
  for (;;) {
    auto r = co_await s->Read(b);
    if (r.n) {
      if (auto awaited = co_await s->Write(std::span(b).first(r.n)); awaited.ec) break;
    }
    if (r.ec) break;
  }
  s->CloseWrite();
}

struct Pair {
  asio::io_context io;
  SessionPtr client, server;
  explicit Pair(Handler h, Settings cs = {}, Settings ss = {}) {
    auto p = veltrane::testing::MakeTcpPair(io);
    // The accepted side keeps Nagle: small answers would wait for a
    // delayed ACK.
    p.server->Socket().set_option(asio::ip::tcp::no_delay(true));
    server = Session::Server(p.server, ss, std::move(h));
    client = Session::Client(p.client, cs);
  }
  ~Pair() {
    client->Close();
    server->Close();
    io.poll();
  }
};

RequestHead Post(std::string path) {
  RequestHead r;
  r.method = "POST";
  r.authority = "example.test";
  r.path = std::move(path);
  return r;
}

TEST(Http2Session, EchoesLargeBodiesBothWaysAtOnce) {
  Pair p(Echo);
  auto want = Pattern(6 << 20);
  auto got = RunCo(p.io, [&]() -> asio::awaitable<std::pair<ResponseHead, std::vector<uint8_t>>> {
    auto s = co_await p.client->Open(Post("/echo"));
    EXPECT_TRUE(s) << s.error().Message();
    auto st = *s;
    asio::co_spawn(
        p.io,
        [st, &want]() -> asio::awaitable<void> {
          co_await st->Write(want);
          st->CloseWrite();
        },
        asio::detached);
    auto head = co_await st->Response();
    EXPECT_TRUE(head);
    auto body = co_await ReadAll(*st);
    co_return std::make_pair(*head, body);
  }());
  EXPECT_EQ(got.first.status, 200);
  EXPECT_EQ(HeaderValue(got.first.headers, "x-path"), "/echo");
  EXPECT_EQ(got.second.size(), want.size());
  EXPECT_TRUE(got.second == want);
}

TEST(Http2Session, WindowsAboveDefaultAndBackPressure) {
  // The handler never reads: a megabyte fits the offered windows (the
  // protocol's default of 64 KiB would stall it); far more than the
  // windows does not, and the writer waits instead of buffering it all.
  auto hold = std::make_shared<std::vector<StreamPtr>>();
  Pair p([hold](StreamPtr s) -> asio::awaitable<void> {
    hold->push_back(s);
    co_await s->GetSession()->Wait();
  });
  auto r = RunCo(p.io, [&]() -> asio::awaitable<std::pair<size_t, size_t>> {
    auto s = co_await p.client->Open(Post("/sink"));
    auto st = *s;
    auto one = Pattern(1 << 20);
    auto w1 = co_await st->Write(one);
    EXPECT_FALSE(w1.ec);
    auto progress = std::make_shared<size_t>(0);
    asio::co_spawn(
        p.io,
        [st, progress]() -> asio::awaitable<void> {
          auto chunk = Pattern(256 << 10);
          for (int i = 0; i < 256; i++) {
            if (auto awaited = co_await st->Write(chunk); awaited.ec) co_return;
            *progress += chunk.size();
          }
        },
        asio::detached);
    asio::steady_timer t(p.io, 500ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return std::make_pair(w1.n, *progress);
  }());
  EXPECT_EQ(r.first, 1u << 20);
  EXPECT_LT(r.second, 64u << 20);
  hold->clear();
}

// The client learns each stream's window from the server's SETTINGS: the
// protocol's 65,535 until they arrive, then what the server offered.
TEST(Http2Session, PeerStreamWindowIsTheServersSetting) {
  for (int32_t offered : {int32_t{16} << 10, int32_t{65535}, int32_t{4} << 20}) {
    SCOPED_TRACE(offered);
    Settings ss;
    ss.streamWindow = offered;
    Pair p(Echo, {}, ss);
    EXPECT_EQ(p.client->PeerStreamWindow(), 65535u);
    auto status = RunCo(p.io, [&]() -> asio::awaitable<int> {
      auto s = co_await p.client->Open(Post("/echo"), false);
      if (!s) co_return 0;
      auto h = co_await (*s)->Response();
      co_return h ? h->status : -1;
    }());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(p.client->PeerStreamWindow(), uint32_t(offered));
  }
}

TEST(Http2Session, AStalledReaderHoldsUpNoOtherStream) {
  // The sink's handler reads nothing until the echo is done: its DATA,
  // arriving in the same reads as the echo's, waits in its queue while the
  // echo goes on, and later comes out whole and in order.
  auto sunk = std::make_shared<std::vector<uint8_t>>();
  auto go = std::make_shared<std::optional<asio::steady_timer>>();
  Pair p([sunk, go](StreamPtr s) -> asio::awaitable<void> {
    if (s->Request().path != "/sink") {
      co_await Echo(s);
      co_return;
    }
    boost::system::error_code ec;
    co_await (*go)->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    *sunk = co_await ReadAll(*s);
  });
  go->emplace(p.io, asio::steady_timer::time_point::max());
  const auto toSink = Pattern(2 << 20);
  const auto toEcho = [] {
    auto b = Pattern(3 << 20);
    std::reverse(b.begin(), b.end());
    return b;
  }();
  auto echoed = RunCo(p.io, [&]() -> asio::awaitable<std::vector<uint8_t>> {
    auto sink = co_await p.client->Open(Post("/sink"));
    auto echo = co_await p.client->Open(Post("/echo"));
    EXPECT_TRUE(sink && echo);
    if (!sink || !echo) co_return std::vector<uint8_t>{};
    for (const auto& flow : {std::pair{*sink, &toSink}, std::pair{*echo, &toEcho}}) {
      auto st = flow.first;
      auto data = flow.second;
      asio::co_spawn(
          p.io,
          [st, data]() -> asio::awaitable<void> {
            // Pieces smaller than a frame and larger, so frames of both
            // streams alternate on the connection.
            for (size_t at = 0, k = 10000; at < data->size(); at += k, k = k == 10000 ? 70000 : 10000) {
              auto piece = std::span(*data).subspan(at, std::min(k, data->size() - at));
              if (auto w = co_await st->Write(piece); w.ec) co_return;
            }
            st->CloseWrite();
          },
          asio::detached);
    }
    auto body = co_await ReadAll(**echo);
    (*go)->cancel();
    asio::steady_timer t(p.io);
    for (int i = 0; i < 1000 && sunk->size() < toSink.size(); i++) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return body;
  }());
  EXPECT_TRUE(echoed == toEcho) << echoed.size();
  EXPECT_TRUE(*sunk == toSink) << sunk->size();
  go->reset();  // before the io_context goes
}

using Sunk = std::shared_ptr<std::vector<std::vector<uint8_t>>>;
using Gate = std::shared_ptr<std::optional<asio::steady_timer>>;

// Fills the window of each of three streams the server does not read, then
// sends echo through a fourth: what came back, once the gate has let the
// three be read.
asio::awaitable<std::vector<uint8_t>> StallThreeThenEcho(SessionPtr client, Gate go, Sunk sunk,
                                                         std::shared_ptr<const std::vector<uint8_t>> toSink,
                                                         std::shared_ptr<const std::vector<uint8_t>> toEcho) {
  for (int i = 0; i < 3; i++) {
    auto sink = co_await client->Open(Post("/sink"));
    if (!sink) co_return std::vector<uint8_t>{};
    if (auto w = co_await (*sink)->Write(*toSink); w.ec) co_return std::vector<uint8_t>{};
    (*sink)->CloseWrite();
  }
  auto echo = co_await client->Open(Post("/echo"));
  if (!echo) co_return std::vector<uint8_t>{};
  auto st = *echo;
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [st, toEcho]() -> asio::awaitable<void> {
        if (auto w = co_await st->Write(*toEcho); w.ec) co_return;
        st->CloseWrite();
      },
      asio::detached);
  auto body = co_await ReadAll(*st);
  (*go)->cancel();
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 1000 && sunk->size() < 3; i++) {
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return body;
}

// Three stalled streams hold three quarters of the server's connection
// window unread: more than the half nghttp2 waits to be consumed before it
// gives the connection's room back. The echo's consumed bytes must still
// go back, or the connection stops for every stream.
TEST(Http2Session, StalledStreamsHoldingMostOfTheConnectionWindowStopNoOther) {
  auto sunk = std::make_shared<std::vector<std::vector<uint8_t>>>();
  auto go = std::make_shared<std::optional<asio::steady_timer>>();
  Settings ss;
  ss.streamWindow = 256 << 10;
  ss.connWindow = 1 << 20;
  Pair p(
      [sunk, go](StreamPtr s) -> asio::awaitable<void> {
        if (s->Request().path != "/sink") {
          co_await Echo(s);
          co_return;
        }
        boost::system::error_code ec;
        co_await (*go)->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        sunk->push_back(co_await ReadAll(*s));
      },
      {}, ss);
  go->emplace(p.io, asio::steady_timer::time_point::max());
  // The gate goes before the io_context, also when the echo times out.
  struct Ungate {
    Gate go;
    ~Ungate() { go->reset(); }
  } ungate{go};
  // A whole stream window for each sink: it fits, and stays unread.
  const auto toSink = std::make_shared<const std::vector<uint8_t>>(Pattern(256 << 10));
  const auto toEcho = std::make_shared<const std::vector<uint8_t>>(Pattern(3 << 20));
  auto echoed = RunCo(p.io, StallThreeThenEcho(p.client, go, sunk, toSink, toEcho));
  EXPECT_TRUE(echoed == *toEcho) << echoed.size();
  ASSERT_EQ(sunk->size(), 3u);
  for (const auto& got : *sunk) EXPECT_TRUE(got == *toSink) << got.size();
}

TEST(Http2Session, BodyEndSeenBehindDataTheReaderHadNoRoomFor) {
  // The handler reads with a buffer far smaller than a frame and answers
  // only once it has seen the body's end: the end must come through even
  // when its frame's DATA waited for the reader and nothing follows it.
  Pair p([](StreamPtr s) -> asio::awaitable<void> {
    std::vector<uint8_t> b(1000);
    size_t n = 0;
    for (;;) {
      auto r = co_await s->Read(b);
      n += r.n;
      if (r.ec) break;
    }
    s->Respond(200, {{"X-Got", std::to_string(n)}});
    s->CloseWrite();
  });
  static constexpr size_t kSizes[] = {1, 999, 1000, 1001, 30000, 70000, 200000};
  RunCo(p.io, [&]() -> asio::awaitable<void> {
    for (size_t size : kSizes) {
      auto s = co_await p.client->Open(Post("/count"));
      EXPECT_TRUE(s);
      if (!s) co_return;
      auto body = Pattern(size);
      co_await (*s)->Write(body);
      (*s)->CloseWrite();
      auto head = co_await (*s)->Response();
      EXPECT_TRUE(head);
      if (head) EXPECT_EQ(HeaderValue(head->headers, "x-got"), std::to_string(size));
      (*s)->Close();
    }
  }());
}

// Reads c to its end by lending: every third read is a plain one into a
// buffer of our own, and every lent buffer is kept to the end, so the
// session must read on into other buffers while the readers hold them.
struct Lent {
  std::vector<buf::Buffer> kept;
  size_t lent = 0;  // buffers that were the session's, not ours
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out;
    for (const auto& b : kept) out.insert(out.end(), b.Bytes().begin(), b.Bytes().end());
    return out;
  }
};

asio::awaitable<Lent> ReadAllLent(net::Conn& c) {
  Lent l;
  for (int i = 0;; i++) {
    buf::Buffer b = i % 3 == 2 ? buf::Buffer::NewSize(3000) : buf::Buffer();
    const bool ours = b.Cap() != 0;
    auto ec = co_await c.ReadBuffer(b);
    if (!b.IsEmpty()) {
      if (!ours) l.lent++;
      l.kept.push_back(std::move(b));
    }
    if (ec) break;
  }
  co_return l;
}

// Writes data in pieces below and above the size that is lent (and above
// a frame), so lent and copied DATA alternate in one stream's queue.
asio::awaitable<void> WriteMixed(StreamPtr st, const std::vector<uint8_t>* data) {
  static constexpr size_t kPieces[] = {100, 9000, 70000, 33, 20000, 8191, 8192};
  for (size_t at = 0, i = 0; at < data->size(); i++) {
    const size_t k = std::min(kPieces[i % std::size(kPieces)], data->size() - at);
    if (auto w = co_await st->Write(std::span(*data).subspan(at, k)); w.ec) co_return;
    at += k;
  }
  st->CloseWrite();
}

TEST(Http2Session, LentBuffersKeepTheirBytesWhileMoreDataArrives) {
  // Three streams at once whose handlers keep every buffer they were lent
  // until the body's end: 3 x 5 MiB, far more than the read buffers the
  // session may leave held, so it copies once that many are held.
  auto got = std::make_shared<std::vector<std::pair<std::string, Lent>>>();
  Pair p([got](StreamPtr s) -> asio::awaitable<void> {
    auto l = co_await ReadAllLent(*s);
    got->emplace_back(s->Request().path, std::move(l));
    s->Respond(200, {});
    s->CloseWrite();
  });
  std::vector<std::vector<uint8_t>> bodies;
  for (int i = 0; i < 3; i++) {
    auto b = Pattern((5 << 20) + static_cast<size_t>(i) * 777);
    std::rotate(b.begin(), b.begin() + i * 1234, b.end());
    bodies.push_back(std::move(b));
  }
  RunCo(p.io, [&]() -> asio::awaitable<void> {
    std::vector<StreamPtr> open;
    for (int i = 0; i < 3; i++) {
      auto s = co_await p.client->Open(Post("/" + std::to_string(i)));
      EXPECT_TRUE(s);
      if (!s) co_return;
      open.push_back(*s);
      asio::co_spawn(p.io, WriteMixed(*s, &bodies[static_cast<size_t>(i)]), asio::detached);
    }
    for (auto& s : open) {
      auto head = co_await s->Response();
      EXPECT_TRUE(head && head->status == 200);
    }
  }());
  ASSERT_EQ(got->size(), 3u);
  for (const auto& [path, l] : *got) {
    const auto& want = bodies[static_cast<size_t>(path[1] - '0')];
    EXPECT_GT(l.lent, 0u) << path;
    auto bytes = l.Bytes();
    EXPECT_EQ(bytes.size(), want.size()) << path;
    EXPECT_TRUE(bytes == want) << path;
  }
}

TEST(Http2Session, CancelledLendingReadsTakeNothing) {
  // The handler's reads race a timer that ends at once (or after a while,
  // before any data came): whichever wins, a read that lost took nothing,
  // so the body comes out whole and in order.
  auto got = std::make_shared<std::vector<uint8_t>>();
  auto cancelled = std::make_shared<int>(0);
  Pair p([got, cancelled](StreamPtr s) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0;; i++) {
      buf::Buffer b;
      t.expires_after(i == 0 ? 50ms : 0ms);
      auto r = co_await (s->ReadBuffer(b) || t.async_wait(asio::use_awaitable));
      if (r.index() == 1) {
        ++*cancelled;
        EXPECT_TRUE(b.IsEmpty());
        continue;
      }
      got->insert(got->end(), b.Bytes().begin(), b.Bytes().end());
      if (std::get<0>(r)) break;
    }
    s->Respond(200, {});
    s->CloseWrite();
  });
  const auto want = Pattern(3 << 20);
  RunCo(p.io, [&]() -> asio::awaitable<void> {
    auto s = co_await p.client->Open(Post("/race"));
    EXPECT_TRUE(s);
    if (!s) co_return;
    // The first read waits on an empty stream and is cancelled.
    asio::steady_timer t(p.io);
    t.expires_after(150ms);
    co_await t.async_wait(asio::use_awaitable);
    asio::co_spawn(p.io, WriteMixed(*s, &want), asio::detached);
    auto head = co_await (*s)->Response();
    EXPECT_TRUE(head);
  }());
  EXPECT_GE(*cancelled, 1);
  EXPECT_EQ(got->size(), want.size());
  EXPECT_TRUE(*got == want);
}

TEST(Http2Session, ManyStreamsEchoWhatTheyWereLent) {
  // 100 streams at once, each echoing every buffer it is lent as it comes
  // (the buffer is written, then let go): each client gets its own bytes.
  Pair p([](StreamPtr s) -> asio::awaitable<void> {
    s->Respond(200, {});
    for (;;) {
      buf::Buffer b;
      auto ec = co_await s->ReadBuffer(b);
      if (!b.IsEmpty()) {
        if (auto w = co_await s->Write(b.Bytes()); w.ec) break;
      }
      if (ec) break;
    }
    s->CloseWrite();
  });
  constexpr int kStreams = 100;
  std::vector<std::vector<uint8_t>> bodies;
  for (int i = 0; i < kStreams; i++) {
    auto b = Pattern(150000 + static_cast<size_t>(i) * 1001);
    std::rotate(b.begin(), b.begin() + i * 1499, b.end());
    bodies.push_back(std::move(b));
  }
  int good = RunCo(p.io, [&]() -> asio::awaitable<int> {
    std::vector<StreamPtr> open;
    for (int i = 0; i < kStreams; i++) {
      auto s = co_await p.client->Open(Post("/m"));
      EXPECT_TRUE(s);
      if (!s) co_return 0;
      open.push_back(*s);
      asio::co_spawn(p.io, WriteMixed(*s, &bodies[static_cast<size_t>(i)]), asio::detached);
    }
    int ok = 0;
    for (int i = 0; i < kStreams; i++) {
      auto back = co_await ReadAll(*open[static_cast<size_t>(i)]);
      ok += back == bodies[static_cast<size_t>(i)];
    }
    co_return ok;
  }());
  EXPECT_EQ(good, kStreams);
}

TEST(Http2Session, ALentBufferOutlivesItsSession) {
  // The handler keeps one lent buffer; the sessions end and are gone
  // before its bytes are looked at.
  auto kept = std::make_shared<std::optional<buf::Buffer>>();
  const auto want = Pattern(60000);
  {
    Pair p([kept](StreamPtr s) -> asio::awaitable<void> {
      buf::Buffer b;
      co_await s->ReadBuffer(b);
      kept->emplace(std::move(b));
      co_await s->GetSession()->Wait();
    });
    RunCo(p.io, [&]() -> asio::awaitable<void> {
      auto s = co_await p.client->Open(Post("/keep"));
      EXPECT_TRUE(s);
      if (!s) co_return;
      co_await (*s)->Write(want);
      asio::steady_timer t(p.io);
      for (int i = 0; i < 200 && !kept->has_value(); i++) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      p.client->Close();
      co_await p.server->Wait();
    }());
  }
  ASSERT_TRUE(kept->has_value());
  auto got = (*kept)->Bytes();
  ASSERT_GT(got.size(), 0u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
}

TEST(Http2Session, NoHandlerAnswers404) {
  asio::io_context io;
  auto pr = veltrane::testing::MakeTcpPair(io);
  auto server = Session::Server(pr.server, {}, nullptr);
  auto client = Session::Client(pr.client);
  auto st = RunCo(io, [&]() -> asio::awaitable<int> {
    auto s = co_await client->Open(Post("/x"), false);
    auto h = co_await (*s)->Response();
    co_return h ? h->status : -1;
  }());
  EXPECT_EQ(st, 404);
  client->Close();
  server->Close();
  io.poll();
}

TEST(Http2Session, PingWithoutAnswerEndsTheSession) {
  asio::io_context io;
  auto pr = veltrane::testing::MakeTcpPair(io);
  // The peer reads and never answers.
  asio::co_spawn(
      io,
      [c = pr.server]() -> asio::awaitable<void> {
        std::vector<uint8_t> b(4096);
        for (;;) {
          if (auto awaited = co_await c->Read(b); awaited.ec) break;
        }
      },
      asio::detached);
  Settings s;
  s.pingInterval = 100ms;
  s.pingTimeout = 200ms;
  auto client = Session::Client(pr.client, s);
  RunCo(io, client->Wait());
  EXPECT_EQ(client->Err().Message(), "http2: ping timed out");
  EXPECT_FALSE(client->Available());
  pr.server->Close();
  io.poll();
}

TEST(Http2Session, AnsweredPingsKeepTheSession) {
  Settings s;
  s.pingInterval = 50ms;
  s.pingTimeout = 200ms;
  Pair p(Echo, s);
  RunCo(p.io, []() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 600ms);
    co_await t.async_wait(asio::use_awaitable);
  }());
  EXPECT_TRUE(p.client->Available()) << p.client->Err().Message();
}

TEST(Http2Session, StreamsUsedFromAnotherWorker) {
  // The session lives on io1; a task of io2 opens and uses a stream.
  asio::io_context io1, io2;
  auto pr = veltrane::testing::MakeTcpPair(io1);
  auto server = Session::Server(pr.server, {}, Echo);
  auto client = Session::Client(pr.client);
  auto guard = asio::make_work_guard(io1);
  std::thread t([&] { io1.run(); });
  auto body = RunCo(io2, [&]() -> asio::awaitable<std::string> {
    auto s = co_await client->Open(Post("/w"));
    if (!s) co_return s.error().Message();
    std::string m = "across workers";
    co_await (*s)->Write(std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
    (*s)->CloseWrite();
    auto b = co_await ReadAll(**s);
    co_return std::string(b.begin(), b.end());
  }());
  EXPECT_EQ(body, "across workers");
  client->Close();
  server->Close();
  guard.reset();
  t.join();
}

TEST(Http2Transport, OneDialForConcurrentRequestsAndHook) {
  asio::io_context io;
  std::vector<SessionPtr> servers;
  int dials = 0;
  Transport tr([&](Context::Ptr) -> asio::awaitable<Result<net::ConnPtr>> {
    dials++;
    asio::steady_timer t(io, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    auto p = veltrane::testing::MakeTcpPair(io);
    servers.push_back(Session::Server(p.server, {}, Echo));
    co_return net::ConnPtr(p.client);
  });
  auto addr = std::make_shared<httputils::NetAddr>();
  auto ctx = httputils::NewAddrContext(addr, Context::Background());
  int ok = RunCo(io, [&]() -> asio::awaitable<int> {
    auto count = std::make_shared<int>(0);
    for (int i = 0; i < 5; i++) {
      asio::co_spawn(
          io,
          [&, count]() -> asio::awaitable<void> {
            auto s = co_await tr.Open(ctx, Post("/c"), false);
            if (!s) co_return;
            auto resp = co_await (*s)->Response();
            if (resp) ++*count;
          },
          asio::detached);
    }
    asio::steady_timer t(io, 500ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return *count;
  }());
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(dials, 1);
  EXPECT_TRUE(addr->RemoteAddr().IsValid());
  EXPECT_TRUE(addr->LocalAddr().IsValid());
  EXPECT_EQ(tr.PeerStreamWindow(), uint32_t(Settings{}.streamWindow));
  tr.CloseIdleConnections();
  EXPECT_EQ(tr.Current(), nullptr);
  EXPECT_EQ(tr.PeerStreamWindow(), 65535u);
  tr.Close();
  auto after = RunCo(io, tr.Open(ctx, Post("/c")));
  EXPECT_EQ(after.error().Message(), "http2: transport closed");
  for (auto& s : servers) s->Close();
  io.poll();
}

// A CONNECT carries only :method and :authority (nghttp2 on the server
// refuses one with a path) and its bodies stay open both ways.
TEST(Http2Session, ConnectTunnelCarriesBytesBothWays) {
  RequestHead seen;
  Pair p([&](StreamPtr s) -> asio::awaitable<void> {
    seen = s->Request();
    co_await Echo(s);
  });
  auto got = RunCo(p.io, [&]() -> asio::awaitable<std::string> {
    RequestHead r;
    r.method = "CONNECT";
    r.authority = "target.test:443";
    auto s = co_await p.client->Open(r);
    if (!s) co_return "open: " + s.error().Message();
    auto head = co_await (*s)->Response();
    if (!head) co_return "head: " + head.error().Message();
    std::string out;
    for (std::string part : {"first", "second"}) {
      co_await (*s)->Write(std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
      std::vector<uint8_t> b(64);
      auto n = co_await (*s)->Read(b);
      out += std::string(b.begin(), b.begin() + long(n.n)) + ",";
    }
    co_return out + std::to_string(head->status);
  }());
  EXPECT_EQ(got, "first,second,200");
  EXPECT_EQ(seen.method, "CONNECT");
  EXPECT_EQ(seen.authority, "target.test:443");
  EXPECT_EQ(seen.path, "");
  EXPECT_EQ(seen.scheme, "");
}

// Tunnel streams handed to a receiver: a write without a head answers 200,
// Reset reaches the peer with its code, a close before the peer ends
// cancels the stream, and the client refuses an answer other than 200.
TEST(Http2Session, ReceivedTunnelStreamsAnswerResetAndCancel) {
  asio::io_context io;
  auto p = veltrane::testing::MakeTcpPair(io);
  Settings ts;
  ts.tunnel = true;
  std::vector<StreamPtr> got;
  auto server = Session::ServerStreams(p.server, ts, [&](StreamPtr s) {
    got.push_back(s);
    auto turn = got.size();
    if (turn == 1) {
      asio::co_spawn(io, [](StreamPtr s) -> asio::awaitable<void> {
        const uint8_t hi[] = {'h', 'i'};
        co_await s->Write(hi);
      }(s), asio::detached);
    } else if (turn == 2) {
      s->Reset(0x7);
    } else if (turn == 3) {
      s->Close();
    } else {
      s->Respond(403, {});
    }
  });
  auto client = Session::Client(p.client, ts);
  auto out = RunCo(io, [&]() -> asio::awaitable<std::string> {
    RequestHead r;
    r.method = "CONNECT";
    r.authority = "127.0.0.1:0";
    std::string res;
    for (int i = 0; i < 4; i++) {
      auto s = co_await client->Open(r);
      if (!s) co_return "open: " + s.error().Message();
      auto head = co_await (*s)->Response();
      std::vector<uint8_t> b(8);
      auto n = co_await (*s)->Read(b);
      res += (head ? std::to_string(head->status) : head.error().Message()) + " " +
             std::string(b.begin(), b.begin() + long(n.n)) + " " + std::to_string((*s)->ResetCode()) + ";";
    }
    co_return res;
  }());
  EXPECT_EQ(out,
            "200 hi 0;"
            "http2: stream reset before the response  7;"
            "http2: stream reset before the response  8;"
            "403  7;");
  client->Close();
  server->Close();
  io.poll();
}

// A client's close before the server has ended the stream: END_STREAM,
// and a reset (CANCEL) only when the server does not end the stream within
// the grace, goes on sending, or had sent what the reader left unread.
TEST(Http2Session, ClientCloseEndsTheStreamAndResetsOnlyWhenItMust) {
  struct Case {
    std::string path;
    std::chrono::milliseconds grace;
    size_t readFirst;  // bytes the client reads of the server's "hi" first
    uint32_t wantCode;
    bool wantEnded;  // whether our END_STREAM reached the handler
  };
  const std::vector<Case> cases = {
      {"/ends", 1h, 2, 0, true},      // the server ends after our END_STREAM
      {"/holds", 100ms, 2, 8, true},  // it never ends: reset after the grace
      {"/floods", 1h, 2, 8, true},    // it sends on: reset after 64 KiB
      {"/holds", 1h, 1, 8, false},    // "i" left unread: reset at once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " read " + std::to_string(c.readFirst));
    auto seen = std::make_shared<std::optional<std::pair<bool, uint32_t>>>();  // body ended, reset code
    Settings cs;
    cs.closeGrace = c.grace;
    Pair p(
        [seen](StreamPtr s) -> asio::awaitable<void> {
          const uint8_t hi[] = {'h', 'i'};
          co_await s->Write(hi);
          std::vector<uint8_t> b(64);
          net::IoResult r;
          do {
            r = co_await s->Read(b);
          } while (!r.ec);
          const bool ended = IsEOFCode(r.ec);
          const std::string path = s->Request().path;
          std::vector<uint8_t> chunk(path == "/floods" ? 16384 : 1);
          while (ended && path != "/ends") {
            if (auto w = co_await s->Write(chunk); w.ec) break;
            if (path == "/holds") co_await veltrane::testing::SleepFor(20ms);
          }
          *seen = std::make_pair(ended, s->ResetCode());
        },
        cs);
    auto ok = RunCo(p.io, [&]() -> asio::awaitable<bool> {
      auto s = co_await p.client->Open(Post(c.path));
      if (!s) co_return false;
      std::vector<uint8_t> b(c.readFirst);
      size_t got = 0;
      while (got < c.readFirst) {
        auto r = co_await (*s)->Read(std::span(b).subspan(got));
        if (r.ec) co_return false;
        got += r.n;
      }
      (*s)->Close();
      s = Error::New("dropped");
      std::function<bool()> done = [&] { return seen->has_value(); };
      co_return co_await veltrane::testing::Eventually(done, 20s);
    }());
    ASSERT_TRUE(ok);
    EXPECT_EQ((*seen)->first, c.wantEnded);
    EXPECT_EQ((*seen)->second, c.wantCode);
    EXPECT_TRUE(p.client->Available());
    EXPECT_EQ(p.client->InFlight(), 0u);
  }
}

// nghttp2's guard against rapid reset ends a connection after about 1000
// received resets: a client that opens and closes thousands of streams,
// each before the server has ended it, keeps its connection.
TEST(Http2Session, ThousandsOfClosedStreamsKeepTheConnection) {
  Pair p(Echo);
  auto res = RunCo(p.io, [&]() -> asio::awaitable<std::string> {
    const uint8_t x[] = {'x'};
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 3000; i++) {
      auto s = co_await p.client->Open(Post("/e"));
      if (!s) co_return "open " + std::to_string(i) + ": " + s.error().Message();
      co_await (*s)->Write(x);
      auto r = co_await (*s)->Read(b);
      if (r.ec) co_return "read " + std::to_string(i) + ": " + r.ec.message();
      (*s)->Close();
    }
    co_return "";
  }());
  EXPECT_EQ(res, "");
  EXPECT_TRUE(p.client->Available()) << p.client->Err().Message();
}

TEST(Http2Session, IdleClientSessionEnds) {
  Settings cs;
  cs.idleTimeout = 150ms;
  Pair p(Echo, cs);
  auto wait = [&](std::chrono::milliseconds d) {
    RunCo(p.io, [&]() -> asio::awaitable<void> {
      asio::steady_timer t(p.io, d);
      co_await t.async_wait(asio::use_awaitable);
    }());
  };
  // An open stream keeps it past the idle time.
  auto s = RunCo(p.io, p.client->Open(Post("/held")));
  ASSERT_TRUE(s);
  wait(300ms);
  EXPECT_TRUE(p.client->Available());
  (*s)->Close();
  s = Error::New("dropped");
  wait(400ms);
  EXPECT_FALSE(p.client->Available());
  EXPECT_EQ(p.client->Err().Message(), "http2: idle connection closed");
}

// The request's context ends: a wait for the transport's dial returns its
// error, and an open stream is closed (our END_STREAM first).
TEST(Http2Transport, RequestContextCancelsWaitAndStream) {
  asio::io_context io;
  std::vector<SessionPtr> servers;
  uint32_t resetSeen = 0;
  Transport tr([&](Context::Ptr) -> asio::awaitable<Result<net::ConnPtr>> {
    asio::steady_timer t(io, 200ms);
    co_await t.async_wait(asio::use_awaitable);
    auto p = veltrane::testing::MakeTcpPair(io);
    servers.push_back(Session::Server(p.server, {}, [&](StreamPtr s) -> asio::awaitable<void> {
      s->Respond(200, {});
      std::vector<uint8_t> b(16);
      for (;;) {
        if (auto awaited = co_await s->Read(b); awaited.ec) break;
      }
      resetSeen = s->ResetCode();
    }));
    co_return net::ConnPtr(p.client);
  });
  auto res = RunCo(io, [&]() -> asio::awaitable<std::string> {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await tr.Open(Context::Background(), Post("/first")); },
                   asio::detached);
    auto [waiter, cancelWaiter] = Context::WithCancel(Context::Background());
    asio::steady_timer t(io, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    asio::co_spawn(io, [&, c = cancelWaiter]() -> asio::awaitable<void> {
      asio::steady_timer t2(io, 20ms);
      co_await t2.async_wait(asio::use_awaitable);
      c();
    }, asio::detached);
    auto w = co_await tr.Open(waiter, Post("/waiting"));
    std::string out = w ? "opened" : w.error().Message();
    auto [reqCtx, cancelReq] = Context::WithCancel(Context::Background());
    auto s = co_await tr.Open(reqCtx, Post("/cancelled"));
    if (!s) co_return out + "; open: " + s.error().Message();
    (void)co_await (*s)->Response();
    cancelReq();
    std::vector<uint8_t> b(16);
    auto r = co_await (*s)->Read(b);
    out += r.ec ? "; read ended" : "; read went on";
    asio::steady_timer t3(io, 100ms);
    co_await t3.async_wait(asio::use_awaitable);
    co_return out;
  }());
  EXPECT_EQ(res, "context canceled; read ended");
  EXPECT_EQ(resetSeen, 0u);  // the body ended, and the server ended the stream in time
  tr.Close();
  for (auto& s : servers) s->Close();
  io.poll();
}

// The client's connection: a gather write (a batch with payloads in the
// writers' buffers) waits a few turns of the executor, and as long as the
// gate is shut, before it goes on; so the payloads are in flight while the
// writers could run.
class GateConn final : public net::WrapperConn {
 public:
  using net::WrapperConn::WrapperConn;
  asio::awaitable<net::IoResult> WriteV(std::span<const std::span<const uint8_t>> parts) override {
    ++gathers;
    waiting = true;
    for (int i = 0; i < 3 || shut; i++) co_await veltrane::testing::SleepFor(1ms);
    waiting = false;
    co_return co_await conn_->WriteV(parts);
  }
  int gathers = 0;
  bool shut = false, waiting = false;
};

struct GatedPair {
  asio::io_context io;
  std::shared_ptr<GateConn> gate;
  SessionPtr client, server;
  explicit GatedPair(Handler h) {
    auto p = veltrane::testing::MakeTcpPair(io);
    p.server->Socket().set_option(asio::ip::tcp::no_delay(true));
    gate = std::make_shared<GateConn>(p.client);
    server = Session::Server(p.server, {}, std::move(h));
    client = Session::Client(gate);
  }
  ~GatedPair() {
    client->Close();
    server->Close();
    io.poll();
  }
};

// Each stream's bytes, different from every other's.
std::vector<uint8_t> StreamPattern(size_t n, int i) {
  auto b = Pattern(n);
  for (auto& c : b) c = static_cast<uint8_t>(c ^ (i * 37 + 1));
  return b;
}

// Many streams' large and small writes share batches whose payloads are
// read from the writers' buffers: each writer scribbles over its buffer as
// soon as a write returns, and every echoed byte must still be its own.
TEST(Http2Session, PayloadsWrittenInPlaceKeepEveryStreamsBytes) {
  static constexpr int kStreams = 24;
  GatedPair p(Echo);
  std::vector<std::vector<uint8_t>> want(kStreams), got(kStreams);
  auto finished = std::make_shared<int>(0);
  RunCo(p.io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kStreams; i++) {
      want[i] = StreamPattern(700000 + static_cast<size_t>(i) * 4099, i);
      auto s = co_await p.client->Open(Post("/echo"));
      EXPECT_TRUE(s);
      if (!s) co_return;
      auto st = *s;
      asio::co_spawn(
          p.io,
          [st, &w = want[i]]() -> asio::awaitable<void> {
            // Writes of 256 KiB or more are cut in place; smaller ones are queued.
            static constexpr size_t kSizes[] = {40000, 1000, 300000, 17000, 300, 262144, 70000};
            std::vector<uint8_t> buf;
            for (size_t at = 0, k = 0; at < w.size(); k++) {
              const size_t n = std::min(kSizes[k % std::size(kSizes)], w.size() - at);
              buf.assign(w.begin() + static_cast<long>(at), w.begin() + static_cast<long>(at + n));
              auto r = co_await st->Write(buf);
              if (r.ec) co_return;
              std::fill(buf.begin(), buf.end(), uint8_t{0xee});
              at += n;
            }
            st->CloseWrite();
          },
          asio::detached);
      asio::co_spawn(
          p.io,
          [st, &g = got[i], finished]() -> asio::awaitable<void> {
            g = co_await ReadAll(*st);
            ++*finished;
          },
          asio::detached);
    }
    const std::function<bool()> all = [finished] { return *finished == kStreams; };
    const bool done = co_await veltrane::testing::Eventually(all, 60s);
    EXPECT_TRUE(done);
  }(), 90s);
  for (int i = 0; i < kStreams; i++) EXPECT_TRUE(got[i] == want[i]) << "stream " << i << ": " << got[i].size() << " bytes";
  EXPECT_GT(p.gate->gathers, 0);
}

// A writer cancelled while the connection's write reads its buffer returns
// only once that write has ended; the bytes of it that went are counted,
// the rest is not sent, and the session goes on.
TEST(Http2Session, CancelledWriterWaitsForTheWriteReadingItsBuffer) {
  auto body = std::make_shared<std::vector<uint8_t>>();
  auto ended = std::make_shared<bool>(false);
  GatedPair p([body, ended](StreamPtr s) -> asio::awaitable<void> {
    *body = co_await ReadAll(*s);
    *ended = true;
  });
  const auto want = Pattern(400000);  // cut in place: 256 KiB or more
  RunCo(p.io, [&]() -> asio::awaitable<void> {
    auto s = co_await p.client->Open(Post("/c"));
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto st = *s;
    co_await veltrane::testing::SleepFor(20ms);  // the request head has gone
    p.gate->shut = true;
    auto buf = std::make_unique<std::vector<uint8_t>>(want);
    asio::cancellation_signal sig;
    std::optional<net::IoResult> res;
    asio::co_spawn(p.io, st->Write(*buf),
                   asio::bind_cancellation_slot(sig.slot(), [&res](std::exception_ptr, net::IoResult r) { res = r; }));
    const std::function<bool()> in_flight = [&] { return p.gate->waiting; };
    const bool waiting = co_await veltrane::testing::Eventually(in_flight);
    EXPECT_TRUE(waiting);
    sig.emit(asio::cancellation_type::terminal);
    co_await veltrane::testing::SleepFor(50ms);
    EXPECT_FALSE(res.has_value()) << "returned while its bytes were being written";
    p.gate->shut = false;
    const std::function<bool()> returned = [&] { return res.has_value(); };
    const bool back = co_await veltrane::testing::Eventually(returned);
    EXPECT_TRUE(back);
    if (!back) co_return;
    EXPECT_EQ(res->ec, std::make_error_code(std::errc::operation_canceled));
    EXPECT_GT(res->n, 0u);
    const size_t sent = res->n;
    buf.reset();  // nothing may read it any more
    st->CloseWrite();
    const std::function<bool()> done = [ended] { return *ended; };
    const bool all = co_await veltrane::testing::Eventually(done);
    EXPECT_TRUE(all);
    EXPECT_EQ(body->size(), sent);
    EXPECT_TRUE(std::equal(body->begin(), body->end(), want.begin()));
    // The session carries the next stream.
    auto s2 = co_await p.client->Open(Post("/c2"));
    EXPECT_TRUE(s2);
    if (!s2) co_return;
    *ended = false;
    auto more = Pattern(50000);
    auto w = co_await (*s2)->Write(more);
    EXPECT_FALSE(w.ec);
    (*s2)->CloseWrite();
    const bool second = co_await veltrane::testing::Eventually(done);
    EXPECT_TRUE(second);
    EXPECT_TRUE(*body == more);
  }());
}

// Buffers handed over return at once and are written from where they lie,
// one after the other and behind the writes around them: the echo keeps
// every byte in order, also with the stream's end right behind the last.
TEST(Http2Session, BuffersHandedOverGoOutInOrderBehindOtherWrites) {
  GatedPair p(Echo);
  auto want = Pattern(3 << 20);
  bool handed_over = false;
  auto got = RunCo(p.io, [&]() -> asio::awaitable<std::vector<uint8_t>> {
    auto s = co_await p.client->Open(Post("/echo"));
    EXPECT_TRUE(s);
    if (!s) co_return std::vector<uint8_t>{};
    auto st = *s;
    EXPECT_TRUE(st->TakesBuffers());
    asio::co_spawn(
        p.io,
        [&, st]() -> asio::awaitable<void> {
          // The first buffer: the call returns with the connection's
          // write held, and its bytes then wait in that write.
          co_await veltrane::testing::SleepFor(20ms);
          p.gate->shut = true;
          const size_t first = 40000;
          auto b0 = buf::Buffer::NewSize(first);
          b0.Write(std::span(want).first(first));
          if (auto ec = co_await st->WriteBuffer(std::move(b0)); ec) co_return;
          const std::function<bool()> held = [&] { return p.gate->waiting; };
          handed_over = co_await veltrane::testing::Eventually(held);
          p.gate->shut = false;
          // Then three handed over in a row (32 KiB, 20 KB, 40 KB), one
          // too small to keep (1000 B), and plain writes large and small.
          static constexpr size_t kSizes[] = {32768, 20000, 40000, 1000, 50000, 300};
          for (size_t at = first, k = 0; at < want.size(); k++) {
            const size_t n = std::min(kSizes[k % std::size(kSizes)], want.size() - at);
            const auto part = std::span(want).subspan(at, n);
            std::error_code ec;
            if (k % 6 < 4) {
              auto b = buf::Buffer::NewSize(n);
              b.Write(part);
              ec = co_await st->WriteBuffer(std::move(b));
            } else {
              auto r = co_await st->Write(part);
              ec = r.ec;
            }
            if (ec) co_return;
            at += n;
          }
          st->CloseWrite();
        },
        asio::detached);
    auto body = co_await ReadAll(*st);
    co_return body;
  }(), 60s);
  EXPECT_TRUE(handed_over) << "the buffer's bytes were not in a held write after the call returned";
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

buf::Buffer Managed(std::span<const uint8_t> b) {
  auto out = buf::Buffer::NewSize(b.size());
  out.Write(b);
  return out;
}

// Handed-over buffers of many sizes, with plain writes between them, cut
// into frames of every size both sides allow: a frame that spans several
// buffers, a buffer that spans several frames, each stream's bytes whole.
TEST(Http2Session, HandedOverBuffersKeepTheirBytesInFramesOfEverySize) {
  for (uint32_t frame : {16u << 10, 64u << 10, 1u << 20}) {
    SCOPED_TRACE(frame);
    Settings s;
    s.maxFrame = frame;
    Pair p(Echo, s, s);
    constexpr int kStreams = 6;
    auto got = RunCo(p.io, [&]() -> asio::awaitable<std::vector<std::vector<uint8_t>>> {
      std::vector<std::vector<uint8_t>> out(kStreams);
      std::vector<StreamPtr> streams;
      for (int i = 0; i < kStreams; i++) {
        auto st = co_await p.client->Open(Post("/echo"));
        EXPECT_TRUE(st);
        if (!st) co_return out;
        streams.push_back(*st);
        asio::co_spawn(
            p.io,
            [st = *st, i]() -> asio::awaitable<void> {
              static constexpr size_t kSizes[] = {32768, 100000, 16384, 3000, 70000, 40000, 500};
              const auto want = StreamPattern(3 << 20, i);
              for (size_t at = 0, k = static_cast<size_t>(i); at < want.size(); k++) {
                const auto part = std::span(want).subspan(at, std::min(kSizes[k % std::size(kSizes)], want.size() - at));
                std::error_code ec;
                if (k % 4 != 3) {
                  ec = co_await st->WriteBuffer(Managed(part));
                } else {
                  ec = (co_await st->Write(part)).ec;
                }
                if (ec) co_return;
                at += part.size();
              }
              st->CloseWrite();
            },
            asio::detached);
      }
      // One at a time: the others' bytes wait behind their windows.
      for (int i = 0; i < kStreams; i++) out[static_cast<size_t>(i)] = co_await ReadAll(*streams[static_cast<size_t>(i)]);
      co_return out;
    }(), 60s);
    for (int i = 0; i < kStreams; i++) {
      EXPECT_TRUE(got[static_cast<size_t>(i)] == StreamPattern(3 << 20, i))
          << "stream " << i << ": " << got[static_cast<size_t>(i)].size() << " bytes";
    }
  }
}

// A stream whose peer reads nothing keeps what was handed over to it
// within the session's bound (it cannot all go out: the window is shut),
// while another stream's handed-over buffers still go and come back; once
// read, the stalled stream's bytes arrive whole.
TEST(Http2Session, HandedOverBytesOfAStalledStreamStayBounded) {
  auto sunk = std::make_shared<std::vector<uint8_t>>();
  auto go = std::make_shared<std::optional<asio::steady_timer>>();
  Settings ss;
  ss.streamWindow = 256 << 10;
  Pair p(
      [sunk, go](StreamPtr s) -> asio::awaitable<void> {
        if (s->Request().path != "/sink") {
          co_await Echo(s);
          co_return;
        }
        boost::system::error_code ec;
        co_await (*go)->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        *sunk = co_await ReadAll(*s);
      },
      {}, ss);
  go->emplace(p.io, asio::steady_timer::time_point::max());
  const auto toSink = Pattern(16 << 20);
  const auto toEcho = StreamPattern(4 << 20, 1);
  auto accepted = std::make_shared<size_t>(0);
  auto r = RunCo(p.io, [&]() -> asio::awaitable<std::pair<size_t, std::vector<uint8_t>>> {
    auto sink = co_await p.client->Open(Post("/sink"));
    auto echo = co_await p.client->Open(Post("/echo"));
    EXPECT_TRUE(sink && echo);
    if (!sink || !echo) co_return std::pair<size_t, std::vector<uint8_t>>{};
    for (const auto& flow : {std::pair{*sink, &toSink}, std::pair{*echo, &toEcho}}) {
      asio::co_spawn(
          p.io,
          [st = flow.first, data = flow.second, count = flow.first == *sink ? accepted : nullptr]()
              -> asio::awaitable<void> {
            for (size_t at = 0; at < data->size(); at += 32768) {
              if (auto ec = co_await st->WriteBuffer(Managed(std::span(*data).subspan(at, 32768))); ec) co_return;
              if (count) *count = at + 32768;
            }
            st->CloseWrite();
          },
          asio::detached);
    }
    auto body = co_await ReadAll(**echo);
    const size_t held = *accepted;
    (*go)->cancel();
    for (int i = 0; i < 3000 && sunk->size() < toSink.size(); i++) co_await veltrane::testing::SleepFor(10ms);
    co_return std::make_pair(held, std::move(body));
  }(), 60s);
  EXPECT_TRUE(r.second == toEcho) << r.second.size();
  // The window, the session's 2 MiB of handed-over bytes, the buffer
  // being written in place.
  EXPECT_LE(r.first, (256u << 10) + (2u << 20) + 32768u);
  EXPECT_TRUE(*sunk == toSink) << sunk->size();
  go->reset();
}

TEST(Http2ErrorCode, CarriesTextAndKeepsPlainCodes) {
  auto a = ErrorCode(Error::New("http2: unexpected ALPN protocol http/1.1, want h2"));
  EXPECT_EQ(a.message(), "http2: unexpected ALPN protocol http/1.1, want h2");
  EXPECT_EQ(a, ErrorCode(Error::New("http2: unexpected ALPN protocol http/1.1, want h2")));
  EXPECT_NE(a, ErrorCode(Error::New("other")));
  EXPECT_EQ(ErrorCode(Error(NetErrc::eof)), make_error_code(NetErrc::eof));
  EXPECT_FALSE(ErrorCode(Error()));
  EXPECT_NE(a, std::errc::timed_out);
  // A time-out told in a layer's own words keeps both.
  auto overdue = ErrorCode(Error::WithCause("xhttp stream-up: no response within 10s", Error(NetErrc::timeout)));
  EXPECT_EQ(overdue.message(), "xhttp stream-up: no response within 10s");
  EXPECT_EQ(overdue, std::errc::timed_out);
  EXPECT_TRUE(IsTimeoutCode(overdue));
}

}  // namespace
}  // namespace veltrane::http2
