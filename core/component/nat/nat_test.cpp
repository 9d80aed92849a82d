#include "core/component/nat/nat.h"

#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace veltrane::nat {
namespace {

// A sender that only exists to be told apart.
class StubSender : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override {}
  Error DoSniff(constant::Metadata&) override { return {}; }
  asio::awaitable<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  netip::IPAddr RestoreReadFrom(const netip::IPAddr& a) override { return a; }
  void Send(constant::PacketAdapterPtr) override {}
};

TEST(Table, OneSenderPerKeyUnderConcurrentCreation) {
  Table t;
  std::atomic<int> made{0};
  std::atomic<int> fresh{0};
  std::vector<constant::PacketSenderPtr> got(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto [s, loaded] = t.GetOrCreate("127.0.0.1:5000", [&] {
        ++made;
        return std::make_shared<StubSender>();
      });
      if (!loaded) ++fresh;
      got[i] = s;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(fresh.load(), 1);
  for (const auto& s : got) EXPECT_EQ(s, got[0]);

  // Another key is another entry; a deleted key starts afresh.
  auto [other, other_loaded] = t.GetOrCreate("127.0.0.1:5001", [] { return std::make_shared<StubSender>(); });
  EXPECT_FALSE(other_loaded);
  EXPECT_NE(other, got[0]);
  t.Delete("127.0.0.1:5000");
  t.Delete("not there");
  auto [again, again_loaded] = t.GetOrCreate("127.0.0.1:5000", [] { return std::make_shared<StubSender>(); });
  EXPECT_FALSE(again_loaded);
  EXPECT_NE(again, got[0]);
}

class RecordingWriteBack : public constant::WriteBacker {
 public:
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address& addr) override {
    to.push_back(addr.String());
    co_return b.size();
  }
  std::vector<std::string> to;
};

asio::awaitable<int64_t> Reply(constant::WriteBackProxyPtr p, net::Address from) {
  const uint8_t data[3] = {1, 2, 3};
  auto r = co_await p->WriteBack(data, from);
  co_return r.ok() ? static_cast<int64_t>(*r) : -1;
}

TEST(WriteBackProxy, FollowsTheLatestWriteBack) {
  asio::io_context io;
  auto first = std::make_shared<RecordingWriteBack>();
  auto second = std::make_shared<RecordingWriteBack>();
  auto p = NewWriteBackProxy(first);
  auto from = net::Address::UDP({netip::IPAddr::V4(198, 51, 100, 1), 53});
  EXPECT_EQ(testing::RunCo(io, Reply(p, from)), 3);
  p->UpdateWriteBack(second);
  EXPECT_EQ(testing::RunCo(io, Reply(p, from)), 3);
  EXPECT_EQ(first->to, std::vector<std::string>{"198.51.100.1:53"});
  EXPECT_EQ(second->to, std::vector<std::string>{"198.51.100.1:53"});
  p->UpdateWriteBack(nullptr);
  EXPECT_EQ(testing::RunCo(io, Reply(p, from)), -1) << "no write-back to send to";
}

TEST(Table, LocalConnections) {
  asio::io_context io;
  Table t;
  auto a = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto b = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(t.AddForLocalConn("l", "r1", *a));
  EXPECT_TRUE(t.AddForLocalConn("l", "r2", *b));
  EXPECT_EQ(t.GetForLocalConn("l", "r1"), *a);
  EXPECT_EQ(t.GetForLocalConn("l", "zz"), nullptr);
  EXPECT_EQ(t.GetForLocalConn("other", "r1"), nullptr);

  std::vector<std::string> seen;
  t.RangeForLocalConn("l", [&](const std::string& k, const net::PacketConnPtr&) {
    seen.push_back(k);
    t.DeleteForLocalConn("l", k);  // changing the table while visiting is allowed
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(t.GetForLocalConn("l", "r2"), nullptr);

  auto [ev, loaded] = t.GetOrCreateLockForLocalConn("l", "k");
  EXPECT_FALSE(loaded);
  auto [ev2, loaded2] = t.GetOrCreateLockForLocalConn("l", "k");
  EXPECT_TRUE(loaded2);
  EXPECT_EQ(ev, ev2);
  EXPECT_FALSE(ev->IsSet());
  t.DeleteLockForLocalConn("l", "k");
  EXPECT_TRUE(ev->IsSet()) << "waiters wake when the lock goes";
  auto [ev3, loaded3] = t.GetOrCreateLockForLocalConn("l", "k");
  EXPECT_FALSE(loaded3);
  EXPECT_NE(ev3, ev);
  (*a)->Close();
  (*b)->Close();
}

}  // namespace
}  // namespace veltrane::nat
