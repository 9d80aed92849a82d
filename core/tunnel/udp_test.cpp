#include "core/common/net/try_write.h"
#include "core/component/resolver/resolver.h"
#include "core/testing/async.h"
#include "core/tunnel/format.h"
#include "core/tunnel/handle.h"
#include "core/tunnel/packet_sender.h"
#include "core/tunnel/testfakes.h"
#include "core/tunnel/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

namespace veltrane::tunnel {
namespace {

using namespace std::chrono_literals;
using constant::AdapterType;
using constant::Metadata;
using constant::MetadataPtr;
using testfakes::FakeProxy;
using testfakes::LogCapture;
using testfakes::UdpEcho;

netip::IPAddr IP(const char* s) { return *netip::IPAddr::Parse(s); }

// What came back to the clients, and what was dropped.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> replies;  // (from, data)
  std::vector<std::thread::id> replyThreads;
  int drops = 0;

  void Reply(const net::Address& from, std::span<const uint8_t> b) {
    std::lock_guard lk(mu);
    replies.emplace_back(from.String(), std::string(b.begin(), b.end()));
    replyThreads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  void Dropped() {
    std::lock_guard lk(mu);
    ++drops;
    cv.notify_all();
  }
  bool WaitReplies(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return replies.size() >= n; });
  }
  bool WaitDrops(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return drops >= n; });
  }
};

// A datagram as an inbound hands it over.
class Inbound : public constant::UDPPacket {
 public:
  Inbound(net::Address from, std::string data, std::shared_ptr<Sink> sink)
      : from_(std::move(from)), data_(std::move(data)), sink_(std::move(sink)) {}
  std::span<const uint8_t> Data() const override {
    return {reinterpret_cast<const uint8_t*>(data_.data()), data_.size()};
  }
  void Drop() override {
    if (!dropped_.exchange(true)) sink_->Dropped();
  }
  net::Address LocalAddr() const override { return from_; }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address& addr) override {
    sink_->Reply(addr, b);
    co_return b.size();
  }

 private:
  net::Address from_;
  std::string data_;
  std::shared_ptr<Sink> sink_;
  std::atomic<bool> dropped_{false};
};

class UdpTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    OnRunning();
    SetMode(TunnelMode::kRule);
    SetFindProcessMode(FindProcessMode::kOff);
    resolver::GlobalEnhancer.Store(nullptr);
    for (auto [name, type] : {std::pair{"DIRECT", AdapterType::kDirect}, {"P1", AdapterType::kSocks5}}) {
      proxies_[name] = std::make_shared<FakeProxy>(name, type);
    }
    UpdateProxies(ProxyMap(proxies_.begin(), proxies_.end()), {});
    rule_ = std::make_shared<testfakes::FakeRule>(constant::RuleType::kMatch, "", "P1",
                                                  [](Metadata&, const constant::RuleMatchHelper&) { return true; });
    UpdateRules({rule_}, {}, {});
  }
  void TearDown() override {
    OnSuspend();
    UpdateProxies({}, {});
    UpdateRules({}, {}, {});
    SetRetrySleeperForTest(nullptr);
    resolver::GlobalEnhancer.Store(nullptr);
  }
  FakeProxy& P(const std::string& name) { return static_cast<FakeProxy&>(*proxies_.at(name)); }

  // A client port no other test uses, so every test starts its own entries.
  static uint16_t NextClientPort() {
    static std::atomic<uint16_t> next{20000};
    return next.fetch_add(1);
  }
  MetadataPtr Record(uint16_t client, netip::IPAddr dst, uint16_t port, std::string host = "") {
    auto m = std::make_shared<Metadata>();
    m->NetWork = constant::NetWork::kUDP;
    m->Type = constant::Type::kSocks5;
    m->SrcIP = IP("127.0.0.1");
    m->SrcPort = client;
    m->DstIP = dst;
    m->Host = std::move(host);
    m->DstPort = port;
    return m;
  }
  void Send(uint16_t client, MetadataPtr m, std::string data) {
    auto p = std::make_shared<Inbound>(net::Address::UDP({IP("127.0.0.1"), client}), std::move(data), sink_);
    DefaultTunnel()->HandleUDPPacket(p, std::move(m));
  }

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::map<std::string, constant::ProxyPtr> proxies_;
  std::shared_ptr<testfakes::FakeRule> rule_;
  UdpEcho echo_;
};

TEST_F(UdpTunnel, EchoThroughOneEntry) {
  const uint16_t client = NextClientPort();
  LogCapture logs;
  for (const char* d : {"one", "two", "three"}) Send(client, Record(client, IP("127.0.0.1"), echo_.port), d);
  ASSERT_TRUE(sink_->WaitReplies(3));
  const std::string from = fmt::format("127.0.0.1:{}", echo_.port);
  std::lock_guard lk(sink_->mu);
  EXPECT_EQ(sink_->replies, (std::vector<std::pair<std::string, std::string>>{
                                {from, "one"}, {from, "two"}, {from, "three"}}));
  EXPECT_EQ(P("P1").listens.load(), 1) << "one proxy connection per client address";
  EXPECT_EQ(rule_->calls.load(), 1) << "the rules run once per entry";
  EXPECT_EQ(logs.Count(fmt::format("[UDP] 127.0.0.1:{} --> 127.0.0.1:{} match Match using P1", client, echo_.port)),
            1u);
}

// A fake-IP pool whose one record is 198.18.0.5 for echo.test.
resolver::EnhancerPtr OneFakeRecord() {
  auto e = std::make_shared<testfakes::FakeEnhancer>();
  e->records["198.18.0.5"] = "echo.test";
  return e;
}

TEST_F(UdpTunnel, RepliesComeFromTheAddressTheClientSentTo) {
  resolver::GlobalEnhancer.Store(OneFakeRecord());
  P("P1").names["echo.test"] = IP("127.0.0.1");
  const uint16_t client = NextClientPort();
  Send(client, Record(client, IP("198.18.0.5"), echo_.port), "via fake ip");
  ASSERT_TRUE(sink_->WaitReplies(1));
  {
    std::lock_guard lk(sink_->mu);
    EXPECT_EQ(sink_->replies[0].first, fmt::format("198.18.0.5:{}", echo_.port));
    EXPECT_EQ(sink_->replies[0].second, "via fake ip");
  }
  std::lock_guard lk(P("P1").mu);
  ASSERT_EQ(P("P1").dialed.size(), 1u);
  EXPECT_EQ(P("P1").dialed[0].Host, "echo.test") << "the proxy gets the name behind the fake address";
  ASSERT_EQ(P("P1").packetConns.size(), 1u);
  EXPECT_EQ(P("P1").packetConns[0]->sent, std::vector<std::string>{fmt::format("127.0.0.1:{}", echo_.port)});
}

TEST_F(UdpTunnel, ANamedDestinationKeepsTheRealReplySource) {
  P("P1").names["echo.test"] = IP("127.0.0.1");
  const uint16_t client = NextClientPort();
  Send(client, Record(client, {}, echo_.port, "echo.test"), "by name");
  ASSERT_TRUE(sink_->WaitReplies(1));
  std::lock_guard lk(sink_->mu);
  EXPECT_EQ(sink_->replies[0].first, fmt::format("127.0.0.1:{}", echo_.port));
}

TEST_F(UdpTunnel, ASecondDestinationUsesTheSameEntry) {
  UdpEcho second;
  P("P1").names["second.test"] = IP("127.0.0.1");
  const uint16_t client = NextClientPort();
  Send(client, Record(client, IP("127.0.0.1"), echo_.port), "first");
  ASSERT_TRUE(sink_->WaitReplies(1));
  Send(client, Record(client, {}, second.port, "second.test"), "second");
  ASSERT_TRUE(sink_->WaitReplies(2));
  EXPECT_EQ(P("P1").listens.load(), 1);
  EXPECT_EQ(rule_->calls.load(), 1) << "no new rule match for a later destination";
  std::lock_guard lk(sink_->mu);
  EXPECT_EQ(sink_->replies[1], (std::pair<std::string, std::string>{fmt::format("127.0.0.1:{}", second.port),
                                                                     "second"}));
}

// Datagrams that come while the tunnel loads wait for it, in order, while
// the engine's own traffic passes; past the admit wait they are dropped
// with a line, never silently.
TEST_F(UdpTunnel, DatagramsDuringLoadWaitForTheTunnel) {
  const uint16_t client = NextClientPort();
  OnSuspend();
  Send(client, Record(client, IP("127.0.0.1"), echo_.port), "early-1");
  OnInnerLoading();
  Send(client, Record(client, IP("127.0.0.1"), echo_.port), "early-2");
  const uint16_t own = NextClientPort();
  auto inner = Record(own, IP("127.0.0.1"), echo_.port);
  inner->Type = constant::Type::kInner;
  Send(own, inner, "inner");
  ASSERT_TRUE(sink_->WaitReplies(1)) << "inner traffic passes while the status is inner";
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lk(sink_->mu);
    EXPECT_EQ(sink_->replies.size(), 1u) << "nothing else went before the tunnel runs";
  }
  OnRunning();
  ASSERT_TRUE(sink_->WaitReplies(3));
  {
    std::lock_guard lk(sink_->mu);
    EXPECT_EQ(sink_->replies[0].second, "inner");
    EXPECT_EQ(sink_->replies[1].second, "early-1");
    EXPECT_EQ(sink_->replies[2].second, "early-2");
  }

  SetAdmitWait(100ms);
  OnSuspend();
  LogCapture logs;
  const uint16_t late = NextClientPort();
  const int listens = P("P1").listens.load();
  Send(late, Record(late, IP("127.0.0.1"), echo_.port), "late");
  EXPECT_TRUE(
      logs.WaitFor(fmt::format("[UDP] 127.0.0.1:{} --> 127.0.0.1:{} dropped: the tunnel did not start "
                               "within 100 ms (inbound-handshake-timeout)",
                               late, echo_.port)));
  SetAdmitWait(30s);
  OnRunning();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(P("P1").listens.load(), listens) << "a dropped datagram makes no entry";
}

TEST_F(UdpTunnel, RecordChecksDropDatagrams) {
  LogCapture logs;
  const uint16_t other = NextClientPort();
  Send(other, Record(other, {}, echo_.port), "nowhere");
  ASSERT_TRUE(sink_->WaitDrops(1));
  ASSERT_TRUE(logs.WaitFor("[Metadata] not valid: " + MetadataGoString(*Record(other, {}, echo_.port))));

  resolver::GlobalEnhancer.Store(OneFakeRecord());
  Send(other, Record(other, IP("198.18.0.77"), echo_.port), "lost");
  ASSERT_TRUE(sink_->WaitDrops(2));
  EXPECT_TRUE(logs.WaitFor("[Metadata PreHandle] error: fake DNS record 198.18.0.77 missing"));
  EXPECT_EQ(P("P1").listens.load(), 0) << "neither made an entry";
}

asio::awaitable<Error> NoWait(std::atomic<int>* waits) {
  ++*waits;
  co_return Error{};
}

TEST_F(UdpTunnel, FailedSetupRemovesTheEntry) {
  std::atomic<int> waits{0};
  SetRetrySleeperForTest([&waits](Context::Ptr, std::chrono::nanoseconds) { return NoWait(&waits); });
  std::atomic<bool> fail{true};
  auto* p1 = &P("P1");
  p1->listen = [p1, &fail](Context::Ptr, MetadataPtr) {
    return [](FakeProxy* p, bool fail) -> asio::awaitable<Result<constant::PacketConnPtr>> {
      if (fail) co_return Error::New("no route");
      co_return co_await p->ListenUDP();
    }(p1, fail.load());
  };
  const uint16_t client = NextClientPort();
  LogCapture logs;
  Send(client, Record(client, IP("127.0.0.1"), echo_.port), "a");
  const std::string line = fmt::format(
      "[UDP] dial P1 (match Match/) 127.0.0.1:{} --> 127.0.0.1:{} error: no route (after 10 attempts)", client,
      echo_.port);
  ASSERT_TRUE(sink_->WaitDrops(1)) << "the queued datagram is dropped with the entry";
  EXPECT_EQ(logs.Count(line), 1u);
  EXPECT_EQ(logs.Starting("[UDP] dial P1").size(), 1u) << "one line for the failed dial, not one per attempt";
  EXPECT_EQ(waits.load(), 10);

  fail = false;
  Send(client, Record(client, IP("127.0.0.1"), echo_.port), "b");
  ASSERT_TRUE(sink_->WaitReplies(1)) << "the next datagram starts a new entry";
  EXPECT_EQ(rule_->calls.load(), 2);
}

TEST_F(UdpTunnel, AnEndedProxyConnectionEndsTheEntry) {
  const uint16_t client = NextClientPort();
  Send(client, Record(client, IP("127.0.0.1"), echo_.port), "a");
  ASSERT_TRUE(sink_->WaitReplies(1));
  {
    std::lock_guard lk(P("P1").mu);
    P("P1").packetConns[0]->Close();
  }
  // The entry goes once its reply reader sees the end; until then datagrams
  // may still reach the closed one.
  for (int i = 0; i < 500 && P("P1").listens.load() < 2; ++i) {
    Send(client, Record(client, IP("127.0.0.1"), echo_.port), "b");
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(P("P1").listens.load(), 2);
  EXPECT_TRUE(sink_->WaitReplies(2));
  EXPECT_EQ(rule_->calls.load(), 2) << "a new entry matches the rules afresh";
}

// A datagram handed over on a worker is handled there: its entry's proxied
// socket and reply reader stay on that worker, for two flows on two workers.
TEST_F(UdpTunnel, AFlowStaysOnTheWorkerThatHandedItOver) {
  runtime::Workers w(2);
  w.Start();
  UseWorkers(&w);
  // The proxied sockets belong to w's workers: they go before w does.
  struct Unlend {
    FakeProxy& p;
    ~Unlend() {
      UseWorkers(nullptr);
      std::lock_guard lk(p.mu);
      p.packetConns.clear();
    }
  } unlend{P("P1")};
  std::vector<uint16_t> clients;
  std::vector<std::thread::id> workers;
  for (size_t i = 0; i < 2; ++i) {
    const uint16_t client = NextClientPort();
    std::promise<std::thread::id> sent;
    asio::post(w.At(i), [this, client, &sent] {
      Send(client, Record(client, IP("127.0.0.1"), echo_.port), "on a worker");
      sent.set_value(std::this_thread::get_id());
    });
    workers.push_back(sent.get_future().get());
    clients.push_back(client);
    ASSERT_TRUE(sink_->WaitReplies(i + 1));
  }
  EXPECT_NE(workers[0], workers[1]);
  {
    std::lock_guard lk(sink_->mu);
    EXPECT_EQ(sink_->replyThreads, workers) << "each reply is written back from its flow's worker";
  }
  {
    std::lock_guard lk(P("P1").mu);
    ASSERT_EQ(P("P1").packetConns.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(P("P1").packetConns[i]->GetExecutor() == w.At(i)) << "the proxied socket of flow " << i;
    }
    // End the entries before their workers go.
    for (const auto& pc : P("P1").packetConns) pc->Close();
  }
  for (uint16_t client : clients) {
    const std::string key = fmt::format("127.0.0.1:{}", client);
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto [s, loaded] = processNatTable().GetOrCreate(key, [] { return newPacketSender(); });
      if (!loaded) {
        processNatTable().Delete(key);
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the entry of " << key << " stayed";
      std::this_thread::sleep_for(5ms);
    }
  }
}

// A packet connection that records what it is asked to send.
class Recording : public constant::ConnectionBase<constant::PacketConn> {
 public:
  explicit Recording(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t>) override {
    co_return net::PacketResult{0, {}, make_error_code(NetErrc::closed)};
  }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    sent.emplace_back(b.begin(), b.end());
    co_return std::error_code{};
  }
  // Records each batch as one run, with its address; batched must be set.
  asio::awaitable<std::error_code> WriteBatchTo(std::span<const std::span<const uint8_t>> datagrams,
                                                const net::Address& to) override {
    if (!batched) co_return co_await PacketConn::WriteBatchTo(datagrams, to);
    std::string run = to.String() + ":";
    for (const auto& d : datagrams) {
      sent.emplace_back(d.begin(), d.end());
      run += " " + sent.back();
    }
    runs.push_back(run);
    co_return std::error_code{};
  }
  std::error_code Close() override { return {}; }
  net::Address LocalAddr() const override { return {}; }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}
  asio::awaitable<Error> ResolveUDP(Context::Ptr, MetadataPtr) override { co_return Error::New("no names"); }
  std::vector<std::string> sent;
  bool batched = false;
  std::vector<std::string> runs;

 private:
  asio::any_io_executor ex_;
};

asio::awaitable<void> ProcessThenClose(constant::PacketSenderPtr s, constant::PacketConnPtr c,
                                       constant::WriteBackProxyPtr wb, size_t want, Recording* rec) {
  auto ex = co_await asio::this_coro::executor;
  runtime::Spawn(ex, s->Process(c, wb));
  while (rec->sent.size() < want) {
    asio::steady_timer t(ex, 1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  s->Close();
}

TEST(PacketSender, HoldsAtMost128AndSendsThemInOrder) {
  asio::io_context io;
  auto sink = std::make_shared<Sink>();
  auto sender = newPacketSender();
  for (int i = 0; i < 200; ++i) {
    auto m = std::make_shared<Metadata>();
    m->NetWork = constant::NetWork::kUDP;
    m->DstIP = IP("192.0.2.1");
    m->DstPort = 53;
    auto p = std::make_shared<Inbound>(net::Address::UDP({IP("127.0.0.1"), 1}), std::to_string(i), sink);
    sender->Send(constant::NewPacketAdapter(p, m));
  }
  EXPECT_EQ(sink->drops, 72) << "the surplus beyond 128 is dropped";
  auto rec = std::make_shared<Recording>(io.get_executor());
  testing::RunCo(io, ProcessThenClose(sender, rec, nat::NewWriteBackProxy(nullptr), 128, rec.get()));
  ASSERT_EQ(rec->sent.size(), 128u);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(rec->sent[i], std::to_string(i));
  EXPECT_EQ(sink->drops, 200) << "every datagram is dropped once it has been sent";

  // A closed sender drops at once.
  auto late = std::make_shared<Inbound>(net::Address::UDP({IP("127.0.0.1"), 1}), "late", sink);
  sender->Send(constant::NewPacketAdapter(late, std::make_shared<Metadata>()));
  EXPECT_EQ(sink->drops, 201);
}

// What queued up leaves in batches: each run of consecutive datagrams to
// one address is one batch send, in the order they came, a datagram
// without a usable address is left out without breaking the order of the
// rest, and every datagram is dropped once.
TEST(PacketSender, SendsRunsToOneAddressAsOneBatch) {
  asio::io_context io;
  auto sink = std::make_shared<Sink>();
  auto sender = newPacketSender();
  const char* dst[] = {"192.0.2.1", "192.0.2.1", "192.0.2.1", "192.0.2.2", "192.0.2.2", "", "192.0.2.2", "192.0.2.1"};
  for (int i = 0; i < 8; ++i) {
    auto m = std::make_shared<Metadata>();
    m->NetWork = constant::NetWork::kUDP;
    if (*dst[i] != 0) m->DstIP = IP(dst[i]);
    m->DstPort = 53;
    auto p = std::make_shared<Inbound>(net::Address::UDP({IP("127.0.0.1"), 1}), std::to_string(i), sink);
    sender->Send(constant::NewPacketAdapter(p, m));
  }
  auto rec = std::make_shared<Recording>(io.get_executor());
  rec->batched = true;
  testing::RunCo(io, ProcessThenClose(sender, rec, nat::NewWriteBackProxy(nullptr), 7, rec.get()));
  EXPECT_EQ(rec->runs, (std::vector<std::string>{"192.0.2.1:53: 0 1 2", "192.0.2.2:53: 3 4 6", "192.0.2.1:53: 7"}));
  EXPECT_EQ(sink->drops, 8);
}

// A recording connection that also writes at once: the first room
// datagrams, then none (each then waits for the batch send); failing makes
// the try of that payload fail.
class RecordingAtOnce : public Recording, public net::TryPacketWriter {
 public:
  using Recording::Recording;
  std::optional<std::error_code> TryWriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    std::string d(b.begin(), b.end());
    if (d == failing) return make_error_code(std::errc::network_unreachable);
    if (room == 0) return std::nullopt;
    room--;
    sent.push_back(d);
    atOnce.push_back(to.String() + ": " + d);
    return std::error_code{};
  }
  size_t room = 0;
  std::string failing;
  std::vector<std::string> atOnce;
};

// A connection that can write at once takes each run's datagrams that way
// first, in order; the rest of the run leaves as one batch send, and a try
// that fails ends its run as a failed batch send would, the next run going
// on.
TEST(PacketSender, DatagramsWrittenAtOnceFirstTheRestOfTheRunAsABatch) {
  struct Case {
    const char* name;
    size_t room;
    std::string failing;
    size_t want;  // datagrams sent
    std::vector<std::string> atOnce, runs;
  };
  const Case cases[] = {
      {"room for two", 2, "", 5, {"192.0.2.1:53: 0", "192.0.2.1:53: 1"}, {"192.0.2.1:53: 2", "192.0.2.2:53: 3 4"}},
      {"room for all",
       8,
       "",
       5,
       {"192.0.2.1:53: 0", "192.0.2.1:53: 1", "192.0.2.1:53: 2", "192.0.2.2:53: 3", "192.0.2.2:53: 4"},
       {}},
      {"a failed try", 8, "1", 3, {"192.0.2.1:53: 0", "192.0.2.2:53: 3", "192.0.2.2:53: 4"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto sink = std::make_shared<Sink>();
    auto sender = newPacketSender();
    const char* dst[] = {"192.0.2.1", "192.0.2.1", "192.0.2.1", "192.0.2.2", "192.0.2.2"};
    for (int i = 0; i < 5; ++i) {
      auto m = std::make_shared<Metadata>();
      m->NetWork = constant::NetWork::kUDP;
      m->DstIP = IP(dst[i]);
      m->DstPort = 53;
      auto p = std::make_shared<Inbound>(net::Address::UDP({IP("127.0.0.1"), 1}), std::to_string(i), sink);
      sender->Send(constant::NewPacketAdapter(p, m));
    }
    auto rec = std::make_shared<RecordingAtOnce>(io.get_executor());
    rec->batched = true;
    rec->room = c.room;
    rec->failing = c.failing;
    testing::RunCo(io, ProcessThenClose(sender, rec, nat::NewWriteBackProxy(nullptr), c.want, rec.get()));
    EXPECT_EQ(rec->atOnce, c.atOnce);
    EXPECT_EQ(rec->runs, c.runs);
    EXPECT_EQ(rec->sent.size(), c.want);
    EXPECT_EQ(sink->drops, 5);
  }
}

TEST(PacketSender, MappingKeepsTheFirstValidAddress) {
  auto s = newPacketSender();
  Metadata origin;
  origin.DstIP = IP("198.18.0.5");
  Metadata dial;
  dial.DstIP = IP("203.0.113.5");
  s->AddMapping(origin, dial);
  Metadata other;
  other.DstIP = IP("203.0.113.6");
  s->AddMapping(origin, other);
  EXPECT_EQ(s->RestoreReadFrom(IP("203.0.113.5")), IP("198.18.0.5"));
  EXPECT_EQ(s->RestoreReadFrom(IP("203.0.113.6")), IP("198.18.0.5")) << "each direction keeps its first value";
  Metadata second;
  second.DstIP = IP("198.18.0.6");
  s->AddMapping(second, dial);
  EXPECT_EQ(s->RestoreReadFrom(IP("203.0.113.5")), IP("198.18.0.5")) << "a second origin does not take it over";
  EXPECT_EQ(s->RestoreReadFrom(IP("192.0.2.9")), IP("192.0.2.9"));

  // A client that named a host stores an invalid origin: replies keep their source.
  Metadata named;
  named.Host = "example.com";
  Metadata resolved;
  resolved.DstIP = IP("192.0.2.80");
  s->AddMapping(named, resolved);
  EXPECT_EQ(s->RestoreReadFrom(IP("192.0.2.80")), IP("192.0.2.80"));
}

}  // namespace
}  // namespace veltrane::tunnel
