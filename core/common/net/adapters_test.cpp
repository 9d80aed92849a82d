#include "core/common/net/adapters.h"

#include "core/common/net/bufconn.h"
#include "core/common/net/test_conns.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace veltrane::net {
namespace {

using namespace std::chrono_literals;
using testconn::Bytes;
using testconn::ManualConn;
using testconn::ManualPacketConn;
using testconn::Text;
using testing::MakeTcpPair;
using testing::RunCo;

asio::awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

// Reads the two-byte response "OK" from c; counts its runs.
ResponseFunc ExpectOK(ConnPtr c, std::shared_ptr<std::atomic<int>> runs) {
  return [c, runs]() -> asio::awaitable<Error> {
    ++*runs;
    uint8_t b[2];
    if (auto ec = co_await ReadFull(*c, b)) co_return Error::Wrap("read response", Error(ec));
    if (b[0] != 'O' || b[1] != 'K') co_return Error::New("bad response");
    co_return Error{};
  };
}

struct Collected {
  std::vector<std::string> reads;
  runtime::AsyncEvent first, both;
};

asio::awaitable<void> ReadOnce(ConnPtr c, std::shared_ptr<Collected> out) {
  uint8_t b[8];
  auto r = co_await c->Read(b);
  EXPECT_FALSE(r.ec);
  out->reads.push_back(Text({b, r.n}));
  out->first.Set();
  if (out->reads.size() == 2) out->both.Set();
}

TEST(EarlyConn, WritesAtOnceAndTheResponseRunsOnceForConcurrentReaders) {
  asio::io_context io;
  auto m = std::make_shared<ManualConn>(io.get_executor());
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto early = std::make_shared<EarlyConn>(m, ExpectOK(m, runs));
  EXPECT_FALSE(early->Success());
  EXPECT_FALSE(early->ReaderReplaceable());
  EXPECT_TRUE(early->ReaderPossiblyReplaceable());
  RunCo(io, [](std::shared_ptr<EarlyConn> early, std::shared_ptr<ManualConn> m,
               std::shared_ptr<std::atomic<int>> runs) -> asio::awaitable<void> {
    // The request goes out before any response exists.
    auto w = co_await early->Write(Bytes("req"));
    EXPECT_FALSE(w.ec);
    EXPECT_EQ(m->written_, "req");
    EXPECT_EQ(runs->load(), 0);
    auto ex = co_await asio::this_coro::executor;
    auto out = std::make_shared<Collected>();
    asio::co_spawn(ex, ReadOnce(early, out), asio::detached);
    asio::co_spawn(ex, ReadOnce(early, out), asio::detached);
    co_await Sleep(10ms);
    EXPECT_EQ(runs->load(), 1);
    m->Push("OKx");
    co_await out->first.Wait();
    m->Push("y");
    co_await out->both.Wait();
    std::sort(out->reads.begin(), out->reads.end());
    EXPECT_EQ(out->reads, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(runs->load(), 1);
  }(early, m, runs));
  EXPECT_TRUE(early->Success());
  EXPECT_TRUE(early->ReaderReplaceable());
  EXPECT_FALSE(early->ReaderPossiblyReplaceable());
}

TEST(EarlyConn, AFailedResponseFailsEveryReadForGood) {
  asio::io_context io;
  auto m = std::make_shared<ManualConn>(io.get_executor());
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto early = std::make_shared<EarlyConn>(m, ExpectOK(m, runs));
  m->Push("NO and more");
  RunCo(io, [](std::shared_ptr<EarlyConn> early, std::shared_ptr<ManualConn> m) -> asio::awaitable<void> {
    uint8_t b[8];
    auto r1 = co_await early->Read(b);
    auto buf = buf::Buffer::NewSize(8);
    auto ec2 = co_await early->ReadBuffer(buf);
    auto err = co_await early->Response();
    auto again = co_await early->Response();
    EXPECT_EQ(r1.ec, std::errc::protocol_error);
    EXPECT_EQ(r1.n, 0u);
    EXPECT_EQ(ec2, std::errc::protocol_error);
    EXPECT_EQ(err.Message(), "bad response");
    EXPECT_EQ(err, again);
    // Writes still pass.
    auto w = co_await early->Write(Bytes("bye"));
    EXPECT_FALSE(w.ec);
    EXPECT_EQ(m->written_, "bye");
  }(early, m));
  EXPECT_EQ(runs->load(), 1);
  EXPECT_FALSE(early->ReaderReplaceable());
  EXPECT_TRUE(early->ReaderPossiblyReplaceable());
}

TEST(EarlyConn, AReadErrorOfTheResponseKeepsItsCode) {
  asio::io_context io;
  auto m = std::make_shared<ManualConn>(io.get_executor());
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto early = NewEarlyConn(m, ExpectOK(m, runs));
  m->Close();
  auto ec = RunCo(io, [](ConnPtr early) -> asio::awaitable<std::error_code> {
    uint8_t b[4];
    auto r = co_await early->Read(b);
    co_return r.ec;
  }(early));
  EXPECT_EQ(ec, NetErrc::closed);
}

// Answers NeedHandshake as told, or not at all.
class Handshaking : public ManualConn {
 public:
  Handshaking(asio::any_io_executor ex, std::optional<bool> need, ConnPtr up = nullptr)
      : ManualConn(std::move(ex)), need_(need), up_(std::move(up)) {}
  std::optional<bool> NeedHandshake() const override { return need_; }
  ConnPtr Upstream() const override { return up_; }

 private:
  std::optional<bool> need_;
  ConnPtr up_;
};

TEST(NeedHandshake, TheFirstAnswerDownTheChain) {
  asio::io_context io;
  auto ex = io.get_executor();
  auto yes = std::make_shared<Handshaking>(ex, true);
  auto no = std::make_shared<Handshaking>(ex, false, yes);
  struct Case {
    const char* name;
    ConnPtr c;
    bool want;
  } cases[] = {
      {"no answer anywhere", std::make_shared<Handshaking>(ex, std::nullopt), false},
      {"answer two links down",
       std::make_shared<Handshaking>(ex, std::nullopt, std::make_shared<Handshaking>(ex, std::nullopt, yes)), true},
      {"the upper answer wins", no, false},
      {"through a reference holder", NewRefConn(yes, nullptr), true},
  };
  for (const auto& c : cases) EXPECT_EQ(NeedHandshake(c.c), c.want) << c.name;
}

TEST(RefConn, ForwardsAndKeepsItsOwner) {
  asio::io_context io;
  auto m = std::make_shared<ManualConn>(io.get_executor());
  auto owner = std::make_shared<std::string>("client");
  std::weak_ptr<std::string> watch = owner;
  auto ref = NewRefConn(m, owner);
  owner.reset();
  EXPECT_TRUE(ref->ReaderReplaceable());
  EXPECT_TRUE(ref->WriterReplaceable());
  EXPECT_EQ(ref->Upstream(), m);
  m->Push("in");
  RunCo(io, [](ConnPtr ref, std::shared_ptr<ManualConn> m) -> asio::awaitable<void> {
    uint8_t b[4];
    auto r = co_await ref->Read(b);
    EXPECT_EQ(Text({b, r.n}), "in");
    co_await ref->Write(Bytes("out"));
    EXPECT_EQ(m->written_, "out");
  }(ref, m));
  ref->Close();
  EXPECT_FALSE(watch.expired());
  ref.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(BindPacketConn, AStreamToOnePeer) {
  asio::io_context io;
  auto lo = netip::IPAddr::V4(127, 0, 0, 1);
  auto a = *UdpConn::Listen(io.get_executor(), {lo, 0});
  auto peer = *UdpConn::Listen(io.get_executor(), {lo, 0});
  auto other = *UdpConn::Listen(io.get_executor(), {lo, 0});
  auto bound = NewBindPacketConn(a, peer->LocalAddr());
  EXPECT_EQ(bound->RemoteAddr(), peer->LocalAddr());
  EXPECT_EQ(bound->LocalAddr(), a->LocalAddr());
  EXPECT_TRUE(bound->HonoursDeadlines());
  RunCo(io, [](ConnPtr bound, std::shared_ptr<UdpConn> peer, std::shared_ptr<UdpConn> other,
               Address a) -> asio::awaitable<void> {
    auto w = co_await bound->Write(Bytes("to peer"));
    EXPECT_FALSE(w.ec);
    EXPECT_EQ(w.n, 7u);
    auto d = co_await peer->WaitReadFrom();
    EXPECT_EQ(Text(d.payload.Bytes()), "to peer");
    EXPECT_EQ(d.from, a);
    // A datagram from anybody is read.
    auto sent = co_await other->WriteTo(Bytes("from elsewhere"), a);
    EXPECT_FALSE(sent);
    uint8_t b[32];
    auto r = co_await bound->Read(b);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(Text({b, r.n}), "from elsewhere");
  }(bound, peer, other, a->LocalAddr()));

  auto m = std::make_shared<ManualPacketConn>(io.get_executor());
  auto unbound = NewBindPacketConn(m, peer->LocalAddr());
  EXPECT_EQ(unbound->LocalAddr(), Address::UDP({netip::IPAddr::V4(0, 0, 0, 0), 0}));
  EXPECT_EQ(unbound->LocalAddr().String(), "0.0.0.0:0");
}

TEST(CustomAddr, ReportsItsOwnNetworkAndTextOverTheRealAddress) {
  auto raw = Address::UDP({netip::IPAddr::V4(10, 0, 0, 1), 5353});
  auto c = NewCustomAddr("inbound", "user@10.0.0.1", raw);
  EXPECT_TRUE(c.IsCustom());
  EXPECT_EQ(c.Network(), "inbound");
  EXPECT_EQ(c.String(), "user@10.0.0.1");
  EXPECT_EQ(c.RawAddr(), raw);
  EXPECT_EQ(c.IP(), raw.IP());
  EXPECT_EQ(c.Port(), 5353);
  EXPECT_EQ(c, NewCustomAddr("inbound", "user@10.0.0.1", raw));
  EXPECT_NE(c, NewCustomAddr("inbound", "other", raw));
  EXPECT_NE(c, raw);
  EXPECT_EQ(raw.RawAddr(), raw);
  auto name = NewCustomAddr("x", "y", Address::Socks({}, "example.com", 443));
  EXPECT_TRUE(name.IsFqdn());
  EXPECT_EQ(name.Host(), "example.com");
}

// Only links a read of c may reach directly are looked at; a wrapper that
// is not replaceable hides what lies under it.
TEST(NewDeadlineConn, AddsALayerOnlyWhereDeadlinesAreMissing) {
  asio::io_context io;
  auto ex = io.get_executor();
  auto tcp = MakeTcpPair(io).client;
  auto manual = std::make_shared<ManualConn>(ex);
  auto emulated = deadline::NewConn(std::make_shared<ManualConn>(ex));
  auto pipe_end = Pipe(ex).first;
  auto over_tcp = NewBufferedConn(tcp);
  auto holding = NewBufferedConn(testing::ScriptedConn::Make(ex, "abc"));
  auto peeked = RunCo(io, [](std::shared_ptr<BufferedConn> b) -> asio::awaitable<size_t> {
    auto p = co_await b->Peek(1);
    co_return p.bytes.size();
  }(holding));
  ASSERT_EQ(peeked, 1u);
  ASSERT_FALSE(holding->ReaderReplaceable());
  struct Case {
    const char* name;
    ConnPtr c;
    bool wrapped;
  } cases[] = {
      {"tcp socket", tcp, false},
      {"pipe end", pipe_end, false},
      {"deadline connection", emulated, false},
      {"replaceable wrapper over a deadline connection", NewRefConn(emulated, nullptr), false},
      {"replaceable wrapper over a socket", over_tcp, false},
      {"connection without deadlines", manual, true},
      {"wrapper holding unread bytes", holding, true},
  };
  for (const auto& c : cases) {
    auto got = NewDeadlineConn(c.c);
    if (c.wrapped) {
      auto d = std::dynamic_pointer_cast<deadline::Conn>(got);
      ASSERT_TRUE(d) << c.name;
      EXPECT_EQ(d->Upstream(), c.c) << c.name;
    } else {
      EXPECT_EQ(got, c.c) << c.name;
    }
  }
}

}  // namespace
}  // namespace veltrane::net
