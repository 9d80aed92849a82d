#include "core/dns/tunneldialer/tunneldialer.h"

#include "core/testing/async.h"
#include "core/tunnel/mode.h"
#include "core/tunnel/state.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/testfakes.h"

#include <gtest/gtest.h>

namespace veltrane::dns::tunneldialer {
namespace {

using testing::RunCo;
namespace fakes = tunnel::testfakes;

class TunnelDialer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    ASSERT_TRUE(l);
    listener = *l;
    port = listener->Acceptor().local_endpoint().port();
    runtime::Spawn(io.get_executor(), Accept(listener, &accepted));
  }
  void TearDown() override {
    listener->Close();
    for (auto& c : accepted) c->Close();
    tunnel::UpdateProxies({}, {});
    tunnel::SetMode(tunnel::TunnelMode::kRule);
  }
  static asio::awaitable<void> Accept(std::shared_ptr<net::TcpListener> l, std::vector<net::ConnPtr>* out) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      out->push_back(*c);
    }
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port); }
  size_t Tracked() { return tunnel::statistic::DefaultManager().Snapshot().Connections.size(); }

  asio::io_context io;
  std::shared_ptr<net::TcpListener> listener;
  std::vector<net::ConnPtr> accepted;
  uint16_t port = 0;
};

TEST_F(TunnelDialer, NamedProxyIsUsedTrackedAndNotCounted) {
  auto px = std::make_shared<fakes::FakeProxy>("px", constant::AdapterType::kSocks5);
  tunnel::UpdateProxies({{"px", px}}, {});
  auto d = NewDNSDialer(nullptr, nullptr, "px");
  auto before = tunnel::statistic::DefaultManager().Total();
  size_t tracked = Tracked();
  auto c = RunCo(io, d->DialContext(nullptr, "tcp", Target()));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(px->dials.load(), 1);
  EXPECT_EQ(px->dialed[0].SpecialProxy, "px");
  EXPECT_EQ(px->dialed[0].Type, constant::Type::kInner);
  EXPECT_EQ(Tracked(), tracked + 1);
  std::vector<uint8_t> data(100, 1);
  auto w = RunCo(io, (*c)->Write(data));
  ASSERT_FALSE(w.ec);
  EXPECT_EQ(tunnel::statistic::DefaultManager().Total(), before) << "the engine's own traffic is not counted";
  (*c)->Close();
  EXPECT_EQ(Tracked(), tracked);

  px->udp = false;
  auto u = RunCo(io, d->DialContext(nullptr, "udp", "127.0.0.1:53"));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "proxy adapter [px] UDP is not supported");
  EXPECT_EQ(px->listens.load(), 0);
}

TEST_F(TunnelDialer, RulesFollowTheMode) {
  auto global = std::make_shared<fakes::FakeProxy>("GLOBAL", constant::AdapterType::kSelector);
  auto direct = std::make_shared<fakes::FakeProxy>("DIRECT", constant::AdapterType::kDirect);
  tunnel::UpdateProxies({{"GLOBAL", global}, {"DIRECT", direct}}, {});
  auto d = NewDNSDialer(nullptr, nullptr, "RULES");
  tunnel::SetMode(tunnel::TunnelMode::kGlobal);
  auto g = RunCo(io, d->DialContext(nullptr, "tcp", Target()));
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(global->dials.load(), 1);
  (*g)->Close();
  tunnel::SetMode(tunnel::TunnelMode::kDirect);
  auto dd = RunCo(io, d->DialContext(nullptr, "tcp", Target()));
  ASSERT_TRUE(dd) << dd.error().Message();
  EXPECT_EQ(direct->dials.load(), 1);
  (*dd)->Close();
}

TEST_F(TunnelDialer, OtherNamesAreInterfaces) {
  size_t tracked = Tracked();
  auto d = NewDNSDialer(nullptr, nullptr, "lo");
  auto c = RunCo(io, d->DialContext(nullptr, "tcp", Target()));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(Tracked(), tracked) << "direct dials are not tracked";
  (*c)->Close();
  auto missing = NewDNSDialer(nullptr, nullptr, "nosuchif0");
  EXPECT_FALSE(RunCo(io, missing->DialContext(nullptr, "tcp", Target())));
}

}  // namespace
}  // namespace veltrane::dns::tunneldialer
