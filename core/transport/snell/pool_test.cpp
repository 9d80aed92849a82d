#include "core/transport/snell/pool.h"

#include "core/common/net/deadline/pipe.h"
#include "core/testing/async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace veltrane::transport::snell {
namespace {

using testing::RunCo;
using namespace std::chrono_literals;

const std::string kPsk = "pool key";
std::span<const uint8_t> Psk() { return {reinterpret_cast<const uint8_t*>(kPsk.data()), kPsk.size()}; }

// The server's side of each dialled stream: every request gets the reply,
// "resp", and (when finish is set) its end marker once the client's came.
struct Server {
  int dials = 0;
  int closedStreams = 0;
  int markers = 0;  // the client's end markers seen
  bool finish = true;
};

asio::awaitable<void> Serve(net::ConnPtr c, int version, Server* st) {
  auto s = ServerStreamConn(c, Psk(), version);
  for (;;) {
    std::vector<uint8_t> head(4);
    if (auto awaited = co_await net::ReadFull(*s, head)) break;
    std::vector<uint8_t> rest(head[3] + 2);
    if (auto awaited = co_await net::ReadFull(*s, rest)) break;
    const std::string reply = std::string("\0resp", 5);
    co_await s->Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
    std::vector<uint8_t> b(100);
    bool marker = false;
    for (;;) {
      auto r = co_await s->Read(b);
      if (r.ec == ErrChunkLengthZero) {
        marker = true;
        st->markers++;
        break;
      }
      if (r.ec) break;
    }
    if (!marker) break;
    if (st->finish) {
      std::span<const uint8_t> none;
      co_await s->Write(none);
    }
  }
  st->closedStreams++;
  s->Close();
}

std::shared_ptr<Pool> MakePool(asio::io_context& io, int version, Server* st, idlepool::Clock clock = {}) {
  return Pool::New(
      [&io, version, st](Context::Ptr) -> asio::awaitable<Result<SnellPtr>> {
        auto [a, b] = net::deadline::Pipe(io.get_executor());
        st->dials++;
        asio::co_spawn(io, Serve(b, version, st), asio::detached);
        co_return StreamConn(a, Psk(), version);
      },
      std::move(clock));
}

// One request: header, read to the end, half-close and close.
asio::awaitable<SnellPtr> Request(std::shared_ptr<Pool> p, int version, bool mark, bool closeWriteFirst) {
  auto c = co_await p->Get();
  EXPECT_TRUE(c);
  Error e = co_await WriteHeaderWithReuse(**c, "x", 80, version, true);
  EXPECT_FALSE(e);
  if (mark) { EXPECT_TRUE((*c)->MarkReusable()); }
  std::vector<uint8_t> b(16);
  auto r = co_await (*c)->Read(b);
  EXPECT_EQ(std::string(b.begin(), b.begin() + long(r.n)), "resp");
  if (closeWriteFirst) co_await (*c)->CloseWriteAsync();
  co_await (*c)->CloseWriteAsync();  // once: the marker goes out a single time
  if (mark) {
    auto end = co_await (*c)->Read(b);
    EXPECT_TRUE(IsEOFCode(end.ec)) << end.ec.message();
    EXPECT_TRUE((*c)->PeerClosed());
  }
  co_await (*c)->CloseAsync();
  co_return std::static_pointer_cast<Snell>((*c)->Upstream());
}

// Lets the server's task run until cond holds.
template <typename F>
void Until(asio::io_context& io, F cond) {
  for (int i = 0; i < 2000 && !cond(); i++) io.run_one_for(10ms);
  io.restart();
}

TEST(SnellPoolTest, ReuseAfterCleanEnd) {
  for (int version : {2, 4}) {
    SCOPED_TRACE(version);
    asio::io_context io;
    Server st;
    auto p = MakePool(io, version, &st);
    auto first = RunCo(io, Request(p, version, true, true));
    auto second = RunCo(io, Request(p, version, true, false));
    EXPECT_EQ(first, second);  // the same stream, which read a fresh reply
    EXPECT_EQ(st.dials, 1);
    EXPECT_EQ(st.markers, 2);
  }
}

TEST(SnellPoolTest, UncleanEndsClose) {
  asio::io_context io;
  // The server does not end its response: the stream is closed.
  Server st;
  st.finish = false;
  auto p = MakePool(io, 4, &st);
  auto a = RunCo(io, [](std::shared_ptr<Pool> p) -> asio::awaitable<SnellPtr> {
    auto c = co_await p->Get();
    co_await WriteHeaderWithReuse(**c, "x", 80, 4, true);
    (*c)->MarkReusable();
    std::vector<uint8_t> b(16);
    co_await (*c)->Read(b);
    co_await (*c)->CloseAsync();  // sends the client's marker, then closes
    co_return std::static_pointer_cast<Snell>((*c)->Upstream());
  }(p));
  Until(io, [&] { return st.closedStreams == 1; });
  EXPECT_EQ(st.markers, 1);
  EXPECT_EQ(st.closedStreams, 1);
  // Never marked (the header write failed): closed, not returned.
  Server st2;
  auto p2 = MakePool(io, 4, &st2);
  RunCo(io, [](std::shared_ptr<Pool> p) -> asio::awaitable<void> {
    auto c = co_await p->Get();
    co_await (*c)->CloseAsync();
  }(p2));
  Until(io, [&] { return st2.closedStreams == 1; });
  EXPECT_EQ(st2.closedStreams, 1);
  EXPECT_EQ(st2.markers, 0);
  RunCo(io, Request(p2, 4, true, false));
  EXPECT_EQ(st2.dials, 2);
}

TEST(SnellPoolTest, SizeAndAge) {
  asio::io_context io;
  Server st;
  auto now = std::chrono::steady_clock::now();
  auto p = MakePool(io, 2, &st, [&now] { return now; });
  // Eleven requests at once: ten streams stay idle, the eleventh is closed.
  RunCo(io, [](std::shared_ptr<Pool> p) -> asio::awaitable<void> {
    std::vector<std::shared_ptr<PoolConn>> cs;
    for (int i = 0; i < 11; i++) {
      auto c = co_await p->Get();
      co_await WriteHeaderWithReuse(**c, "x", 80, 2, false);
      (*c)->MarkReusable();
      cs.push_back(*c);
    }
    std::vector<uint8_t> b(16);
    for (auto& c : cs) {
      co_await c->Read(b);
      co_await c->CloseWriteAsync();
      co_await c->Read(b);
      EXPECT_TRUE(c->PeerClosed());
    }
    for (auto& c : cs) co_await c->CloseAsync();
  }(p));
  Until(io, [&] { return st.closedStreams == 1; });
  EXPECT_EQ(st.dials, 11);
  EXPECT_EQ(st.closedStreams, 1);
  // 15,000 ms later they are still good; 15,001 ms is too old.
  now += 15000ms;
  RunCo(io, Request(p, 2, true, false));
  EXPECT_EQ(st.dials, 11);
  now += 15001ms;
  RunCo(io, Request(p, 2, true, false));
  EXPECT_EQ(st.dials, 12);
  // The pool's end closes what is idle.
  Until(io, [&] { return st.closedStreams == 11; });
  const int before = st.closedStreams;
  p.reset();
  Until(io, [&] { return st.closedStreams == before + 1; });
  EXPECT_EQ(st.closedStreams, before + 1);
}

}  // namespace
}  // namespace veltrane::transport::snell
