#include "core/constant/adapters.h"
#include "core/constant/json.h"
#include "core/constant/listener.h"
#include "core/constant/packet.h"
#include "core/constant/rule.h"
#include "core/constant/tunnel.h"
#include "core/testing/async.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <vector>

namespace veltrane::constant {
namespace {

// A received datagram whose reply path records what it was asked to send.
class FakePacket : public UDPPacket {
 public:
  FakePacket(net::Address from, std::vector<uint8_t> data) : from_(std::move(from)), data_(std::move(data)) {}

  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override {
    dropped = true;
    data_.clear();
  }
  net::Address LocalAddr() const override {
    ++local_addr_calls;
    return from_;
  }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address& addr) override {
    replies.emplace_back(b.begin(), b.end());
    reply_from.push_back(addr);
    co_return b.size();
  }
  void MoveTo(net::Address a) { from_ = std::move(a); }

  bool dropped = false;
  mutable int local_addr_calls = 0;
  std::vector<std::vector<uint8_t>> replies;
  std::vector<net::Address> reply_from;

 private:
  net::Address from_;
  std::vector<uint8_t> data_;
};

net::Address UDP(const char* ip, uint16_t port) { return net::Address::UDP({*netip::IPAddr::Parse(ip), port}); }

TEST(PacketAdapter, KeyIsTheClientAddressTakenOnce) {
  auto p1 = std::make_shared<FakePacket>(UDP("192.168.1.5", 5353), std::vector<uint8_t>{1, 2, 3});
  auto p2 = std::make_shared<FakePacket>(UDP("192.168.1.5", 5353), std::vector<uint8_t>{4});
  auto p3 = std::make_shared<FakePacket>(UDP("192.168.1.5", 5354), std::vector<uint8_t>{5});
  auto p4 = std::make_shared<FakePacket>(UDP("fe80::1", 5353), std::vector<uint8_t>{6});
  auto md = std::make_shared<Metadata>();

  auto a1 = NewPacketAdapter(p1, md);
  auto a2 = NewPacketAdapter(p2, std::make_shared<Metadata>());
  auto a3 = NewPacketAdapter(p3, md);
  auto a4 = NewPacketAdapter(p4, md);
  EXPECT_EQ(a1->Key(), "192.168.1.5:5353");
  EXPECT_EQ(a1->Key(), a2->Key()) << "one client address, one key";
  EXPECT_NE(a1->Key(), a3->Key());
  EXPECT_EQ(a4->Key(), "[fe80::1]:5353");

  // The key does not follow later changes of the datagram's address.
  const int calls = p1->local_addr_calls;
  p1->MoveTo(UDP("10.0.0.1", 1));
  EXPECT_EQ(a1->Key(), "192.168.1.5:5353");
  EXPECT_EQ(p1->local_addr_calls, calls);
  EXPECT_EQ(a1->LocalAddr().String(), "10.0.0.1:1") << "LocalAddr forwards";
  EXPECT_EQ(a1->Metadata().get(), md.get());
}

TEST(PacketAdapter, ForwardsDataDropAndWriteBack) {
  auto p = std::make_shared<FakePacket>(UDP("127.0.0.1", 4000), std::vector<uint8_t>{7, 8, 9});
  auto a = NewPacketAdapter(p, std::make_shared<Metadata>());
  ASSERT_EQ(a->Data().size(), 3u);
  EXPECT_EQ(a->Data()[2], 9);

  asio::io_context io;
  const std::vector<uint8_t> reply = {0xAA, 0xBB};
  // Result has no empty state, so the task hands back the count or -1.
  auto write = [](PacketAdapterPtr a, std::vector<uint8_t> b) -> asio::awaitable<int64_t> {
    auto r = co_await a->WriteBack(b, UDP("8.8.8.8", 53));
    co_return r.ok() ? static_cast<int64_t>(*r) : -1;
  };
  EXPECT_EQ(testing::RunCo(io, write(a, reply)), 2);
  ASSERT_EQ(p->replies.size(), 1u);
  EXPECT_EQ(p->replies[0], reply);
  EXPECT_EQ(p->reply_from[0].String(), "8.8.8.8:53");

  a->Drop();
  EXPECT_TRUE(p->dropped);
  EXPECT_TRUE(a->Data().empty());
}

// The smallest adapter: a name, a provider name, nothing else.
class NamedAdapter : public ProxyAdapter {
 public:
  NamedAdapter(std::string name, std::string provider) : name_(std::move(name)), provider_(std::move(provider)) {}
  std::string Addr() const override { return {}; }
  Error Close() override { return {}; }
  asio::awaitable<Result<ConnPtr>> DialContext(Context::Ptr, MetadataPtr) override {
    co_return Error::New("not dialable");
  }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Context::Ptr, MetadataPtr) override {
    co_return Error::New("not dialable");
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override {
    constant::ProxyInfo info;
    info.ProviderName = provider_;
    return info;
  }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return AdapterType::kDirect; }
  ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }

 private:
  std::string name_, provider_;
};

class ChainConn : public ConnectionBase<Conn> {
 public:
  asio::any_io_executor GetExecutor() const override { return {}; }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t>) override { co_return net::IoResult{0, NetErrc::eof}; }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override { co_return net::IoResult{b.size(), {}}; }
  std::error_code Close() override { return {}; }
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return {}; }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}
};

TEST(ConnectionBase, ChainsAppendInnermostFirst) {
  auto c = std::make_shared<ChainConn>();
  EXPECT_TRUE(c->Chains().empty());
  EXPECT_EQ(c->Chains().String(), "");

  c->AppendToChains(NamedAdapter("vless-a", "sub1"));
  c->AppendToChains(NamedAdapter("Auto", ""));
  c->AppendToChains(NamedAdapter("Proxy", ""));
  EXPECT_EQ(c->Chains(), (Chain{"vless-a", "Auto", "Proxy"}));
  EXPECT_EQ(c->ProviderChains(), (Chain{"sub1", "", ""}));
  EXPECT_EQ(c->Chains().String(), "Proxy[vless-a]");

  c->SetRemoteDestination("203.0.113.7");
  EXPECT_EQ(c->RemoteDestination(), "203.0.113.7");

  // Seen through the two interfaces it implements.
  net::ConnPtr as_net = c;
  auto as_proxied = std::dynamic_pointer_cast<Conn>(as_net);
  ASSERT_TRUE(as_proxied);
  EXPECT_EQ(as_proxied->Chains().size(), 3u);
}

class TzUTC : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(TzUTC, DelayHistoryAndProxyStateJSON) {
  using namespace std::chrono;
  DelayHistory h{system_clock::time_point(seconds(1760781587)) + nanoseconds(123400000), 87};
  EXPECT_EQ(h.MarshalJSON(), R"({"time":"2025-10-18T09:59:47.1234Z","delay":87})");

  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  DelayHistory whole{system_clock::time_point(seconds(1760781587)), 0};
  EXPECT_EQ(whole.MarshalJSON(), R"({"time":"2025-10-18T17:59:47+08:00","delay":0})");
  setenv("TZ", "UTC", 1);
  tzset();

  ProxyState s;
  EXPECT_EQ(s.MarshalJSON(), R"({"alive":false,"history":[]})");
  s.Alive = true;
  s.History = {h, DelayHistory{system_clock::time_point(seconds(1760781588)) + nanoseconds(1), 65535}};
  EXPECT_EQ(s.MarshalJSON(), R"({"alive":true,"history":[{"time":"2025-10-18T09:59:47.1234Z","delay":87},)"
                             R"({"time":"2025-10-18T09:59:48.000000001Z","delay":65535}]})");
  EXPECT_EQ(boost::json::serialize(ToJSON(s)), s.MarshalJSON());
}

}  // namespace
}  // namespace veltrane::constant
