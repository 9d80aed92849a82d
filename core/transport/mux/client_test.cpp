#include "core/transport/mux/client.h"

#include "core/testing/async.h"
#include "core/transport/mux/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace veltrane::transport::mux {
namespace {

using testing::RunCo;

asio::awaitable<void> Echo(net::ConnPtr c) {
  std::vector<uint8_t> b(4096);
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

void EchoReceiver(net::ConnPtr c, StreamRequest) {
  asio::co_spawn(c->GetExecutor(), [](net::ConnPtr c) -> asio::awaitable<void> {
    co_await WriteStatus(*c, {});
    co_await Echo(c);
  }(c), asio::detached);
}

// Each dial is a loopback TCP pair whose server end the mux server runs.
struct Harness {
  asio::io_context io;
  int dials = 0;
  ClientOptions Options(Protocol p = Protocol::Yamux) {
    ClientOptions o;
    o.protocol = p;
    o.dial = [this](Context::Ptr) -> asio::awaitable<Result<net::ConnPtr>> { return Dial(this); };
    return o;
  }
  static asio::awaitable<Result<net::ConnPtr>> Dial(Harness* h) {
    ++h->dials;
    auto pair = testing::MakeTcpPair(h->io);
    asio::co_spawn(h->io, Serve(pair.server, EchoReceiver), asio::detached);
    co_return net::ConnPtr(pair.client);
  }
};

asio::awaitable<std::string> OpenHeld(std::shared_ptr<Client> c, int n, std::vector<net::ConnPtr>* held) {
  auto dest = socks5::AddrFromName("example.com", 80);
  for (int i = 0; i < n; ++i) {
    auto s = co_await c->DialStream(Context::Background(), 0, *dest);
    if (!s) co_return s.error().Message();
    held->push_back(*s);
  }
  co_return "";
}

std::vector<size_t> Placement(const Client& c) {
  std::vector<size_t> out;
  for (const auto& s : c.Sessions()) out.push_back(s.streams);
  return out;
}

TEST(MuxClient, PlacesStreamsAsTheLimitsSay) {
  struct Case {
    const char* name;
    int max_connections, min_streams, max_streams, streams;
    std::vector<size_t> placement;
    const char* error;
  } cases[] = {
      {"defaults fill 8 per connection", 0, 0, 0, 20, {8, 8, 4}, ""},
      {"connection limit spreads", 2, 0, 0, 10, {5, 5}, ""},
      {"min streams before a second connection", 2, 4, 0, 10, {5, 5}, ""},
      {"min streams below the limit", 3, 4, 0, 6, {4, 2}, ""},
      {"max streams opens more connections", 0, 0, 3, 7, {3, 3, 1}, ""},
      {"both limits reached", 1, 0, 2, 3, {2}, "mux: too many streams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto o = h.Options();
    o.max_connections = c.max_connections;
    o.min_streams = c.min_streams;
    o.max_streams = c.max_streams;
    auto client = Client::New(o);
    ASSERT_TRUE(client.ok());
    std::vector<net::ConnPtr> held;
    EXPECT_EQ(RunCo(h.io, OpenHeld(*client, c.streams, &held)), c.error);
    EXPECT_EQ(Placement(**client), c.placement);
    EXPECT_EQ(h.dials, static_cast<int>(c.placement.size()));
    held.clear();
    (*client)->Reset();
    h.io.poll();
  }
}

asio::awaitable<std::string> RoundTrip(std::shared_ptr<Client> c) {
  auto dest = socks5::AddrFromName("example.com", 80);
  auto s = co_await c->DialStream(Context::Background(), 0, *dest);
  if (!s) co_return s.error().Message();
  std::string msg = "hello";
  auto w = co_await (*s)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  if (w.ec) co_return w.ec.message();
  (*s)->CloseWrite();
  std::string got;
  uint8_t b[64];
  for (;;) {
    auto r = co_await (*s)->Read(b);
    got.append(reinterpret_cast<char*>(b), r.n);
    if (r.ec) break;
  }
  co_return got;
}

TEST(MuxClient, ReusesItsSessionAndResetEndsIt) {
  for (Protocol p : {Protocol::Smux, Protocol::Yamux, Protocol::H2Mux}) {
    Harness h;
    auto client = Client::New(h.Options(p));
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(RunCo(h.io, RoundTrip(*client)), "hello");
    EXPECT_EQ(RunCo(h.io, RoundTrip(*client)), "hello");
    EXPECT_EQ(h.dials, 1);
    (*client)->Reset();
    EXPECT_TRUE((*client)->Sessions().empty());
    EXPECT_EQ(RunCo(h.io, RoundTrip(*client)), "hello");
    EXPECT_EQ(h.dials, 2);
    (*client)->Reset();
    h.io.poll();
  }
}

asio::awaitable<void> WriteBurst(net::ConnPtr s, std::vector<uint8_t> b) { co_await s->Write(b); }

// Writes a burst into a stream that is never read, until the session's
// reading is held for it.
asio::awaitable<std::string> HoldASession(std::shared_ptr<Client> c, net::ConnPtr* stalled) {
  auto dest = socks5::AddrFromName("example.com", 80);
  auto s = co_await c->DialStream(Context::Background(), 0, *dest);
  if (!s) co_return s.error().Message();
  *stalled = *s;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, WriteBurst(*s, std::vector<uint8_t>(1 << 20, 7)), asio::detached);
  asio::steady_timer t(ex);
  for (;;) {
    auto all = c->Sessions();
    if (all.size() == 1 && all[0].held) co_return "";
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// smux version 1 has one buffer for a session's unread bytes: a stream
// whose reader stalls holds up every stream of its session. A new stream
// goes to another session then, or it would get no answer until the
// stalled reader reads; with a connection limit reached it still goes to
// the held one.
TEST(MuxClient, NewStreamsAvoidASessionHeldByAStalledReader) {
  for (int max_connections : {0, 1}) {
    SCOPED_TRACE(max_connections);
    Harness h;
    auto o = h.Options(Protocol::Smux);
    o.max_connections = max_connections;
    o.session.session_buffer = 64 << 10;
    o.session.keep_alive_interval = std::chrono::milliseconds(0);
    auto client = Client::New(o);
    ASSERT_TRUE(client.ok());
    net::ConnPtr stalled;
    ASSERT_EQ(RunCo(h.io, HoldASession(*client, &stalled)), "");
    if (max_connections == 0) {
      EXPECT_EQ(RunCo(h.io, RoundTrip(*client)), "hello");
      EXPECT_EQ(h.dials, 2);
    } else {
      std::vector<net::ConnPtr> held;
      EXPECT_EQ(RunCo(h.io, OpenHeld(*client, 1, &held)), "");
      EXPECT_EQ(Placement(**client), std::vector<size_t>{2});
    }
    stalled.reset();
    (*client)->Reset();
    h.io.poll();
  }
}

bool KernelHasBrutal() {
  std::ifstream f("/proc/sys/net/ipv4/tcp_available_congestion_control");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  return all.find("brutal") != std::string::npos;
}

TEST(MuxClient, BrutalWithoutKernelSupportFailsTheSession) {
  if (KernelHasBrutal()) GTEST_SKIP() << "this kernel has TCP Brutal";
  Harness h;
  auto o = h.Options();
  o.brutal = {true, 12500000, 12500000};
  auto client = Client::New(o);
  ASSERT_TRUE(client.ok());
  std::string err = RunCo(h.io, RoundTrip(*client));
  EXPECT_EQ(err.rfind("mux: TCP Brutal is not available in this kernel", 0), 0u) << err;
  EXPECT_TRUE((*client)->Sessions().empty());
}

}  // namespace
}  // namespace veltrane::transport::mux
