#include "core/dns/client.h"

#include "core/dns/fake_client_test.h"
#include "core/dns/util.h"
#include "core/testing/async.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

namespace veltrane::dns {
namespace {

using namespace std::chrono_literals;
using testfakes::Query;
using testing::RunCo;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

// A DNS server on 127.0.0.1 in a thread of its own, UDP and TCP on one
// port; answer decides the reply bytes for each query (empty: stay silent).
class TestServer {
 public:
  using Answer = std::function<std::vector<uint8_t>(const dnsmsg::Msg& q, bool tcp)>;
  explicit TestServer(Answer a) : answer_(std::move(a)), udp_(io_), acc_(io_) {
    acc_.open(tcp::v4());
    acc_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acc_.listen();
    port_ = acc_.local_endpoint().port();
    udp_.open(udp::v4());
    udp_.bind(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
    asio::co_spawn(io_, RunUdpServer(), asio::detached);
    asio::co_spawn(io_, RunTcpServer(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    io_.stop();
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> udpQueries{0}, tcpQueries{0};

 private:
  asio::awaitable<void> RunUdpServer() {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buf), from, use_nothrow);
      if (ec) co_return;
      udpQueries++;
      auto q = dnsmsg::Unpack(std::span<const uint8_t>(buf.data(), n));
      if (!q) continue;
      auto out = answer_(*q, false);
      if (!out.empty()) co_await udp_.async_send_to(asio::buffer(out), from, use_nothrow);
    }
  }
  asio::awaitable<void> RunTcpServer() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(use_nothrow);
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(tcp::socket s) {
    for (;;) {
      uint8_t len[2];
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(len), use_nothrow);
      if (ec) co_return;
      std::vector<uint8_t> body(len[0] << 8 | len[1]);
      auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(body), use_nothrow);
      if (ec2) co_return;
      tcpQueries++;
      auto q = dnsmsg::Unpack(body);
      if (!q) co_return;
      auto out = answer_(*q, true);
      if (out.empty()) continue;
      std::vector<uint8_t> framed{static_cast<uint8_t>(out.size() >> 8), static_cast<uint8_t>(out.size())};
      framed.reserve(framed.size() + out.size());  // g++ 12 misjudges the growth of a braced vector
      framed.insert(framed.end(), out.begin(), out.end());
      co_await asio::async_write(s, asio::buffer(framed), use_nothrow);
    }
  }

  Answer answer_;
  asio::io_context io_;
  udp::socket udp_;
  tcp::acceptor acc_;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::vector<uint8_t> Packed(const dnsmsg::Msg& m) { return *dnsmsg::Pack(m); }

class PlainClient : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(PlainClient, AddressAndSchema) {
  struct Case {
    std::string addr, net, want;
  } cases[] = {
      {"192.0.2.1:53", "", "udp://192.0.2.1:53"},
      {"[2001:db8::53]:53", "udp", "udp://[2001:db8::53]:53"},
      {"192.0.2.1:53", "tcp", "tcp://192.0.2.1:53"},
      {"192.0.2.1:53", "tcp-tls", "tcp://192.0.2.1:53"},
      {"no-port", "udp", "udp://:"},
  };
  for (const auto& c : cases) {
    auto cl = newClient(c.addr, nullptr, c.net, {}, nullptr, "");
    EXPECT_EQ(cl->Address(), c.want) << c.addr << " " << c.net;
  }
}

TEST_F(PlainClient, TruncatedUDPReplyIsAskedOnceOverTCP) {
  TestServer srv([](const dnsmsg::Msg& q, bool tcp) {
    auto r = testfakes::AnswerA(q, {tcp ? "192.0.2.2" : "192.0.2.1"});
    r.Truncated = true;  // TCP answers truncated too: no second retry
    return Packed(r);
  });
  auto cl = newClient(srv.Addr(), nullptr, "udp", {}, nullptr, "");
  auto r = RunCo(io, cl->ExchangeContext(nullptr, Query("a.example.", dnsmsg::TypeA)));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(msgToIP(*r).size(), 1u);
  EXPECT_EQ(msgToIP(*r)[0].String(), "192.0.2.2");
  EXPECT_TRUE(r->Truncated);
  EXPECT_EQ(srv.udpQueries.load(), 1);
  EXPECT_EQ(srv.tcpQueries.load(), 1);

  auto tcpOnly = newClient(srv.Addr(), nullptr, "tcp", {}, nullptr, "");
  auto t = RunCo(io, tcpOnly->ExchangeContext(nullptr, Query("a.example.", dnsmsg::TypeA)));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Truncated);
  EXPECT_EQ(srv.udpQueries.load(), 1);
  EXPECT_EQ(srv.tcpQueries.load(), 2);
}

TEST_F(PlainClient, ForeignIdsOnUDPAreSkippedOnTCPRefused) {
  TestServer srv([](const dnsmsg::Msg& q, bool tcp) {
    auto wrong = testfakes::AnswerA(q, {"192.0.2.66"});
    wrong.Id = static_cast<uint16_t>(q.Id + 1);
    return Packed(wrong);
  });
  auto cl = newClient(srv.Addr(), nullptr, "tcp", {}, nullptr, "");
  auto r = RunCo(io, cl->ExchangeContext(nullptr, Query("a.example.", dnsmsg::TypeA)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(dnsmsg::ErrIdMismatch)) << r.error().Message();

  // Over UDP the foreign reply is skipped and the wait goes on to the end.
  auto u = newClient(srv.Addr(), nullptr, "udp", {}, nullptr, "");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 800ms);
  auto ur = RunCo(io, u->ExchangeContext(ctx, Query("a.example.", dnsmsg::TypeA)));
  cancel();
  ASSERT_FALSE(ur);
  EXPECT_TRUE(ur.error().Is(ErrDeadlineExceeded)) << ur.error().Message();
}

TEST_F(PlainClient, ContextEndReturnsAtOnce) {
  TestServer silent([](const dnsmsg::Msg&, bool) { return std::vector<uint8_t>{}; });
  auto cl = newClient(silent.Addr(), nullptr, "udp", {}, nullptr, "");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
  auto start = std::chrono::steady_clock::now();
  auto r = RunCo(io, cl->ExchangeContext(ctx, Query("a.example.", dnsmsg::TypeA)));
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  EXPECT_LT(took, 4s) << "the caller's context, not the 5 s exchange limit";
}

TEST_F(PlainClient, ReplyBufferFollowsEDNSSize) {
  auto q = Query("a.example.", dnsmsg::TypeA);
  EXPECT_EQ(replyBufferSize(q), 4096u);
  q.SetEdns0(1232, false);
  EXPECT_EQ(replyBufferSize(q), 1232u);
  q.SetEdns0(100, false);
  EXPECT_EQ(replyBufferSize(q), 4096u);
}

// A UDP upstream on 127.0.0.1 in a thread of its own that collects queries
// and lets the test decide, batch by batch, what goes back and from where.
class ScriptedUpstream {
 public:
  struct Query {
    dnsmsg::Msg msg;
    udp::endpoint from;
  };
  ScriptedUpstream() : sock_(io_, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), other_(io_) {
    other_.open(udp::v4());
    other_.bind(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(sock_.local_endpoint().port()); }
  // Blocks until n queries have come (or 10 s passed).
  std::vector<Query> Collect(size_t n) {
    std::vector<Query> out;
    std::vector<uint8_t> buf(4096);
    sock_.non_blocking(true);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t len = sock_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec == boost::asio::error::would_block) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (ec) break;
      auto q = dnsmsg::Unpack(std::span<const uint8_t>(buf.data(), len));
      if (q) out.push_back({std::move(*q), from});
    }
    return out;
  }
  void Send(const dnsmsg::Msg& m, const udp::endpoint& to) { sock_.send_to(asio::buffer(Packed(m)), to); }
  // The same bytes from another port of the same host.
  void SendFromOtherPort(const dnsmsg::Msg& m, const udp::endpoint& to) { other_.send_to(asio::buffer(Packed(m)), to); }

 private:
  asio::io_context io_;
  udp::socket sock_;
  udp::socket other_;
};

// The address the test upstream answers for a name: "q<i>.example." gets
// 192.0.2.<i>.
std::string AddrFor(const dnsmsg::Msg& q) {
  const std::string& name = q.Question[0].Name;
  return "192.0.2." + name.substr(1, name.find('.') - 1);
}

TEST_F(PlainClient, PooledUDPHandsEachReplyToItsQuery) {
  ScriptedUpstream up;
  auto cl = newClient(up.Addr(), nullptr, "udp", {}, nullptr, "");
  constexpr int kQueries = 40;
  std::vector<std::optional<Result<dnsmsg::Msg>>> got(kQueries);
  for (int i = 0; i < kQueries; ++i) {
    auto one = [](std::shared_ptr<client> cl, int i, std::optional<Result<dnsmsg::Msg>>& out) -> asio::awaitable<void> {
      auto q = Query("q" + std::to_string(i + 1) + ".example.", dnsmsg::TypeA);
      q.Id = 7;  // one id for every caller: the socket must tell them apart by its own
      out.emplace(co_await cl->ExchangeContext(nullptr, q));
    };
    asio::co_spawn(io, one(cl, i, got[i]), asio::detached);
  }
  std::thread answerer([&] {
    auto qs = up.Collect(kQueries);
    ASSERT_EQ(qs.size(), size_t{kQueries});
    std::set<std::pair<uint16_t, uint16_t>> wire;  // (port, id) in flight at once
    std::set<uint16_t> ports;
    for (const auto& q : qs) {
      wire.emplace(q.from.port(), q.msg.Id);
      ports.insert(q.from.port());
    }
    EXPECT_EQ(wire.size(), size_t{kQueries}) << "two queries in flight under one id on one socket";
    EXPECT_LE(ports.size(), 4u) << "a socket per query";
    // In reverse order, each reply once.
    for (auto it = qs.rbegin(); it != qs.rend(); ++it)
      up.Send(testfakes::AnswerA(it->msg, {AddrFor(it->msg)}), it->from);
  });
  auto until = std::chrono::steady_clock::now() + 20s;
  io.restart();
  while (std::chrono::steady_clock::now() < until &&
         !std::all_of(got.begin(), got.end(), [](const auto& g) { return g.has_value(); })) {
    io.run_for(10ms);
  }
  answerer.join();
  for (int i = 0; i < kQueries; ++i) {
    ASSERT_TRUE(got[i].has_value()) << i;
    ASSERT_TRUE(*got[i]) << i << ": " << got[i]->error().Message();
    const dnsmsg::Msg& r = **got[i];
    EXPECT_EQ(r.Id, 7);
    ASSERT_EQ(msgToIP(r).size(), 1u) << i;
    EXPECT_EQ(msgToIP(r)[0].String(), "192.0.2." + std::to_string(i + 1));
  }
}

TEST_F(PlainClient, PooledUDPDropsLateForeignAndForgedReplies) {
  ScriptedUpstream up;
  auto cl = newClient(up.Addr(), nullptr, "udp", {}, nullptr, "");

  // The first query's answer comes after its caller left.
  std::thread silent([&] { ASSERT_EQ(up.Collect(1).size(), 1u); });
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    auto r = RunCo(io, cl->ExchangeContext(ctx, Query("q1.example.", dnsmsg::TypeA)));
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
  }
  silent.join();

  struct Case {
    std::string name;
    // What reaches the client before the true answer to q.
    std::function<void(ScriptedUpstream&, const ScriptedUpstream::Query&)> before;
  } cases[] = {
      {"another id",
       [](ScriptedUpstream& up, const ScriptedUpstream::Query& q) {
         auto r = testfakes::AnswerA(q.msg, {"198.51.100.1"});
         r.Id = static_cast<uint16_t>(q.msg.Id + 1);
         up.Send(r, q.from);
       }},
      {"the id with another question",
       [](ScriptedUpstream& up, const ScriptedUpstream::Query& q) {
         auto other = q.msg.Copy();
         other.Question[0].Name = "evil.example.";
         up.Send(testfakes::AnswerA(other, {"198.51.100.2"}), q.from);
       }},
      {"the id from another port",
       [](ScriptedUpstream& up, const ScriptedUpstream::Query& q) {
         up.SendFromOtherPort(testfakes::AnswerA(q.msg, {"198.51.100.3"}), q.from);
       }},
      {"the query itself, not an answer",
       [](ScriptedUpstream& up, const ScriptedUpstream::Query& q) { up.Send(q.msg, q.from); }},
  };
  for (const auto& c : cases) {
    std::thread answerer([&] {
      auto qs = up.Collect(1);
      ASSERT_EQ(qs.size(), 1u);
      c.before(up, qs[0]);
      std::this_thread::sleep_for(20ms);
      up.Send(testfakes::AnswerA(qs[0].msg, {AddrFor(qs[0].msg)}), qs[0].from);
    });
    auto r = RunCo(io, cl->ExchangeContext(nullptr, Query("q2.example.", dnsmsg::TypeA)));
    answerer.join();
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    ASSERT_EQ(msgToIP(*r).size(), 1u) << c.name;
    EXPECT_EQ(msgToIP(*r)[0].String(), "192.0.2.2") << c.name;
  }

  // The late answer to the first query, now sent beside the next query's.
  std::thread late([&] {
    auto qs = up.Collect(1);
    ASSERT_EQ(qs.size(), 1u);
    auto stale = testfakes::AnswerA(qs[0].msg, {"198.51.100.9"});
    stale.Question[0].Name = "q1.example.";
    up.Send(stale, qs[0].from);
    up.Send(testfakes::AnswerA(qs[0].msg, {AddrFor(qs[0].msg)}), qs[0].from);
  });
  auto r = RunCo(io, cl->ExchangeContext(nullptr, Query("q3.example.", dnsmsg::TypeA)));
  late.join();
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(msgToIP(*r).size(), 1u);
  EXPECT_EQ(msgToIP(*r)[0].String(), "192.0.2.3");
}

TEST_F(PlainClient, PooledUDPFailsWaitersWhenTheUpstreamRefuses) {
  // A port nobody listens on: the ICMP error ends the query, not its time-out.
  udp::socket probe(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  auto cl = newClient(addr, nullptr, "udp", {}, nullptr, "");
  for (int i = 0; i < 2; ++i) {  // the second on a fresh socket
    auto r = RunCo(io, cl->ExchangeContext(nullptr, Query("q1.example.", dnsmsg::TypeA)));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("refused"), std::string::npos) << r.error().Message();
  }
}

// An io_context that goes away while a query waits for its answer (the
// engine stopping, a test ending) takes the query with it: nothing the
// query held stays behind.
TEST(PooledUDP, AnEndedIoContextKeepsNothingOfAWaitingQuery) {
  ScriptedUpstream up;
  std::weak_ptr<client> seen;
  {
    asio::io_context io;
    auto cl = newClient(up.Addr(), nullptr, "udp", {}, nullptr, "");
    seen = cl;
    auto ask = [](std::shared_ptr<client> cl) -> asio::awaitable<void> {
      (void)co_await cl->ExchangeContext(nullptr, Query("q1.example.", dnsmsg::TypeA));
    };
    asio::co_spawn(io, ask(std::move(cl)), asio::detached);
    std::atomic<bool> asked{false};
    std::thread silent([&] { asked = up.Collect(1).size() == 1; });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!asked && std::chrono::steady_clock::now() < until) io.run_for(10ms);
    silent.join();
    ASSERT_TRUE(asked);
  }
  EXPECT_TRUE(seen.expired()) << "the waiting query's frame outlived its io_context";
}

TEST(Edns0Subnet, SetAndOverride) {
  auto prefix = *netip::Prefix::Parse("198.51.100.7/24");
  auto q = Query("a.example.", dnsmsg::TypeA);
  ASSERT_TRUE(setEdns0Subnet(q, prefix, false));
  ASSERT_EQ(q.Additional.size(), 1u);
  auto cs = dnsmsg::ClientSubnet::Parse(dnsmsg::FindOption(*q.Opt(), dnsmsg::EDNS0Subnet)->Data);
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->Family, 1);
  EXPECT_EQ(cs->SourcePrefix, 24);
  // On the wire only the covered bytes travel.
  EXPECT_EQ(dnsmsg::FindOption(*q.Opt(), dnsmsg::EDNS0Subnet)->Data.size(), 4u + 3u);

  // An OPT record followed by another additional record, with a subnet already.
  dnsmsg::RR extra;
  extra.Name = "a.example.";
  extra.Type = dnsmsg::TypeA;
  extra.Data = dnsmsg::AddrData{*netip::IPAddr::Parse("192.0.2.9")};
  q.Additional.push_back(extra);
  auto other = *netip::Prefix::Parse("2001:db8::/48");
  EXPECT_FALSE(setEdns0Subnet(q, other, false));
  EXPECT_EQ(dnsmsg::ClientSubnet::Parse(dnsmsg::FindOption(*q.Opt(), dnsmsg::EDNS0Subnet)->Data)->Family, 1);
  EXPECT_TRUE(setEdns0Subnet(q, other, true));
  auto now = dnsmsg::ClientSubnet::Parse(dnsmsg::FindOption(*q.Opt(), dnsmsg::EDNS0Subnet)->Data);
  EXPECT_EQ(now->Family, 2);
  EXPECT_EQ(now->SourcePrefix, 48);
  size_t opts = 0;
  for (const auto& rr : q.Additional) opts += rr.Type == dnsmsg::TypeOPT;
  EXPECT_EQ(opts, 1u);
  // The message still packs and reads back.
  auto back = dnsmsg::Unpack(*dnsmsg::Pack(q));
  ASSERT_TRUE(back) << back.error().Message();
}

}  // namespace
}  // namespace veltrane::dns
