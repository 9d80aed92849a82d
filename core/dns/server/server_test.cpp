#include "core/dns/server/server.h"

#include "core/component/dialer/dialer.h"
#include "core/component/resolver/hosts/hosts.h"
#include "core/dns/fake_client_test.h"
#include "core/dns/resolver.h"
#include "core/dns/server/memo.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace dm = veltrane::dnsmsg;
namespace ds = veltrane::dns::server;
namespace fi = veltrane::fakeip;
namespace rs = veltrane::resolver;
using veltrane::Context;
using veltrane::Error;
using veltrane::Result;
using veltrane::constant::DNSMode;
using veltrane::netip::IPAddr;
using veltrane::netip::Prefix;

namespace {

IPAddr A(const char* s) { return IPAddr::Parse(s).value(); }

dm::RR AddrRR(std::string name, uint16_t type, uint32_t ttl, const char* ip) {
  dm::RR rr;
  rr.Name = std::move(name);
  rr.Type = type;
  rr.Ttl = ttl;
  rr.Data = dm::AddrData{A(ip)};
  return rr;
}

// A resolver that only exchanges.
class ExchangeOnly : public rs::Resolver {
 public:
  bool Invalid() const override { return true; }
  asio::awaitable<Result<rs::IPList>> LookupIP(Context::Ptr, std::string) override { co_return rs::IPList{}; }
  asio::awaitable<Result<rs::IPList>> LookupIPv4(Context::Ptr, std::string) override { co_return rs::IPList{}; }
  asio::awaitable<Result<rs::IPList>> LookupIPv6(Context::Ptr, std::string) override { co_return rs::IPList{}; }
  asio::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context::Ptr, std::string) override {
    co_return std::vector<uint8_t>{};
  }
  void ClearCache() override {}
  void ResetConnection() override {}
};

// Answers A questions with 192.0.2.<n> for the n-th question seen, AAAA
// with 2001:db8::1, MX with an MX record; "fail.example." fails.
class FakeResolver final : public ExchangeOnly {
 public:
  std::atomic<int> calls{0};
  uint32_t ttl = 60;
  std::vector<std::string> asked;

  asio::awaitable<Result<dm::Msg>> ExchangeContext(Context::Ptr, const dm::Msg& m) override {
    ++calls;
    const auto& q = m.Question.front();
    asked.push_back(q.Name);
    if (q.Name == "fail.example.") co_return Error::New("upstream down");
    dm::Msg r = m.Copy();
    r.SetReply(m);
    r.Additional.clear();  // upstream answers carry no OPT record here
    r.RecursionAvailable = true;
    if (q.Type == dm::TypeA) {
      r.Answer.push_back(AddrRR(q.Name, dm::TypeA, ttl, "192.0.2.10"));
      r.Answer.push_back(AddrRR(q.Name, dm::TypeA, ttl, "127.0.0.1"));  // never mapped
    } else if (q.Type == dm::TypeAAAA) {
      r.Answer.push_back(AddrRR(q.Name, dm::TypeAAAA, ttl, "2001:db8::1"));
    } else if (q.Type == dm::TypeMX) {
      dm::RR mx;
      mx.Name = q.Name;
      mx.Type = dm::TypeMX;
      mx.Ttl = ttl;
      mx.Data = dm::MXData{10, "mail.example."};
      r.Answer.push_back(mx);
    }
    co_return r;
  }
};

dm::Msg Query(const std::string& name, uint16_t type) {
  dm::Msg q;
  q.SetQuestion(name, type);
  return q;
}

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = rs::hosts::ParseHosts({{"v4only.example", {"10.1.2.3"}},
                                    {"both.example", {"10.1.2.4", "fd00::4"}},
                                    {"alias.example", {"target.example"}}},
                                   [] { return Result<std::vector<IPAddr>>(std::vector<IPAddr>{}); });
    ASSERT_TRUE(h.ok()) << h.error().Message();
    rs::GlobalHosts.Store(*h);
  }
  void TearDown() override { rs::GlobalHosts.Store(nullptr); }

  ds::ResolverEnhancerPtr Enhancer(DNSMode mode, bool ipv6 = true, int ttl = 1, bool useHosts = true,
                                   const char* range = "198.18.0.0/16") {
    fi::PoolPtr p4, p6;
    if (mode == DNSMode::kFakeIP) {
      p4 = fi::Pool::New(Prefix::Parse(range).value(), 1000, false).value();
      p6 = fi::Pool::New(Prefix::Parse("fdfe:dcba:9876::/64").value(), 1000, false).value();
    }
    auto skip = std::make_shared<fi::Skipper>();
    return ds::ResolverEnhancer::NewEnhancer(ipv6, mode, p4, p6, skip, ttl, useHosts);
  }

  Result<dm::Msg> Serve(const ds::handlerPtr& h, const dm::Msg& q, std::string* type = nullptr) {
    auto run = [](ds::handlerPtr h, dm::Msg q, std::string* type) -> asio::awaitable<Result<dm::Msg>> {
      auto ctx = veltrane::context::NewDNSContext(Context::Background());
      auto r = co_await h->Handle(ctx, q);
      if (type != nullptr) *type = ctx->Type();
      co_return r;
    };
    auto aw = run(h, q, type);
    return veltrane::testing::RunCo(io_, std::move(aw));
  }

  asio::io_context io_;
  std::shared_ptr<FakeResolver> upstream_ = std::make_shared<FakeResolver>();
};

TEST_F(ChainTest, HostsAnswers) {
  auto e = Enhancer(DNSMode::kRedirHost);
  auto h = ds::newHandler(upstream_, e);
  std::string type;
  auto q = Query("v4only.example.", dm::TypeA);
  auto r = Serve(h, q, &type);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(type, "host");
  EXPECT_EQ(r->Id, q.Id);
  EXPECT_TRUE(r->Authoritative && r->RecursionAvailable && r->Response);
  ASSERT_EQ(r->Answer.size(), 1u);
  EXPECT_EQ(r->Answer[0].Ttl, 10u);
  EXPECT_EQ(r->Answer[0].As<dm::AddrData>()->Addr, A("10.1.2.3"));
  EXPECT_EQ(e->FindHostByIP(A("10.1.2.3")), std::make_pair(std::string("v4only.example"), true));

  // An entry without an address of the family: success, no records, no upstream.
  r = Serve(h, Query("v4only.example.", dm::TypeAAAA));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Rcode, dm::RcodeSuccess);
  EXPECT_TRUE(r->Answer.empty());
  EXPECT_TRUE(r->Authoritative);
  r = Serve(h, Query("both.example.", dm::TypeAAAA));
  ASSERT_EQ(r->Answer.size(), 1u);
  EXPECT_EQ(r->Answer[0].As<dm::AddrData>()->Addr, A("fd00::4"));
  EXPECT_EQ(upstream_->calls, 0);

  // With use-hosts off the upstream answers.
  auto off = ds::newHandler(upstream_, Enhancer(DNSMode::kRedirHost, true, 1, false));
  r = Serve(off, Query("v4only.example.", dm::TypeA));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Answer[0].As<dm::AddrData>()->Addr, A("192.0.2.10"));
  EXPECT_EQ(upstream_->calls, 1);
}

TEST_F(ChainTest, HostsAliasToUnknownDomain) {
  auto h = ds::newHandler(upstream_, Enhancer(DNSMode::kRedirHost));
  auto q = Query("Alias.Example.", dm::TypeA);
  auto r = Serve(h, q);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Id, q.Id);
  EXPECT_EQ(r->Question, q.Question);
  ASSERT_GE(r->Answer.size(), 2u);
  EXPECT_EQ(r->Answer[0].Type, dm::TypeCNAME);
  EXPECT_EQ(r->Answer[0].Name, "Alias.Example.");
  EXPECT_EQ(r->Answer[0].As<dm::NameData>()->Target, "target.example.");
  EXPECT_EQ(r->Answer[1].As<dm::AddrData>()->Addr, A("192.0.2.10"));
  ASSERT_EQ(upstream_->asked.size(), 1u);
  EXPECT_EQ(upstream_->asked[0], "target.example.");
  // A CNAME question gets the alias itself.
  r = Serve(h, Query("alias.example.", dm::TypeCNAME));
  ASSERT_EQ(r->Answer.size(), 1u);
  EXPECT_EQ(r->Answer[0].As<dm::NameData>()->Target, "target.example.");
  EXPECT_EQ(upstream_->calls, 1);
}

TEST_F(ChainTest, FakeIPMode) {
  auto e = Enhancer(DNSMode::kFakeIP, /*ipv6=*/false, /*ttl=*/0);
  auto h = ds::newHandler(upstream_, e);
  std::string type;
  auto r1 = Serve(h, Query("a.example.", dm::TypeA), &type);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(type, "fakeip");
  ASSERT_EQ(r1->Answer.size(), 1u);
  EXPECT_EQ(r1->Answer[0].Ttl, 1u);  // a TTL of 0 counts as 1
  const IPAddr ip = r1->Answer[0].As<dm::AddrData>()->Addr;
  EXPECT_TRUE(e->IsFakeIP(ip));
  auto r2 = Serve(h, Query("A.example.", dm::TypeA));
  EXPECT_EQ(r2->Answer[0].As<dm::AddrData>()->Addr, ip);
  auto r3 = Serve(h, Query("b.example.", dm::TypeA));
  EXPECT_NE(r3->Answer[0].As<dm::AddrData>()->Addr, ip);
  EXPECT_EQ(e->FindHostByIP(ip), std::make_pair(std::string("a.example"), true));

  for (uint16_t t : {dm::TypeHTTPS, dm::TypeSVCB, dm::TypeAAAA}) {
    auto r = Serve(h, Query("a.example.", t));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Rcode, dm::RcodeSuccess);
    EXPECT_TRUE(r->Answer.empty()) << t;
  }
  EXPECT_EQ(upstream_->calls, 0);
  auto mx = Serve(h, Query("a.example.", dm::TypeMX));
  ASSERT_EQ(mx->Answer.size(), 1u);
  EXPECT_EQ(mx->Answer[0].Type, dm::TypeMX);
  EXPECT_EQ(upstream_->calls, 1);

  EXPECT_FALSE(e->IsFakeIP(A("198.18.0.1")));    // gateway
  EXPECT_FALSE(e->IsFakeIP(A("198.18.255.255")));  // last
  EXPECT_TRUE(e->IsFakeBroadcastIP(A("198.18.255.255")));
  EXPECT_FALSE(e->IsFakeIP(A("10.0.0.4")));
  EXPECT_EQ(e->fakeIPPool6(), nullptr);  // IPv6 off: no IPv6 pool
}

TEST_F(ChainTest, FakeIPSkipperSendsToResolver) {
  class All final : public veltrane::constant::DomainMatcher {
   public:
    bool MatchDomain(std::string_view d) const override { return d == "skip.example"; }
  };
  auto pool = fi::Pool::New(Prefix::Parse("198.18.0.0/16").value(), 100, false).value();
  auto skip = std::make_shared<fi::Skipper>();
  skip->Host = {std::make_shared<All>()};
  auto e = ds::ResolverEnhancer::NewEnhancer(true, DNSMode::kFakeIP, pool, nullptr, skip, 1, true);
  auto h = ds::newHandler(upstream_, e);
  std::string type;
  auto r = Serve(h, Query("skip.example.", dm::TypeA), &type);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(type, "raw");
  EXPECT_EQ(r->Answer[0].As<dm::AddrData>()->Addr, A("192.0.2.10"));
  // The real address is mapped back to the name.
  EXPECT_EQ(e->FindHostByIP(A("192.0.2.10")).first, "skip.example");
}

TEST_F(ChainTest, RedirHostMappingAndResolverStep) {
  upstream_->ttl = 0;
  auto e = Enhancer(DNSMode::kRedirHost, /*ipv6=*/false);
  auto h = ds::newHandler(upstream_, e);
  auto q = Query("real.example.", dm::TypeA);
  q.RecursionDesired = true;
  std::string type;
  auto r = Serve(h, q, &type);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(type, "raw");
  EXPECT_TRUE(r->Authoritative);
  EXPECT_EQ(r->Id, q.Id);
  // TTL 0 is stored with an expiry 1 s ahead, and still found after it.
  auto [_, expire, found] = e->mapping()->GetWithExpire(A("192.0.2.10"));
  ASSERT_TRUE(found);
  const auto ahead = expire - std::chrono::system_clock::now();
  EXPECT_LE(ahead, std::chrono::seconds(2));
  EXPECT_FALSE(e->mapping()->Exist(A("127.0.0.1")));
  EXPECT_TRUE(e->MappingEnabled());
  EXPECT_FALSE(e->IsFakeIP(A("192.0.2.10")));

  // IPv6 off: AAAA answered empty without the upstream.
  const int before = upstream_->calls;
  auto r6 = Serve(h, Query("real.example.", dm::TypeAAAA));
  ASSERT_TRUE(r6.ok());
  EXPECT_TRUE(r6->Answer.empty());
  EXPECT_EQ(upstream_->calls, before);

  auto bad = Serve(h, Query("fail.example.", dm::TypeA));
  EXPECT_FALSE(bad.ok());
}

TEST_F(ChainTest, NormalModeHasNoMapping) {
  auto e = Enhancer(DNSMode::kNormal);
  EXPECT_EQ(e->mapping(), nullptr);
  EXPECT_FALSE(e->MappingEnabled());
  auto h = ds::newHandler(upstream_, e);
  auto r = Serve(h, Query("real.example.", dm::TypeA));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(e->FindHostByIP(A("192.0.2.10")).second);
  // Hosts still answer in normal mode.
  r = Serve(h, Query("v4only.example.", dm::TypeA));
  EXPECT_EQ(r->Answer[0].As<dm::AddrData>()->Addr, A("10.1.2.3"));
}

TEST_F(ChainTest, PatchFromKeepsHandedOutAddresses) {
  auto old = Enhancer(DNSMode::kFakeIP);
  auto h = ds::newHandler(upstream_, old);
  auto r = Serve(h, Query("kept.example.", dm::TypeA));
  const IPAddr ip = r->Answer[0].As<dm::AddrData>()->Addr;
  old->InsertHostByIP(A("203.0.113.9"), "mapped.example");
  auto fresh = Enhancer(DNSMode::kFakeIP);
  fresh->PatchFrom(*old);
  EXPECT_EQ(fresh->FindHostByIP(ip).first, "kept.example");
  EXPECT_EQ(fresh->FindHostByIP(A("203.0.113.9")).first, "mapped.example");
  auto h2 = ds::newHandler(upstream_, fresh);
  auto next = Serve(h2, Query("new.example.", dm::TypeA));
  EXPECT_NE(next->Answer[0].As<dm::AddrData>()->Addr, ip);
  EXPECT_FALSE(fresh->FlushFakeIP());
  EXPECT_FALSE(fresh->FindHostByIP(ip).second);
}

TEST_F(ChainTest, ServiceAndServerReplies) {
  auto svc = std::make_shared<ds::Service>(ds::newHandler(upstream_, Enhancer(DNSMode::kRedirHost)));
  auto serveMsg = [](std::shared_ptr<ds::Service> s, dm::Msg m) -> asio::awaitable<Result<dm::Msg>> {
    co_return co_await s->ServeMsg(Context::Background(), m);
  };
  dm::Msg empty;
  auto aw = serveMsg(svc, empty);
  auto r = veltrane::testing::RunCo(io_, std::move(aw));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "at least one question is required");

  // An OPT record comes back with size 1232 and the query's DO flag.
  auto q = Query("real.example.", dm::TypeA);
  q.SetEdns0(4096, true);
  aw = serveMsg(svc, q);
  r = veltrane::testing::RunCo(io_, std::move(aw));
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r->Opt(), nullptr);
  EXPECT_EQ(dm::OptUDPSize(*r->Opt()), 1232);
  EXPECT_TRUE(dm::OptDo(*r->Opt()));

  auto server = std::make_shared<ds::Server>(svc);
  auto serveReply = [](ds::ServerPtr s, bool udp, dm::Msg m) -> asio::awaitable<dm::Msg> {
    co_return co_await s->ServeDNS(udp, m);
  };
  auto fail = Query("fail.example.", dm::TypeA);
  fail.RecursionDesired = true;
  fail.CheckingDisabled = true;
  auto sa = serveReply(server, true, fail);
  dm::Msg sf = veltrane::testing::RunCo(io_, std::move(sa));
  EXPECT_EQ(sf.Rcode, dm::RcodeServerFailure);
  EXPECT_EQ(sf.Id, fail.Id);
  EXPECT_TRUE(sf.Response && sf.RecursionDesired && sf.CheckingDisabled);
  EXPECT_EQ(sf.Question, fail.Question);
}

// Binds plain loopback sockets at the given address.
class LoopbackListen final : public veltrane::constant::InboundListenConfig {
 public:
  asio::awaitable<Result<veltrane::net::ListenerPtr>> Listen(Context::Ptr, std::string, std::string addr) override {
    auto ex = co_await asio::this_coro::executor;
    auto l = veltrane::net::TcpListener::Listen(ex, At(addr));
    if (!l.ok()) co_return l.error();
    co_return veltrane::net::ListenerPtr(*l);
  }
  asio::awaitable<Result<veltrane::net::PacketConnPtr>> ListenPacket(Context::Ptr, std::string,
                                                                    std::string addr) override {
    auto ex = co_await asio::this_coro::executor;
    auto u = veltrane::net::UdpConn::Listen(ex, At(addr));
    if (!u.ok()) co_return u.error();
    co_return veltrane::net::PacketConnPtr(*u);
  }
  Result<std::vector<veltrane::net::PacketConnPtr>> ListenPacketGroup(std::span<const asio::any_io_executor> exs,
                                                                      std::string_view network,
                                                                      std::string_view addr) override {
    if (!groups) return Error::New("no socket groups");
    return veltrane::dialer::ListenConfig{}.ListenPacketGroup(exs, network, addr);
  }

  bool groups = true;

 private:
  static veltrane::netip::AddrPort At(const std::string& addr) {
    return {A("127.0.0.1"), static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)))};
  }
};

// Answers A questions with 192.0.2.10 once Wait has returned.
class WaitingResolver : public ExchangeOnly {
 public:
  asio::awaitable<Result<dm::Msg>> ExchangeContext(Context::Ptr, const dm::Msg& m) override {
    co_await Wait(m.Question.front().Name);
    dm::Msg r = m.Copy();
    r.SetReply(m);
    r.Answer.push_back(AddrRR(m.Question.front().Name, dm::TypeA, 60, "192.0.2.10"));
    co_return r;
  }

 protected:
  virtual asio::awaitable<void> Wait(const std::string& name) = 0;
};

// Holds each query on its worker's thread until a second worker has one
// too, or ten seconds have passed. A server read by one worker cannot read
// the second query while the first holds that worker.
class HoldingResolver final : public WaitingResolver {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> threads;

 protected:
  asio::awaitable<void> Wait(const std::string&) override {
    std::unique_lock lk(mu);
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(10), [this] { return threads.size() >= 2; });
    co_return;
  }
};

// "slow.example." waits for a timer of 300 ms, everything else for nothing.
class TimerResolver final : public WaitingResolver {
 public:
  std::atomic<bool> slowAsked{false};

 protected:
  asio::awaitable<void> Wait(const std::string& name) override {
    if (name != "slow.example.") co_return;
    slowAsked = true;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await t.async_wait(asio::use_awaitable);
  }
};

// A blocking loopback UDP client.
class UdpClient {
 public:
  UdpClient() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~UdpClient() { ::close(fd_); }
  void Send(uint16_t port, const dm::Msg& q) {
    auto b = dm::Pack(q);
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(SendBytes(port, *b));
  }
  bool SendBytes(uint16_t port, const std::vector<uint8_t>& b) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(b.size());
  }
  Result<dm::Msg> Receive(std::chrono::seconds limit = std::chrono::seconds(20)) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> b(4096);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n <= 0) return Error::New("no reply");
    b.resize(static_cast<size_t>(n));
    return dm::Unpack(b);
  }

 private:
  int fd_;
};

// The process's server on a free loopback port, over upstream in normal
// mode, its UDP socket read by every one of `workers` lent workers.
class LoopbackServer : public ChainTest {
 protected:
  void Start(size_t workers, std::shared_ptr<rs::Resolver> upstream) {
    w_ = std::make_unique<veltrane::runtime::Workers>(workers);
    w_->Start();
    ds::UseWorkers(w_.get());
    auto svc = std::make_shared<ds::Service>(ds::newHandler(upstream, Enhancer(DNSMode::kNormal, true, 1, false)));
    port_ = veltrane::testing::FreePort();
    ds::ReCreateServer(w_->At(0), "127.0.0.1:" + std::to_string(port_), std::make_shared<LoopbackListen>(), svc);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ds::CurrentServer() || ds::CurrentServer()->UDPReaders() < workers) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the UDP readers did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void TearDown() override {
    if (w_) ds::ReCreateServer(w_->At(0), "", nullptr, nullptr);
    ds::UseWorkers(nullptr);
    w_.reset();
    ChainTest::TearDown();
  }

  std::unique_ptr<veltrane::runtime::Workers> w_;
  uint16_t port_ = 0;
};

// A query whose answer waits (for an upstream; here a timer) still gets it
// while clients keep the socket full: the reader lets the other tasks of
// its worker run between datagrams.
TEST_F(LoopbackServer, AFullSocketLeavesRoomForAnswersThatWait) {
  auto upstream = std::make_shared<TimerResolver>();
  Start(1, upstream);
  UdpClient slow;
  const auto q = Query("slow.example.", dm::TypeA);
  slow.Send(port_, q);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!upstream->slowAsked) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the slow query was not read";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Two senders that never read their replies keep the socket full, for
  // at most 20 s or until the slow answer came.
  std::atomic<bool> answered{false};
  auto flood = [&answered](uint16_t port) {
    UdpClient c;
    const auto fast = dm::Pack(Query("fast.example.", dm::TypeA));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fast.ok() && !answered.load() && std::chrono::steady_clock::now() < end) c.SendBytes(port, *fast);
  };
  std::thread f1(flood, port_), f2(flood, port_);
  Result<dm::Msg> r = slow.Receive(std::chrono::seconds(15));
  answered = true;
  f1.join();
  f2.join();
  ASSERT_TRUE(r.ok()) << "no answer while the socket stayed full";
  EXPECT_EQ(r->Id, q.Id);
}

// Each worker reads a socket of its own, and the datagrams are spread over
// them, not kept to their sender's: queries from fresh ports and from one
// and the same port reach a second worker while the first holds its query.
TEST_F(LoopbackServer, EachWorkerReadsASocketOfItsOwn) {
  for (const bool onePort : {false, true}) {
    SCOPED_TRACE(onePort ? "one port" : "fresh ports");
    auto upstream = std::make_shared<HoldingResolver>();
    Start(2, upstream);
    std::vector<std::unique_ptr<UdpClient>> clients;
    std::vector<uint16_t> ids;
    bool second = false;
    for (int i = 0; i < 64 && !second; ++i) {
      if (!onePort || clients.empty()) clients.push_back(std::make_unique<UdpClient>());
      auto q = Query("n" + std::to_string(i) + ".example.", dm::TypeA);
      ids.push_back(q.Id);
      clients.back()->Send(port_, q);
      std::unique_lock lk(upstream->mu);
      if (i == 0) {
        // The first query now holds its worker.
        ASSERT_TRUE(upstream->cv.wait_for(lk, std::chrono::seconds(10), [&] { return !upstream->threads.empty(); }));
        continue;
      }
      // A query that reached the held worker waits behind it; try again.
      second = upstream->cv.wait_for(lk, std::chrono::seconds(1), [&] { return upstream->threads.size() >= 2; });
    }
    ASSERT_TRUE(second) << "every query reached the worker whose query held it";
    std::multiset<uint16_t> want(ids.begin(), ids.end()), got;
    for (size_t i = 0; i < ids.size(); ++i) {
      auto r = clients[onePort ? 0 : i]->Receive();
      ASSERT_TRUE(r.ok()) << "reply " << i;
      ASSERT_EQ(r->Answer.size(), 1u);
      if (!onePort) EXPECT_EQ(r->Id, ids[i]);
      got.insert(r->Id);
    }
    EXPECT_EQ(got, want);
    {
      std::lock_guard lk(upstream->mu);
      EXPECT_NE(upstream->threads[0], upstream->threads[1]);
    }
    TearDown();
  }
}

namespace tf = veltrane::dns::testfakes;

// A 2-worker server in redir-host mode over the engine's resolver and its
// answer cache, one upstream that counts its exchanges.
class CachedServer : public LoopbackServer {
 protected:
  void StartCached(std::vector<std::string> ips, uint32_t ttl = 300) {
    client_ = tf::Answering("fake", std::move(ips), std::chrono::milliseconds(0), ttl);
    resolver_ = veltrane::dns::Resolver::New({client_}, veltrane::dns::newLruCache(4096));
    enhancer_ = Enhancer(DNSMode::kRedirHost);
    Start(2, nullptr);
  }
  // Start's service, replaced by one over the cached resolver.
  void Start(size_t workers, std::shared_ptr<rs::Resolver>) {
    w_ = std::make_unique<veltrane::runtime::Workers>(workers);
    w_->Start();
    ds::UseWorkers(w_.get());
    port_ = veltrane::testing::FreePort();
    ds::ReCreateServer(w_->At(0), "127.0.0.1:" + std::to_string(port_), std::make_shared<LoopbackListen>(),
                       std::make_shared<ds::Service>(ds::newHandler(resolver_, enhancer_)));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ds::CurrentServer() || ds::CurrentServer()->UDPReaders() < workers) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the UDP readers did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Sends q with the given id from c and returns the answer.
  Result<dm::Msg> Ask(UdpClient& c, dm::Msg q, uint16_t id) {
    q.Id = id;
    c.Send(port_, q);
    return c.Receive();
  }

  std::shared_ptr<tf::FakeClient> client_;
  std::shared_ptr<veltrane::dns::Resolver> resolver_;
  ds::ResolverEnhancerPtr enhancer_;
};

// The same request again and again, from one client (one worker) and from
// others: every answer is the first one with its own id and the TTLs aged
// by at most the time between them; plain, with EDNS0 and truncated.
TEST_F(CachedServer, RepeatedAnswersAreTheChainsAnswers) {
  std::vector<std::string> many;
  for (int i = 1; i <= 40; ++i) many.push_back("192.0.2." + std::to_string(i));
  StartCached(many);
  dm::Msg plain = Query("many.example.", dm::TypeA);
  dm::Msg edns = plain.Copy();
  edns.Additional.push_back(dm::MakeOpt(4096, false));
  struct Case {
    const char* what;
    dm::Msg q;
    bool truncated;
    size_t answers;
  };
  std::vector<Case> cases;
  cases.push_back({"without EDNS0, cut to 512 bytes", plain.Copy(), true, 0});
  cases.push_back({"with EDNS0", edns.Copy(), false, 40});
  UdpClient one, other;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = Ask(one, c.q.Copy(), 100);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->Truncated, c.truncated);
    if (!c.truncated) ASSERT_EQ(first->Answer.size(), c.answers);
    EXPECT_EQ(first->Opt() != nullptr, c.q.Opt() != nullptr);
    for (uint16_t id = 101; id < 110; ++id) {
      auto again = Ask(id % 2 ? one : other, c.q.Copy(), id);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again->Id, id);
      EXPECT_EQ(again->Truncated, first->Truncated);
      EXPECT_EQ(again->Question, first->Question);
      ASSERT_EQ(again->Answer.size(), first->Answer.size());
      for (size_t i = 0; i < again->Answer.size(); ++i) {
        EXPECT_EQ(again->Answer[i].As<dm::AddrData>()->Addr, first->Answer[i].As<dm::AddrData>()->Addr);
        EXPECT_LE(again->Answer[i].Ttl, first->Answer[i].Ttl);
        EXPECT_GE(again->Answer[i].Ttl + 2, first->Answer[i].Ttl);
      }
      EXPECT_EQ(again->Opt() != nullptr, c.q.Opt() != nullptr);
    }
  }
  EXPECT_EQ(client_->calls.load(), 1) << "a repeated question went upstream";
  // The mapping knows every address the answers carried.
  auto [host, ok] = enhancer_->FindHostByIP(A("192.0.2.40"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(host, "many.example");
}

// What a kept answer depended on moves: a flushed cache and a new service
// are asked again, not answered from what a worker kept.
TEST_F(CachedServer, AKeptAnswerFollowsTheCacheAndTheService) {
  StartCached({"192.0.2.10"});
  UdpClient c;
  const dm::Msg q = Query("kept.example.", dm::TypeA);
  for (uint16_t id = 1; id <= 3; ++id) ASSERT_TRUE(Ask(c, q.Copy(), id).ok());
  ASSERT_EQ(client_->calls.load(), 1);

  resolver_->ClearCache();
  auto r = Ask(c, q.Copy(), 4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(client_->calls.load(), 2) << "answered from a flushed cache";
  for (uint16_t id = 5; id <= 6; ++id) ASSERT_TRUE(Ask(c, q.Copy(), id).ok());
  EXPECT_EQ(client_->calls.load(), 2);

  auto next = tf::Answering("next", {"192.0.2.20"});
  auto resolver = veltrane::dns::Resolver::New({next}, veltrane::dns::newLruCache(4096));
  ds::CurrentServer()->SetService(std::make_shared<ds::Service>(ds::newHandler(resolver, enhancer_)));
  for (uint16_t id = 7; id <= 9; ++id) {
    r = Ask(c, q.Copy(), id);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->Answer.size(), 1u);
    EXPECT_EQ(r->Answer[0].As<dm::AddrData>()->Addr, A("192.0.2.20"));
  }
  EXPECT_EQ(next->calls.load(), 1);
}

// A trace of a fresh hit on cache under the given stamps, for q.
veltrane::dns::HitTrace HitOf(const dm::Msg& q, veltrane::dns::dnsCache* cache, veltrane::dns::CacheStamp stamp,
                              std::chrono::system_clock::time_point expire, int64_t left) {
  veltrane::dns::HitTrace t;
  t.Begin(&q);
  t.hit = true;
  t.expire = expire;
  t.left = left;
  t.cache = stamp;
  t.cacheObj = cache;
  t.cacheKey = veltrane::dns::cacheKey(q.Question[0]);
  return t;
}

// The memo alone: which requests it answers, and the TTLs it gives.
TEST(AnswerMemo, AnswersWhileNothingMoved) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1'000'000));
  dm::Msg q = Query("memo.example.", dm::TypeA);
  q.Id = 7;
  auto req = dm::Pack(q).value();
  dm::Msg reply = q.Copy();
  reply.SetReply(q);
  reply.Answer.push_back(AddrRR("memo.example.", dm::TypeA, 300, "192.0.2.1"));
  reply.Answer.push_back(AddrRR("memo.example.", dm::TypeA, 100, "192.0.2.2"));
  reply.Additional.push_back(dm::MakeOpt(1232, false));
  auto packed = dm::Pack(reply, {.compress = true}).value();

  std::vector<uint16_t> at;
  ASSERT_TRUE(ds::answerMemo::TTLOffsets(packed, at));
  ASSERT_EQ(at.size(), 2u) << "the OPT record has no TTL to age";

  using Move = std::function<void(veltrane::dns::ShardCounters&, veltrane::dns::ShardCounters&, dm::Msg&, uint64_t&)>;
  struct Case {
    const char* what;
    double after;  // seconds after t0, when 100.5 s were left
    Move move;
    bool answered;
    uint32_t ttl1, ttl2;
  };
  const Move none = [](auto&, auto&, auto&, auto&) {};
  std::vector<Case> cases = {
      {"at once", 0.2, none, true, 300, 100},
      {"aged by the whole seconds gone", 30.5, none, true, 270, 70},
      {"a second before expiry", 99.4, none, true, 201, 1},
      {"under a second left", 99.6, none, false, 0, 0},
      {"before it was kept", -5, none, false, 0, 0},
      {"after a change in the cache's shard", 1, [](auto& c, auto&, auto&, auto&) { c.Change(); }, false, 0, 0},
      {"after a change in the mapping", 1, [](auto&, auto& m, auto&, auto&) { m.Change(); }, false, 0, 0},
      {"under another service", 1, [](auto&, auto&, auto&, uint64_t& v) { ++v; }, false, 0, 0},
      {"another question", 1, [](auto&, auto&, dm::Msg& m, auto&) { m.Question[0].Name = "other.example."; }, false,
       0, 0},
      {"with EDNS0", 1, [](auto&, auto&, dm::Msg& m, auto&) { m.Additional.push_back(dm::MakeOpt(1232, false)); },
       false, 0, 0},
  };
  auto cache = veltrane::dns::newLruCache(16);
  ds::HostMapping mapping(16);
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    veltrane::dns::ShardCounters cacheCounters, mappingCounters;
    auto trace = HitOf(q, cache.get(), veltrane::dns::CacheStamp::Of(cacheCounters),
                       t0 + std::chrono::milliseconds(100'500), 100);
    trace.AddMapping(&mapping, "memo.example", {veltrane::dns::CacheStamp::Of(mappingCounters), A("192.0.2.1"), 300});
    ds::answerMemo memo;
    memo.Store(req, 1, trace, packed);
    dm::Msg ask = q.Copy();
    ask.Id = 4242;
    uint64_t version = 1;
    c.move(cacheCounters, mappingCounters, ask, version);
    std::vector<uint8_t> out(ds::answerMemo::kMaxReply);
    const auto now = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.after));
    const size_t n = memo.Answer(dm::Pack(ask).value(), version, now, out);
    ASSERT_EQ(n > 0, c.answered);
    if (!c.answered) continue;
    out.resize(n);
    auto got = dm::Unpack(out);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Id, 4242);
    ASSERT_EQ(got->Answer.size(), 2u);
    EXPECT_EQ(got->Answer[0].Ttl, c.ttl1);
    EXPECT_EQ(got->Answer[1].Ttl, c.ttl2);
    ASSERT_NE(got->Opt(), nullptr);
  }
}

// Only a fresh hit whose every dependency has a stamp is kept.
TEST(AnswerMemo, KeepsOnlyWholeHits) {
  dm::Msg q = Query("memo.example.", dm::TypeA);
  auto req = dm::Pack(q).value();
  dm::Msg reply = q.Copy();
  reply.SetReply(q);
  reply.Answer.push_back(AddrRR("memo.example.", dm::TypeA, 60, "192.0.2.1"));
  auto packed = dm::Pack(reply).value();
  veltrane::dns::ShardCounters counters;
  auto cache = veltrane::dns::newLruCache(16);
  ds::HostMapping mapping(16), other(16);
  const auto now = std::chrono::system_clock::now();
  const veltrane::dns::MappingTouch touch{veltrane::dns::CacheStamp::Of(counters), A("192.0.2.1"), 60};
  struct Case {
    const char* what;
    std::function<void(veltrane::dns::HitTrace&)> spoil;
    bool kept;
  };
  std::vector<Case> cases = {
      {"a fresh hit", [](auto&) {}, true},
      {"no hit", [](auto& t) { t.hit = false; }, false},
      {"a cache without counters", [](auto& t) { t.cache = {}; }, false},
      {"a mapping entry the answer changed", [&](auto& t) { t.AddMapping(&mapping, "memo.example", {}); }, false},
      {"two mappings", [&](auto& t) {
         t.AddMapping(&mapping, "memo.example", touch);
         t.AddMapping(&other, "memo.example", touch);
       },
       false},
      {"more mapping entries than it keeps",
       [&](auto& t) {
         for (size_t i = 0; i <= veltrane::dns::HitTrace::kMaxMappings; ++i) {
           t.AddMapping(&mapping, "memo.example", touch);
         }
       },
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = HitOf(q, cache.get(), veltrane::dns::CacheStamp::Of(counters), now + std::chrono::seconds(60), 60);
    c.spoil(t);
    ds::answerMemo memo;
    memo.Store(req, 0, t, packed);
    std::vector<uint8_t> out(ds::answerMemo::kMaxReply);
    EXPECT_EQ(memo.Answer(req, 0, now, out) > 0, c.kept);
  }
}

// A copy answered in place of the chain leaves its entries where the chain
// would have: after a flush, the cache and the mapping (each one shard of
// two entries, exact LRU) evict the entry asked for before it.
TEST(AnswerMemo, FlushKeepsAnsweredEntriesInTheirPlaces) {
  namespace vd = veltrane::dns;
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "flushed" : "not flushed");
    const auto now = std::chrono::system_clock::now();
    auto cache = vd::newLruCache(2);
    ds::HostMapping mapping(2);
    const dm::Msg hot = Query("hot.example.", dm::TypeA), cold = Query("cold.example.", dm::TypeA),
                  late = Query("late.example.", dm::TypeA);
    dm::Msg reply = hot.Copy();
    reply.SetReply(hot);
    reply.Answer.push_back(AddrRR("hot.example.", dm::TypeA, 60, "192.0.2.1"));
    vd::putMsgToCache(*cache, hot.Question[0], reply);
    vd::putMsgToCache(*cache, cold.Question[0], reply);
    mapping.SetWithExpire(A("192.0.2.1"), "hot.example", now + std::chrono::seconds(60));
    mapping.SetWithExpire(A("192.0.2.2"), "cold.example", now + std::chrono::seconds(60));
    // The chain answers hot.
    vd::CacheStamp stamp;
    auto [m, expire, hit] = vd::getMsgFromCache(*cache, hot.Question[0], &stamp);
    ASSERT_TRUE(hit);
    auto t = HitOf(hot, cache.get(), stamp, expire, 59);
    vd::CacheStamp ms;
    mapping.SetWithExpire(A("192.0.2.1"), "hot.example", now + std::chrono::seconds(59), &ms);
    t.AddMapping(&mapping, "hot.example", {ms, A("192.0.2.1"), 59});
    // Then cold is looked up after it.
    (void)cache->GetWithExpire(vd::cacheKey(cold.Question[0]));
    (void)mapping.Get(A("192.0.2.2"));

    ds::answerMemo memo;
    reply.Answer[0].Ttl = 59;
    auto req = dm::Pack(hot).value();
    memo.Store(req, 0, t, dm::Pack(reply).value());
    std::vector<uint8_t> out(ds::answerMemo::kMaxReply);
    ASSERT_GT(memo.Answer(req, 0, now, out), 0u);
    ASSERT_EQ(memo.Pending(), 1u);
    if (flush) memo.Flush(0, now);

    vd::putMsgToCache(*cache, late.Question[0], reply);
    mapping.SetWithExpire(A("192.0.2.3"), "late.example", now + std::chrono::seconds(60));
    EXPECT_EQ(std::get<2>(cache->GetWithExpire(vd::cacheKey(hot.Question[0]))), flush);
    EXPECT_EQ(std::get<2>(cache->GetWithExpire(vd::cacheKey(cold.Question[0]))), !flush);
    EXPECT_EQ(mapping.Get(A("192.0.2.1")).second, flush);
    EXPECT_EQ(mapping.Get(A("192.0.2.2")).second, !flush);
  }
}

}  // namespace
