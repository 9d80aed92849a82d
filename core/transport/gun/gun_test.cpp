#include "core/transport/gun/gun.h"

#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/gun/lending_conn.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

namespace veltrane::transport::gun {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

TEST(GunPath, ClientAndServerNames) {
  struct Case {
    std::string name, client, server;
  } cases[] = {
      {"", "/GunService/Tun", "//Tun"},
      {"GunService", "/GunService/Tun", "/GunService/Tun"},
      {"a/b", "/a/b/Tun", "/a/b/Tun"},
      {"/x/y", "/x/y", "/x/y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientPath(c.name), c.client) << c.name;
    EXPECT_EQ(ServerPath(c.name), c.server) << c.name;
  }
}

TEST(GunFrame, HeaderLengths) {
  struct Case {
    uint64_t n;
    size_t size;
    uint32_t rest;
  } cases[] = {{0, 7, 2}, {127, 7, 129}, {128, 8, 131}, {16384, 9, 16388}};
  for (const auto& c : cases) {
    uint8_t h[kFrontHeadroom];
    EXPECT_EQ(PutHeader(h, c.n), c.size) << c.n;
    EXPECT_EQ(h[0], 0);
    EXPECT_EQ((uint32_t(h[1]) << 24) | (uint32_t(h[2]) << 16) | (uint32_t(h[3]) << 8) | h[4], c.rest) << c.n;
    EXPECT_EQ(h[5], 0x0A);
    uint64_t v = 0;
    EXPECT_EQ(DecodeUvarint({h + 6, c.size - 6}, &v), static_cast<int>(c.size - 6));
    EXPECT_EQ(v, c.n);
  }
}

std::string Msg(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string s = {'\0', char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return s + body;
}
std::string Field1(const std::string& p) {
  std::string s = "\x0A";
  uint64_t n = p.size();
  while (n >= 0x80) {
    s += char(n | 0x80);
    n >>= 7;
  }
  s += char(n);
  return s + p;
}

// How a test reads: plain reads from a source that hands out chunks; lent
// payload from the same source (which does not lend: the reader fills its
// own buffers); lent payload from a source that lends its chunks, every
// buffer kept to the end; and that with plain reads in between.
enum class Via { kRead, kOwnBuffers, kLent, kLentAndRead };
const Via kAllWays[] = {Via::kRead, Via::kOwnBuffers, Via::kLent, Via::kLentAndRead};
const char* Name(Via v) {
  switch (v) {
    case Via::kRead: return "read";
    case Via::kOwnBuffers: return "own buffers";
    case Via::kLent: return "lent";
    case Via::kLentAndRead: return "lent and read";
  }
  return "";
}

// Reads all payload through a reader fed in chunks (small ones unless
// given); the error at the end.
std::pair<std::string, std::error_code> ReadThrough(const std::string& wire, size_t buffer = 7,
                                                    std::vector<size_t> chunks = {1, 2, 3, 5, 8},
                                                    Via via = Via::kRead) {
  asio::io_context io;
  net::ConnPtr c;
  if (via == Via::kRead || via == Via::kOwnBuffers) {
    ScriptedConn::Options opt;
    opt.chunks = std::move(chunks);
    c = ScriptedConn::Make(io.get_executor(), wire, opt);
  } else {
    c = std::make_shared<testing::LendingConn>(io.get_executor(), wire, std::move(chunks));
  }
  MessageReader r;
  std::vector<uint8_t> b(buffer);
  // What plain reads gave, or a lent buffer, in order; kept buffers are
  // read only at the end, so each must have kept its bytes.
  std::vector<std::pair<std::string, buf::Buffer>> parts;
  std::error_code end;
  for (int i = 0; !end; i++) {
    if (via == Via::kRead || (via == Via::kLentAndRead && i % 3 == 2)) {
      auto got = RunCo(io, r.Read(*c, b));
      parts.emplace_back(std::string(b.begin(), b.begin() + static_cast<long>(got.n)), buf::Buffer());
      end = got.ec;
      continue;
    }
    buf::Buffer lent;
    end = RunCo(io, r.ReadBuffer(*c, lent));
    EXPECT_NE(lent.IsEmpty(), !end) << Name(via) << " read " << i;
    if (i % 2) {
      // Taken and let go at once, as a relay does, while others are kept.
      parts.emplace_back(std::string(lent.Bytes().begin(), lent.Bytes().end()), buf::Buffer());
      lent.Release();
    } else {
      parts.emplace_back(std::string(), std::move(lent));
    }
  }
  std::string out;
  for (const auto& [read, lent] : parts) {
    out += read;
    out.append(lent.Bytes().begin(), lent.Bytes().end());
  }
  return {out, end};
}

TEST(GunReader, HonoursTheGrpcLength) {
  const auto eof = make_error_code(NetErrc::eof);
  const auto invalid = http2::ErrorCode(ErrInvalidLength);
  struct Case {
    std::string name, wire, want;
    std::error_code end;
  } cases[] = {
      {"two messages", Msg(Field1("hello ")) + Msg(Field1("world")), "hello world", eof},
      {"empty gRPC message skipped", Msg("") + Msg(Field1("x")), "x", eof},
      {"empty payload skipped", Msg(Field1("")) + Msg(Field1("y")), "y", eof},
      {"other fields skipped", Msg(std::string("\x10\x96\x01", 3) + Field1("ab") + "\x1a\x02zz" + "\x25" + "1234") +
                                   Msg(Field1("c")),
       "abc", eof},
      {"two field-1 values in one message", Msg(Field1("ab") + Field1("cd")), "abcd", eof},
      {"ends inside the prefix", Msg(Field1("ok")) + std::string("\0\0\0", 3), "ok", eof},
      {"varint too long", Msg(std::string("\x0A") + std::string(11, '\xff')), "", invalid},
      {"field beyond the message", Msg("\x0A\x05" "ab") + Msg(Field1("x")), "", invalid},
      {"group wire type", Msg("\x0B"), "", invalid},
      {"ends inside a payload", Msg(Field1("abcdef")).substr(0, 9), "ab", make_error_code(NetErrc::unexpected_eof)},
  };
  for (const auto& c : cases) {
    for (Via via : kAllWays) {
      auto [out, ec] = ReadThrough(c.wire, 7, {1, 2, 3, 5, 8}, via);
      EXPECT_EQ(out, c.want) << c.name << " " << Name(via);
      EXPECT_EQ(ec, c.end) << c.name << " " << Name(via) << ": " << ec.message();
    }
  }
  EXPECT_EQ(invalid.message(), "invalid length");
}

// Large reads take small messages apart in place and read a large message's
// headers apart (guessing a single field from its length): both, mixed and
// in any chunking, give the payload whole and in order.
TEST(GunReader, LargeReadsOfLargeAndSmallMessages) {
  auto fill = [](size_t n, char c) {
    std::string s(n, c);
    for (size_t i = 0; i < n; i += 97) s[i] = static_cast<char>('a' + i % 26);
    return s;
  };
  const std::string big = fill(70000, 'B'), mid = fill(4096, 'M'), edge = fill(4093, 'E');
  const std::string other = std::string("\x12\xa0\x1f", 3) + std::string(4000, 'z');  // field 2, 4000 bytes
  struct Case {
    std::string name, wire, want;
  } cases[] = {
      {"large messages", Msg(Field1(big)) + Msg(Field1(mid)) + Msg(Field1(big)), big + mid + big},
      {"small between large", Msg(Field1("ab")) + Msg(Field1(big)) + Msg(Field1("cd")) + Msg(Field1(mid)),
       "ab" + big + "cd" + mid},
      {"message just under the cut", Msg(Field1(edge)) + Msg(Field1(edge)), edge + edge},
      {"large message not one field 1", Msg(other + Field1(mid)) + Msg(Field1(big) + Field1("xy")), mid + big + "xy"},
      {"empty messages around a large one", Msg("") + Msg(Field1(big)) + Msg(""), big},
  };
  const std::vector<std::vector<size_t>> chunkings = {{}, {1, 2, 3, 5, 8}, {4, 5, 7000, 13, 65536}, {3000}};
  for (const auto& c : cases) {
    for (size_t buffer : {size_t(1024), size_t(5000), size_t(64 << 10)}) {
      for (const auto& chunks : chunkings) {
        for (Via via : kAllWays) {
          // Lent buffers do not depend on the read size; pieces of a few
          // bytes are the test below's.
          const bool lends = via != Via::kRead;
          if (lends && (chunks.size() == 5 || (via != Via::kLentAndRead && buffer != 1024))) continue;
          auto [out, ec] = ReadThrough(c.wire, buffer, chunks, via);
          EXPECT_TRUE(out == c.want) << c.name << " buffer " << buffer << " chunks " << chunks.size() << " "
                                     << Name(via) << ": got " << out.size() << " of " << c.want.size();
          EXPECT_EQ(ec, make_error_code(NetErrc::eof)) << c.name << " " << Name(via) << ": " << ec.message();
        }
      }
    }
  }
}

// Lent pieces cut anywhere: prefixes, field headers (of field 1 and of
// others) and payloads split at every offset, and cut into pieces of a few
// bytes (a header over three pieces), give the payload whole.
TEST(GunReader, LentPiecesCutAtEveryOffset) {
  const std::string mid(300, 'm');
  const std::string wire = Msg(Field1("ab")) + Msg("") + Msg(std::string("\x10\x96\x01", 3) + Field1(mid) + "\x1a\x02zz") +
                           Msg(Field1("")) + Msg(Field1(std::string(200, 'q')) + "\x25" "1234") + Msg(Field1("end"));
  const std::string want = "ab" + mid + std::string(200, 'q') + "end";
  for (size_t cut = 1; cut < wire.size(); cut++) {
    for (Via via : {Via::kLent, Via::kLentAndRead}) {
      for (const auto& pieces : {std::vector<size_t>{cut, wire.size()}, std::vector<size_t>{cut}}) {
        auto [out, ec] = ReadThrough(wire, 3, pieces, via);
        EXPECT_EQ(out, want) << "cut " << cut << " pieces " << pieces.size() << " " << Name(via);
        EXPECT_EQ(ec, make_error_code(NetErrc::eof)) << "cut " << cut << " " << Name(via) << ": " << ec.message();
      }
    }
  }
}

// A lend cancelled while the reader waits for the next piece, also with a
// header cut at the end of the last one, takes nothing: the next read goes
// on where it was.
TEST(GunReader, CancelledLendTakesNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string wire = Msg(Field1("hello")) + Msg("") + Msg(Field1(std::string(50, 'x'))) + Msg(Field1("!"));
  const std::string want = "hello" + std::string(50, 'x') + "!";
  for (size_t at = 0; at < 12; at++) {
    asio::io_context io;
    auto c = std::make_shared<testing::LendingConn>(io.get_executor(), wire, std::vector<size_t>{4});
    c->stallAt = at;
    c->stalls = 2;
    MessageReader r;
    std::string out;
    std::error_code end;
    int timeouts = 0;
    RunCo(io, [&]() -> asio::awaitable<void> {
      asio::steady_timer t(io);
      while (!end) {
        buf::Buffer b;
        t.expires_after(5ms);
        auto got = co_await (r.ReadBuffer(*c, b) || t.async_wait(asio::use_awaitable));
        if (got.index() == 1) {
          timeouts++;
          EXPECT_TRUE(b.IsEmpty());
          continue;
        }
        out.append(b.Bytes().begin(), b.Bytes().end());
        end = std::get<0>(got);
      }
    }());
    EXPECT_EQ(out, want) << "stalled at piece " << at;
    EXPECT_EQ(end, make_error_code(NetErrc::eof)) << end.message();
    EXPECT_EQ(c->stalled, 2) << at;
    EXPECT_EQ(timeouts, 2) << at;
  }
}

// --- the pool --------------------------------------------------------------

DialFunc FailingDial() {
  return [](Context::Ptr, std::string, std::string) -> asio::awaitable<Result<net::ConnPtr>> {
    co_return Error::New("no dial in this test");
  };
}

TEST(GunClient, PoolTable) {
  struct Case {
    int maxConnections, minStreams, maxStreams, dials;
    size_t transports;
  } cases[] = {
      {1, 0, 0, 6, 1},  // the outbounds' default: one connection for all
      {2, 3, 0, 3, 1},  // a second only once the first carries 3
      {2, 3, 0, 4, 2},
      {2, 3, 0, 9, 2},  // never more than maxConnections
      {0, 0, 2, 2, 1},  // without maxConnections: reuse below maxStreams
      {0, 0, 2, 3, 2},
      {0, 0, 0, 3, 3},  // no limits at all: a busy transport is never reused
  };
  asio::io_context io;
  for (const auto& c : cases) {
    Client client(c.maxConnections, c.minStreams, c.maxStreams,
                  [] { return Transport::New(FailingDial(), std::nullopt, Config{.Host = "example.test"}); });
    std::vector<std::shared_ptr<Conn>> conns;
    for (int i = 0; i < c.dials; i++) conns.push_back(client.Dial(io.get_executor()));
    EXPECT_EQ(client.NumTransports(), c.transports)
        << c.maxConnections << "/" << c.minStreams << "/" << c.maxStreams << " x" << c.dials;
    for (auto& s : conns) s->Close();
    io.poll();
    EXPECT_FALSE(client.Close());
  }
}

TEST(GunClient, AnIdleTransportIsReused) {
  asio::io_context io;
  Client client(0, 0, 0, [] { return Transport::New(FailingDial(), std::nullopt, Config{}); });
  client.Dial(io.get_executor())->Close();
  client.Dial(io.get_executor())->Close();
  EXPECT_EQ(client.NumTransports(), 1u);
  io.poll();
  client.Close();
}

// --- client against the server handler over loopback TCP --------------------

asio::awaitable<void> EchoConn(net::ConnPtr c) {
  std::vector<uint8_t> b(70000);
  for (;;) {
    auto r = co_await c->Read(b);
    if (r.ec) break;
    if (auto awaited = co_await c->Write(std::span(b).first(r.n)); awaited.ec) break;
  }
}

struct Loopback {
  asio::io_context io;
  std::vector<http2::SessionPtr> servers;
  int dials = 0;
  http2::Handler handler;
  std::shared_ptr<Transport> transport;

  std::vector<http2::RequestHead> requests;

  explicit Loopback(std::string serverName, Config cfg = {}, http2::Handler other = nullptr, ConnHandler echo = EchoConn) {
    handler = [this, h = NewServerHandler(serverName, std::move(other), std::move(echo))](
                  http2::StreamPtr s) -> asio::awaitable<void> {
      requests.push_back(s->Request());
      co_await h(s);
    };
    transport = Transport::New(
        [this](Context::Ptr, std::string network, std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
          dials++;
          EXPECT_EQ(network, "tcp");
          auto p = veltrane::testing::MakeTcpPair(io);
          servers.push_back(http2::Session::Server(p.server, {}, handler));
          co_return net::ConnPtr(p.client);
        },
        std::nullopt, cfg);
  }
  ~Loopback() {
    transport->Close();
    for (auto& s : servers) s->Close();
    io.poll();
  }
};

// Echoes what it is lent as it comes, keeping the last few buffers until
// later ones are written, and racing every other read against a timer
// that ends at once (a read that lost took nothing).
asio::awaitable<void> LendingEcho(net::ConnPtr c) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::deque<buf::Buffer> held;
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0;; i++) {
    buf::Buffer b;
    std::error_code ec;
    if (i % 2) {
      t.expires_after(0ms);
      auto got = co_await (c->ReadBuffer(b) || t.async_wait(asio::use_awaitable));
      if (got.index() == 1) continue;
      ec = std::get<0>(got);
    } else {
      ec = co_await c->ReadBuffer(b);
    }
    if (ec) break;
    if (auto awaited = co_await c->Write(b.Bytes()); awaited.ec) break;
    held.push_back(std::move(b));
    if (held.size() > 3) held.pop_front();
  }
}

asio::awaitable<std::string> Exchange(std::shared_ptr<Conn> c, std::string msg, bool lend = false) {
  auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  if (w.ec) co_return "write: " + w.ec.message();
  std::string got;
  std::vector<uint8_t> b(4096);
  while (got.size() < msg.size()) {
    if (lend) {
      // Every other read into a buffer that holds bytes already: those
      // stay, and the payload goes in after them.
      const bool partly = got.size() % 2 == 1;
      buf::Buffer lent = partly ? buf::Buffer::NewSize(1000) : buf::Buffer();
      if (partly) lent.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("pre"), 3));
      auto ec = co_await c->ReadBuffer(lent);
      if (ec) co_return "read: " + ec.message();
      auto bytes = lent.Bytes();
      if (partly) {
        if (bytes.size() < 4 || std::string(bytes.begin(), bytes.begin() + 3) != "pre") co_return "prefix lost";
        bytes = bytes.subspan(3);
      }
      got.append(bytes.begin(), bytes.end());
      continue;
    }
    auto r = co_await c->Read(b);
    if (r.ec) co_return "read: " + r.ec.message();
    got.append(b.begin(), b.begin() + static_cast<long>(r.n));
  }
  co_return got;
}

TEST(GunStream, HundredStreamsOnOneConnection) {
  // The client's empty name asks for /GunService/Tun; the server of an
  // empty name would serve //Tun, so the server is named.
  Loopback named("GunService", Config{.Host = "example.test"});
  auto results = RunCo(named.io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::shared_ptr<Conn>> conns;
    for (int i = 0; i < 100; i++) conns.push_back(named.transport->Dial(named.io.get_executor()));
    auto out = std::make_shared<std::vector<std::string>>(100);
    auto left = std::make_shared<int>(100);
    for (int i = 0; i < 100; i++) {
      asio::co_spawn(
          named.io,
          [c = conns[i], i, out, left]() -> asio::awaitable<void> {
            (*out)[i] = co_await Exchange(c, "stream " + std::to_string(i) + std::string(size_t(i) * 997, 'z'));
            --*left;
          },
          asio::detached);
    }
    while (*left > 0) {
      asio::steady_timer t(named.io, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(conns[5]->RemoteAddr().IsValid());
    EXPECT_EQ(named.transport->Count(), 100);
    for (auto& c : conns) c->Close();
    co_return *out;
  }());
  for (int i = 0; i < 100; i++) EXPECT_EQ(results[i], "stream " + std::to_string(i) + std::string(size_t(i) * 997, 'z'));
  EXPECT_EQ(named.dials, 1);
  EXPECT_EQ(named.transport->Count(), 0);
  ASSERT_EQ(named.requests.size(), 100u);
  const auto& rq = named.requests[0];
  EXPECT_EQ(rq.method, "POST");
  EXPECT_EQ(rq.scheme, "https");
  EXPECT_EQ(rq.authority, "example.test");
  EXPECT_EQ(rq.path, "/GunService/Tun");
  EXPECT_EQ(http2::HeaderValue(rq.headers, "content-type"), "application/grpc");
  EXPECT_EQ(http2::HeaderValue(rq.headers, "user-agent"), kDefaultUserAgent);
}

// Both ends take payload lent from their HTTP/2 streams (the server echoes
// what it is lent, holding some of it while later reads go on; half the
// clients read lent buffers too): every stream gets its own bytes back.
TEST(GunStream, LentPayloadOnHundredStreams) {
  Loopback lending("GunService", Config{.Host = "example.test"}, nullptr, LendingEcho);
  auto body = [](int i) {
    std::string s(size_t(i) * 1409 + 1, 'a');
    for (size_t k = 0; k < s.size(); k += 7) s[k] = static_cast<char>('a' + (i + k) % 26);
    return s;
  };
  auto results = RunCo(lending.io, [&]() -> asio::awaitable<std::vector<std::string>> {
    auto out = std::make_shared<std::vector<std::string>>(100);
    auto left = std::make_shared<int>(100);
    std::vector<std::shared_ptr<Conn>> conns;
    for (int i = 0; i < 100; i++) {
      conns.push_back(lending.transport->Dial(lending.io.get_executor()));
      asio::co_spawn(
          lending.io,
          [c = conns.back(), i, out, left, msg = body(i)]() -> asio::awaitable<void> {
            (*out)[i] = co_await Exchange(c, msg, i % 2 == 1);
            --*left;
          },
          asio::detached);
    }
    while (*left > 0) {
      asio::steady_timer t(lending.io, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    for (auto& c : conns) c->Close();
    co_return *out;
  }());
  for (int i = 0; i < 100; i++) EXPECT_TRUE(results[i] == body(i)) << "stream " << i << ": " << results[i].substr(0, 40);
  EXPECT_EQ(lending.dials, 1);
}

// The default pool of one connection serves two workers: the session stays
// on the worker whose dial opened it, the other's streams reach it by posting.
TEST(GunStream, OneConnectionServesTwoWorkers) {
  asio::io_context io1, io2;
  std::vector<http2::SessionPtr> servers;
  std::atomic<int> dials{0};
  auto handler = NewServerHandler("GunService", nullptr, EchoConn);
  Client client(1, 0, 0, [&] {
    return Transport::New(
        [&](Context::Ptr, std::string, std::string) -> asio::awaitable<Result<net::ConnPtr>> {
          dials++;
          auto p = veltrane::testing::MakeTcpPair(io1);
          servers.push_back(http2::Session::Server(p.server, {}, handler));
          co_return net::ConnPtr(p.client);
        },
        std::nullopt, Config{.Host = "h"});
  });
  auto guard = asio::make_work_guard(io1);
  std::thread t1([&] { io1.run(); });
  auto first = client.Dial(io1.get_executor());
  std::promise<std::string> p1;
  asio::co_spawn(io1, [&]() -> asio::awaitable<void> { p1.set_value(co_await Exchange(first, "from one")); },
                 asio::detached);
  EXPECT_EQ(p1.get_future().get(), "from one");
  auto second = client.Dial(io2.get_executor());
  EXPECT_EQ(RunCo(io2, Exchange(second, "from two")), "from two");
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(client.NumTransports(), 1u);
  first->Close();
  second->Close();
  client.Close();
  asio::post(io1, [&] {
    for (auto& s : servers) s->Close();
  });
  guard.reset();
  t1.join();
  io2.poll();
}

TEST(GunStream, WritesAheadOfReads) {
  Loopback lb("GunService", Config{.Host = "h"});
  std::string big(100000, 'x');
  auto got = RunCo(lb.io, [&]() -> asio::awaitable<std::string> {
    auto c = lb.transport->Dial(lb.io.get_executor());
    for (const std::string& m : {std::string("one"), std::string("two"), big}) {
      if (auto awaited = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size())); awaited.ec) co_return "write";
    }
    std::string out;
    std::vector<uint8_t> b(7000);
    while (out.size() < big.size() + 6) {
      auto r = co_await c->Read(b);
      if (r.ec) co_return out.substr(0, 10) + " " + std::to_string(out.size()) + " " + r.ec.message();
      out.append(b.begin(), b.begin() + static_cast<long>(r.n));
    }
    c->Close();
    co_return out;
  }());
  EXPECT_TRUE(got == "onetwo" + big) << got.substr(0, 100);
}

// A standard client ends its request body once it has sent everything;
// every echoed byte still comes back before the response ends.
TEST(GunStream, PeerEndsItsBodyFirst) {
  Loopback lb("GunService", Config{.Host = "h"});
  std::string big(100000, 'x');
  auto got = RunCo(lb.io, [&]() -> asio::awaitable<std::string> {
    http2::RequestHead rq;
    rq.method = "POST";
    rq.authority = "h";
    rq.path = "/GunService/Tun";
    rq.headers = {{"content-type", "application/grpc"}};
    auto s = co_await lb.transport->H2().Open(Context::Background(), rq, true);
    if (!s) co_return "open";
    std::string wire;
    for (const std::string& m : {std::string("one"), std::string("two"), big}) {
      uint8_t h[kFrontHeadroom];
      size_t n = PutHeader(h, m.size());
      wire.append(reinterpret_cast<char*>(h), n);
      wire += m;
    }
    co_await (*s)->Write(std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
    (*s)->CloseWrite();
    auto raw = std::make_shared<std::string>();
    std::vector<uint8_t> b(7000);
    MessageReader reader;
    std::string out;
    for (;;) {
      auto r = co_await reader.Read(**s, b);
      out.append(b.begin(), b.begin() + static_cast<long>(r.n));
      if (r.ec) break;
    }
    co_return out;
  }());
  EXPECT_EQ(got.size(), big.size() + 6);
  EXPECT_TRUE(got == "onetwo" + big);
}

TEST(GunStream, OtherRequestsGoToTheOtherHandler) {
  auto seen = std::make_shared<std::vector<std::string>>();
  http2::Handler other = [seen](http2::StreamPtr s) -> asio::awaitable<void> {
    seen->push_back(s->Request().method + " " + s->Request().path);
    s->Respond(418, {});
    s->CloseWrite();
    co_return;
  };
  Loopback lb("svc", Config{.ServiceName = "svc", .Host = "h"}, other);
  Loopback bare("svc", Config{.ServiceName = "svc", .Host = "h"});
  auto status = [](Loopback& l, std::string method, std::string ct) {
    return RunCo(l.io, [&]() -> asio::awaitable<int> {
      http2::RequestHead rq;
      rq.method = method;
      rq.authority = "h";
      rq.path = "/svc/Tun";
      rq.headers = {{"content-type", ct}};
      auto s = co_await l.transport->H2().Open(Context::Background(), rq, false);
      if (!s) co_return -1;
      auto h = co_await (*s)->Response();
      co_return h ? h->status : -2;
    }());
  };
  EXPECT_EQ(status(lb, "GET", "application/grpc"), 418);
  EXPECT_EQ(status(lb, "POST", "text/plain"), 418);
  EXPECT_EQ(status(lb, "POST", "application/grpc+proto"), 200);
  EXPECT_EQ(*seen, (std::vector<std::string>{"GET /svc/Tun", "POST /svc/Tun"}));
  EXPECT_EQ(status(bare, "GET", "application/grpc"), 404);
}

TEST(GunStream, DeadlineInThePastAndDoubleClose) {
  Loopback lb("GunService", Config{.UserAgent = "custom/1", .Host = "h"});
  auto r = RunCo(lb.io, [&]() -> asio::awaitable<std::pair<std::string, net::IoResult>> {
    auto c = lb.transport->Dial(lb.io.get_executor());
    auto first = co_await Exchange(c, "before");
    c->SetReadDeadline(net::Clock::now() - 1s);
    asio::steady_timer t(lb.io, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    std::vector<uint8_t> b(10);
    auto rd = co_await c->Read(b);
    EXPECT_TRUE(rd.ec);
    auto wr = co_await c->Write(b);
    EXPECT_TRUE(wr.ec);
    EXPECT_FALSE(c->Close());
    EXPECT_FALSE(c->Close());
    co_return std::make_pair(first, rd);
  }());
  EXPECT_EQ(r.first, "before");
  EXPECT_EQ(lb.transport->Count(), 0);
  ASSERT_EQ(lb.requests.size(), 1u);
  EXPECT_EQ(http2::HeaderValue(lb.requests[0].headers, "user-agent"), "custom/1");
}

TEST(GunStream, DialFailureComesWithTheFirstIo) {
  asio::io_context io;
  auto t = Transport::New(FailingDial(), std::nullopt, Config{.Host = "h"});
  auto c = t->Dial(io.get_executor());
  std::vector<uint8_t> b(4);
  auto w = RunCo(io, c->Write(b));
  EXPECT_EQ(w.ec.message(), "no dial in this test");
  auto r = RunCo(io, c->Read(b));
  EXPECT_EQ(r.ec.message(), "no dial in this test");
  EXPECT_EQ(c->InitErr().Message(), "no dial in this test");
  c->Close();
  t->Close();
  io.poll();
}

}  // namespace
}  // namespace veltrane::transport::gun
