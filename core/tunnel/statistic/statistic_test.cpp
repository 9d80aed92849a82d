#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/common/net/try_write.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/statistic/test_conns.h"
#include "core/tunnel/statistic/tracker.h"

#include <gtest/gtest.h>

#include <cctype>

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

namespace veltrane::tunnel::statistic {
namespace {

using testconn::NamedAdapter;
using testconn::ProxiedConn;
using testing::MakeTcpPair;
using testing::RunCo;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class FakeRule : public constant::Rule {
 public:
  std::string Adapter() const override { return "Proxy"; }
  constant::RuleMatch Match(constant::Metadata&, const constant::RuleMatchHelper&) override { return {}; }
  std::string Payload() const override { return "example.com"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomainSuffix; }
};

// Sets the local zone for the test's time stamps and restores it after.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

TEST(Snapshot, EmptyHasNullConnections) {
  Manager m(::getpid());
  EXPECT_EQ(m.Snapshot().MarshalJSON(), R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0})");
}

// The record the control API serves, key for key.
TEST(Snapshot, GoldenRecord) {
  ZoneScope zone("XST-8");
  auto info = std::make_shared<TrackerInfo>();
  info->UUID = *utils::ParseUUID("0f8e2b7c-4d1a-4e3b-9c5d-6a7b8c9d0e1f");
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::kTCP;
  md->Type = constant::Type::kSocks5;
  md->SrcIP = netip::IPAddr::V4(192, 168, 1, 5);
  md->SrcPort = 51234;
  md->DstIP = netip::IPAddr::V4(93, 184, 216, 34);
  md->DstPort = 443;
  md->InIP = netip::IPAddr::V4(127, 0, 0, 1);
  md->InPort = 7890;
  md->InName = "mixed";
  md->Host = "example.com";
  md->RemoteDst = "93.184.216.34";
  info->Metadata = md;
  info->UploadTotal.Store(120);
  info->DownloadTotal.Store(4096);
  // 2024-03-01 10:20:30.5 UTC, printed in the +08:00 zone.
  info->Start = std::chrono::system_clock::time_point(std::chrono::seconds(1709288430)) +
                std::chrono::milliseconds(500);
  info->Chain = {"vless-a", "Proxy"};
  info->Rule = "DomainSuffix";
  info->RulePayload = "example.com";

  Snapshot s;
  s.UploadTotal = 1000;
  s.DownloadTotal = 2000;
  s.Memory = 12345678;
  s.Connections.push_back(info);
  const std::string want =
      R"({"downloadTotal":2000,"uploadTotal":1000,"connections":[{"id":"0f8e2b7c-4d1a-4e3b-9c5d-6a7b8c9d0e1f",)"
      R"("metadata":{"network":"tcp","type":"Socks5","sourceIP":"192.168.1.5","destinationIP":"93.184.216.34",)"
      R"("sourceGeoIP":null,"destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"","sourcePort":"51234",)"
      R"("destinationPort":"443","inboundIP":"127.0.0.1","inboundPort":"7890","inboundName":"mixed",)"
      R"("inboundUser":"","rematchName":"","host":"example.com","dnsMode":"normal","uid":0,"process":"",)"
      R"("processPath":"","specialProxy":"","specialRules":"","remoteDestination":"93.184.216.34","dscp":0,)"
      R"("sniffHost":""},"upload":120,"download":4096,"start":"2024-03-01T18:20:30.5+08:00",)"
      R"("chains":["vless-a","Proxy"],"providerChains":null,"rule":"DomainSuffix","rulePayload":"example.com"}],)"
      R"("memory":12345678})";
  EXPECT_EQ(s.MarshalJSON(), want);
}

TEST(Snapshot, StartInUTCHasZAndNoFraction) {
  ZoneScope zone("UTC");
  TrackerInfo info;
  info.Start = std::chrono::system_clock::time_point(std::chrono::seconds(1709288430));
  auto j = info.MarshalJSON();
  EXPECT_NE(j.find(R"("start":"2024-03-01T10:20:30Z")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("metadata":null)"), std::string::npos) << j;
}

struct Fixture {
  asio::io_context io;
  Manager m{::getpid()};
};

std::shared_ptr<ProxiedConn> Scripted(asio::io_context& io, std::string input) {
  auto sc = testing::ScriptedConn::Make(io.get_executor(), std::move(input));
  return std::make_shared<ProxiedConn>(sc);
}

TEST(Tracker, NewRegistersWithRecordFromConnection) {
  Fixture f;
  auto pc = Scripted(f.io, "");
  pc->AppendToChains(NamedAdapter("node-1", "sub"));
  pc->AppendToChains(NamedAdapter("Auto"));
  pc->SetRemoteDestination("10.0.0.9");
  auto md = std::make_shared<constant::Metadata>();
  FakeRule rule;
  auto t = NewTCPTracker(pc, &f.m, md, &rule, 0, 0, true);

  EXPECT_EQ(md->RemoteDst, "10.0.0.9");
  EXPECT_EQ(t->ID().size(), 36u);
  EXPECT_EQ(t->ID()[14], '4');  // version 4
  EXPECT_EQ(f.m.Get(t->ID()), t);
  // Only the ID's own text names it, not another form of the same UUID.
  std::string upper = t->ID();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = t->ID();
  std::erase(bare, '-');
  for (const std::string& other : {upper, bare, "{" + t->ID() + "}", "urn:uuid:" + t->ID(), std::string("x")}) {
    if (other != t->ID()) EXPECT_EQ(f.m.Get(other), nullptr) << other;
  }
  const auto& info = *t->Info();
  EXPECT_EQ(info.Metadata, md);
  EXPECT_EQ(info.Chain, (constant::Chain{"node-1", "Auto"}));
  EXPECT_EQ(info.ProviderChain, (constant::Chain{"sub", ""}));
  EXPECT_EQ(info.Rule, "DomainSuffix");
  EXPECT_EQ(info.RulePayload, "example.com");

  auto no_rule = NewTCPTracker(Scripted(f.io, ""), &f.m, std::make_shared<constant::Metadata>(), nullptr, 0, 0, false);
  EXPECT_EQ(no_rule->Info()->Rule, "");
  EXPECT_EQ(no_rule->Info()->RulePayload, "");
  EXPECT_NE(no_rule->ID(), t->ID());
  EXPECT_EQ(f.m.Snapshot().Connections.size(), 2u);
}

TEST(Tracker, CloseTwiceLeavesTheTableConsistent) {
  Fixture f;
  auto sc = testing::ScriptedConn::Make(f.io.get_executor(), "");
  auto t = NewTCPTracker(std::make_shared<ProxiedConn>(sc), &f.m, std::make_shared<constant::Metadata>(), nullptr, 0,
                         0, true);
  auto other = NewTCPTracker(Scripted(f.io, ""), &f.m, std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
  t->Close();
  EXPECT_TRUE(sc->Closed());
  EXPECT_EQ(f.m.Get(t->ID()), nullptr);
  t->Close();
  EXPECT_EQ(f.m.Get(other->ID()), other);
  EXPECT_EQ(f.m.Snapshot().Connections.size(), 1u);
  // Close through the manager, as the control API does.
  f.m.Range([](const TrackerPtr& tr) {
    tr->Close();
    return true;
  });
  EXPECT_EQ(f.m.Snapshot().MarshalJSON().find(R"("connections":null)") != std::string::npos, true);
}

// A reader that asks with the closing number it was last given sees every
// connection that closed since, with its final counts, once; a connection
// closed twice is one closing; the oldest go once more than the kept number
// have closed.
TEST(Manager, ClosedConnectionsAfterACursor) {
  Fixture f;
  auto open = [&](int64_t down) {
    return NewTCPTracker(Scripted(f.io, ""), &f.m, std::make_shared<constant::Metadata>(), nullptr, 0, down, true);
  };
  auto ids = [](const std::vector<TrackerInfoPtr>& v) {
    std::vector<std::string> out;
    for (const auto& i : v) out.push_back(i->UUID.String());
    return out;
  };
  auto a = open(5), b = open(7), c = open(9);
  auto first = f.m.Snapshot(0);
  EXPECT_EQ(first.ClosedSeq, 0u);
  EXPECT_TRUE(first.Closed.empty());
  EXPECT_EQ(first.Connections.size(), 3u);
  a->Info()->DownloadTotal.Add(100);
  a->Close();
  a->Close();
  auto one = f.m.Snapshot(0);
  EXPECT_EQ(one.ClosedSeq, 1u);
  ASSERT_EQ(ids(one.Closed), std::vector<std::string>{a->ID()});
  EXPECT_EQ(one.Closed[0]->DownloadTotal.Load(), 105);
  EXPECT_EQ(one.Connections.size(), 2u);
  EXPECT_TRUE(f.m.Snapshot(1).Closed.empty());
  c->Close();
  b->Close();
  EXPECT_EQ(ids(f.m.Snapshot(1).Closed), (std::vector<std::string>{c->ID(), b->ID()}));
  EXPECT_EQ(ids(f.m.Snapshot(2).Closed), std::vector<std::string>{b->ID()});
  EXPECT_EQ(f.m.Snapshot(3).ClosedSeq, 3u);

  // The JSON: both members only when asked for.
  std::string asked = f.m.Snapshot(2).MarshalJSON();
  EXPECT_NE(asked.find(R"("connections":null,"memory":0,"closedSeq":3,"closed":[{"id":")" + b->ID() + "\""),
            std::string::npos)
      << asked;
  EXPECT_EQ(f.m.Snapshot(3).MarshalJSON(),
            R"({"downloadTotal":21,"uploadTotal":0,"connections":null,"memory":0,"closedSeq":3,"closed":[]})");
  EXPECT_EQ(f.m.Snapshot().MarshalJSON(), R"({"downloadTotal":21,"uploadTotal":0,"connections":null,"memory":0})");

  std::vector<std::string> later;
  for (int i = 0; i < 4100; ++i) {
    auto t = open(0);
    later.push_back(t->ID());
    t->Close();
  }
  auto kept = f.m.Snapshot(0);
  EXPECT_EQ(kept.ClosedSeq, 4103u);
  ASSERT_EQ(kept.Closed.size(), 4096u);
  EXPECT_EQ(kept.Closed.front()->UUID.String(), later[4]);
  EXPECT_EQ(kept.Closed.back()->UUID.String(), later.back());
}

// Each operation counts what it moved; only trackers that push change the
// manager's totals.
TEST(Tracker, CountsEachOperation) {
  struct Case {
    const char* name;
    bool push;
  };
  for (Case c : {Case{"pushing", true}, Case{"own counters only", false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto sc = testing::ScriptedConn::Make(f.io.get_executor(), "0123456789abcdef");
    auto t = NewTCPTracker(std::make_shared<ProxiedConn>(sc), &f.m, std::make_shared<constant::Metadata>(), nullptr,
                           0, 0, c.push);
    RunCo(f.io, [](std::shared_ptr<tcpTracker> t, std::shared_ptr<testing::ScriptedConn> sc) -> asio::awaitable<void> {
      uint8_t b[6];
      auto r = co_await t->Read(b);  // 6
      EXPECT_EQ(r.n, 6u);
      auto bb = buf::Buffer::NewSize(4);
      auto ec = co_await t->ReadBuffer(bb);  // 4
      EXPECT_FALSE(ec);
      uint8_t rest[64];
      r = co_await t->Read(rest);  // 6
      r = co_await t->Read(rest);  // end: 0 bytes with an error
      EXPECT_EQ(r.n, 0u);
      EXPECT_TRUE(r.ec);
      auto w = co_await t->Write(Bytes("hello"));  // 5
      EXPECT_FALSE(w.ec);
      auto wb = buf::Buffer::NewSize(3);
      wb.Write(Bytes("abc"));
      ec = co_await t->WriteBuffer(std::move(wb));  // 3
      EXPECT_FALSE(ec);
      // A failed buffer write still counts its whole length.
      sc->FailWrites(make_error_code(NetErrc::closed));
      auto failing = buf::Buffer::NewSize(7);
      failing.Write(Bytes("1234567"));
      ec = co_await t->WriteBuffer(std::move(failing));
      EXPECT_TRUE(ec);
      // A failed plain write counts what it wrote before failing: nothing.
      w = co_await t->Write(Bytes("xy"));
      EXPECT_TRUE(w.ec);
    }(t, sc));
    EXPECT_EQ(t->Info()->DownloadTotal.Load(), 16);
    EXPECT_EQ(t->Info()->UploadTotal.Load(), 15);
    auto [up, down] = f.m.Total();
    EXPECT_EQ(up, c.push ? 15 : 0);
    EXPECT_EQ(down, c.push ? 16 : 0);
    f.m.Tick();
    auto [ur, dr] = f.m.Now();
    EXPECT_EQ(ur, c.push ? 15 : 0);
    EXPECT_EQ(dr, c.push ? 16 : 0);
  }
}

TEST(Manager, RatesAreTheLastWholeTick) {
  Manager m(::getpid());
  m.PushUploaded(100);
  m.PushDownloaded(7);
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0}));  // shown only after the next tick
  m.Tick();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{100, 7}));
  m.PushUploaded(5);
  m.Tick();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{5, 0}));
  m.Tick();  // a second without traffic
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{105, 7}));
}

// Every worker adds to its own share; the totals and the rate see them all.
TEST(Manager, SumsWhatEveryThreadCounted) {
  Manager m(::getpid());
  runtime::Workers w(4);
  w.Start();
  constexpr int kPerWorker = 5000;
  std::atomic<int> left{4};
  runtime::AsyncEvent done;
  for (size_t i = 0; i < w.Size(); ++i) {
    asio::post(w.At(i), [&] {
      for (int n = 0; n < kPerWorker; ++n) {
        m.PushUploaded(1);
        m.PushDownloaded(2);
      }
      if (--left == 0) done.Set();
    });
  }
  m.PushUploaded(10);  // a thread that is no worker
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(30)));
  w.Stop();
  w.Join();
  const std::pair<int64_t, int64_t> want{4 * kPerWorker + 10, 8 * kPerWorker};
  EXPECT_EQ(m.Total(), want);
  m.Tick();
  EXPECT_EQ(m.Now(), want);
}

TEST(Manager, EarlyDataStartsTheUploadCount) {
  Fixture f;
  auto t = NewTCPTracker(Scripted(f.io, ""), &f.m, std::make_shared<constant::Metadata>(), nullptr, 42, 0, true);
  EXPECT_EQ(t->Info()->UploadTotal.Load(), 42);
  EXPECT_EQ(f.m.Total().first, 42);
  f.m.Tick();
  EXPECT_EQ(f.m.Now().first, 42);
  // Without the push flag the early bytes stay on the record.
  auto quiet = NewTCPTracker(Scripted(f.io, ""), &f.m, std::make_shared<constant::Metadata>(), nullptr, 9, 0, false);
  EXPECT_EQ(quiet->Info()->UploadTotal.Load(), 9);
  EXPECT_EQ(f.m.Total().first, 42);
}

TEST(Manager, MemoryIsMeasuredOnlyByMemory) {
  Manager m(::getpid());
  EXPECT_EQ(m.Snapshot().Memory, 0u);
  uint64_t mem = m.Memory();
  EXPECT_GT(mem, 0u);
  EXPECT_EQ(m.Snapshot().Memory, mem);
  // A process that cannot be measured keeps the last figure.
  Manager gone(-1);
  EXPECT_EQ(gone.Memory(), 0u);
}

// The live counts of successive ticks and the ticks at which the memory a
// load freed goes back.
TEST(LoadFall, ReleasesOnceTheCountHasStayedDown) {
  struct Case {
    const char* name;
    std::vector<int64_t> counts;
    std::vector<size_t> releases;
  };
  const Case cases[] = {
      {"a peak below the floor never", {10, 63, 0, 0, 0}, {}},
      {"all gone, released a tick later", {100, 0, 0, 0, 0}, {2}},
      {"a dip of one tick is load going on", {100, 20, 100, 20, 90, 95}, {}},
      {"a quarter of the peak is down, more is not", {400, 101, 101, 100, 100}, {4}},
      {"a slow fall counts from the peak", {1000, 600, 300, 240, 200}, {4}},
      {"each load after a release is its own", {200, 0, 0, 0, 300, 10, 10, 10}, {2, 6}},
      {"a small rise after the release is no new peak", {200, 0, 0, 40, 0, 0}, {2}},
  };
  for (const auto& c : cases) {
    LoadFall fall(64);
    std::vector<size_t> got;
    for (size_t i = 0; i < c.counts.size(); ++i) {
      if (fall.Observe(c.counts[i])) got.push_back(i);
    }
    EXPECT_EQ(got, c.releases) << c.name;
  }
}

// The manager's ticks watch its own table: the release comes once the
// load's trackers have left, not while they are listed.
TEST(Manager, ReleasesMemoryOnceTheLoadHasLeft) {
  Fixture f;
  int released = 0;
  f.m.OnLoadFall([&] { ++released; });
  std::vector<std::shared_ptr<tcpTracker>> load;
  for (int i = 0; i < 100; ++i) {
    load.push_back(NewTCPTracker(Scripted(f.io, ""), &f.m, std::make_shared<constant::Metadata>(), nullptr, 0, 0, true));
  }
  f.m.Tick();
  f.m.Tick();
  EXPECT_EQ(released, 0);
  for (auto& t : load) t->Close();
  f.m.Tick();
  EXPECT_EQ(released, 0);  // what they held may still be on its way out
  f.m.Tick();
  EXPECT_EQ(released, 1);
  f.m.Tick();
  f.m.Tick();
  EXPECT_EQ(released, 1);
}

TEST(Manager, DefaultTicks) {
  auto& m = DefaultManager();
  auto before = m.Total();
  m.PushDownloaded(3);
  EXPECT_EQ(m.Total().second, before.second + 3);
  EXPECT_EQ(&m, &DefaultManager());
}

// The relay bypasses the tracker (splice between the two sockets, or buffer
// passing) and still every byte is counted once, in each direction.
TEST(Tracker, CountsUnderTheRelayBypass) {
  asio::io_context io;
  Manager m(::getpid());
  auto client = MakeTcpPair(io);  // client.client: the user; client.server: the inbound side
  auto remote = MakeTcpPair(io);  // remote.client: the outbound; remote.server: the destination
  auto outbound = std::make_shared<ProxiedConn>(remote.client);
  auto t = NewTCPTracker(outbound, &m, std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);

  std::string up(1 << 20, 'u'), down(3 << 19, 'd');
  RunCo(io, [](net::ConnPtr inbound, net::ConnPtr tracked, std::shared_ptr<net::TcpConn> user,
               std::shared_ptr<net::TcpConn> dest, const std::string* up,
               const std::string* down) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<runtime::AsyncEvent>();
    asio::co_spawn(ex, net::Relay(inbound, tracked), [done](std::exception_ptr) { done->Set(); });
    // The destination echoes nothing; it reads the upload and sends the download.
    auto drain = [](std::shared_ptr<net::TcpConn> c, size_t* got) -> asio::awaitable<void> {
      uint8_t b[16384];
      for (;;) {
        auto r = co_await c->Read(b);
        *got += r.n;
        if (r.ec) co_return;
      }
    };
    size_t at_dest = 0, at_user = 0;
    auto d1 = std::make_shared<runtime::AsyncEvent>();
    auto d2 = std::make_shared<runtime::AsyncEvent>();
    asio::co_spawn(ex, drain(dest, &at_dest), [d1](std::exception_ptr) { d1->Set(); });
    asio::co_spawn(ex, drain(user, &at_user), [d2](std::exception_ptr) { d2->Set(); });
    auto w1 = co_await user->Write(Bytes(*up));
    EXPECT_FALSE(w1.ec);
    user->CloseWrite();
    auto w2 = co_await dest->Write(Bytes(*down));
    EXPECT_FALSE(w2.ec);
    dest->CloseWrite();
    co_await d1->Wait();
    co_await d2->Wait();
    co_await done->Wait();
    EXPECT_EQ(at_dest, up->size());
    EXPECT_EQ(at_user, down->size());
  }(client.server, t, client.client, remote.server, &up, &down));

  EXPECT_EQ(t->Info()->UploadTotal.Load(), static_cast<int64_t>(up.size()));
  EXPECT_EQ(t->Info()->DownloadTotal.Load(), static_cast<int64_t>(down.size()));
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{int64_t(up.size()), int64_t(down.size())}));
  // The relay closed the tracker, which left the table.
  EXPECT_EQ(m.Get(t->ID()), nullptr);
}

TEST(UDPTracker, CountsDatagrams) {
  asio::io_context io;
  Manager m(::getpid());
  auto a = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto b = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(a.ok() && b.ok());
  auto pa = std::make_shared<testconn::ProxiedPacketConn>(*a);
  auto t = NewUDPTracker(pa, &m, std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
  EXPECT_EQ(m.Get(t->ID()), t);
  RunCo(io, [](std::shared_ptr<udpTracker> t, net::PacketConnPtr peer) -> asio::awaitable<void> {
    auto ec = co_await t->WriteTo(Bytes("ping!"), peer->LocalAddr());
    EXPECT_FALSE(ec);
    uint8_t b[64];
    auto got = co_await peer->ReadFrom(b);
    EXPECT_EQ(got.n, 5u);
    ec = co_await peer->WriteTo(Bytes("pong"), got.from);
    ec = co_await peer->WriteTo(Bytes("pong-pong"), got.from);
    auto r = co_await t->ReadFrom(b);
    EXPECT_EQ(r.n, 4u);
    auto d = co_await t->WaitReadFrom();
    EXPECT_EQ(d.payload.Len(), 9u);
    // Batches count like the datagrams they carry.
    std::vector<std::span<const uint8_t>> out{Bytes("ab"), Bytes("cde"), Bytes("f")};
    ec = co_await t->WriteBatchTo(out, peer->LocalAddr());
    EXPECT_FALSE(ec);
    for (const char* want : {"ab", "cde", "f"}) {
      got = co_await peer->ReadFrom(b);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), got.n), want);
    }
    ec = co_await peer->WriteTo(Bytes("1234567"), got.from);
    net::PacketBatch batch;
    ec = co_await t->ReadBatch(batch);
    EXPECT_FALSE(ec);
    EXPECT_EQ(batch.Size(), 1u);
  }(t, *b));
  EXPECT_EQ(t->Info()->UploadTotal.Load(), 11);
  EXPECT_EQ(t->Info()->DownloadTotal.Load(), 20);
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{11, 20}));
  t->Close();
  EXPECT_EQ(m.Get(t->ID()), nullptr);
}

// A connection that writes at once while it has room, recording; a
// wrapper over it that lets its writer be replaced, or not.
class AtOnce : public testconn::ProxiedPacketConn, public net::TryPacketWriter {
 public:
  using ProxiedPacketConn::ProxiedPacketConn;
  std::optional<std::error_code> TryWriteTo(std::span<const uint8_t> b, const net::Address&) override {
    if (b.size() > 8) return make_error_code(std::errc::message_size);
    if (room == 0) return std::nullopt;
    room--;
    written.emplace_back(b.begin(), b.end());
    return std::error_code{};
  }
  size_t room = 0;
  std::vector<std::string> written;
};
class Over : public testconn::ProxiedPacketConn {
 public:
  Over(net::PacketConnPtr c, bool replaceable) : ProxiedPacketConn(std::move(c)), replaceable_(replaceable) {}
  bool WriterReplaceable() const override { return replaceable_; }

 private:
  bool replaceable_;
};

// The tracker writes at once through what lets it (the outbound's
// connection under wrappers whose writer may be replaced) and counts what
// left; a connection that cannot, an error, or a wrapper that must not be
// passed leave the count alone.
TEST(UDPTracker, WritesAtOnceWhereTheConnectionUnderItCan) {
  asio::io_context io;
  Manager m(::getpid());
  auto a = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(a.ok());
  const auto to = net::Address::UDP({netip::IPAddr::V4(192, 0, 2, 1), 53});
  for (bool replaceable : {true, false}) {
    SCOPED_TRACE(replaceable ? "under a replaceable writer" : "under one that must not be passed");
    auto inner = std::make_shared<AtOnce>(*a);
    inner->room = 2;
    auto t = NewUDPTracker(std::make_shared<Over>(inner, replaceable), &m, std::make_shared<constant::Metadata>(),
                           nullptr, 0, 0, true);
    auto r = t->TryWriteTo(Bytes("ab"), to);
    if (!replaceable) {
      EXPECT_FALSE(r.has_value());
      EXPECT_TRUE(inner->written.empty());
      EXPECT_EQ(t->Info()->UploadTotal.Load(), 0);
      t->Close();
      continue;
    }
    EXPECT_EQ(r, std::optional<std::error_code>(std::error_code{}));
    EXPECT_EQ(t->TryWriteTo(Bytes("too long a datagram"), to), make_error_code(std::errc::message_size));
    EXPECT_EQ(t->TryWriteTo(Bytes("cde"), to), std::optional<std::error_code>(std::error_code{}));
    EXPECT_FALSE(t->TryWriteTo(Bytes("f"), to).has_value()) << "no room: only WriteTo can";
    EXPECT_EQ(inner->written, (std::vector<std::string>{"ab", "cde"}));
    EXPECT_EQ(t->Info()->UploadTotal.Load(), 5);
    t->Close();
  }
}

}  // namespace
}  // namespace veltrane::tunnel::statistic
