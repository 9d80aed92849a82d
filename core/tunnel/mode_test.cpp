#include "core/tunnel/mode.h"
#include "core/tunnel/state.h"

#include <gtest/gtest.h>

namespace veltrane::tunnel {
namespace {

TEST(TunnelMode, TextsAndParser) {
  EXPECT_EQ(String(TunnelMode::kGlobal), "global");
  EXPECT_EQ(String(TunnelMode::kRule), "rule");
  EXPECT_EQ(String(TunnelMode::kDirect), "direct");
  EXPECT_EQ(String(static_cast<TunnelMode>(7)), "Unknown");
  EXPECT_EQ(MarshalText(TunnelMode::kDirect), "direct");
  EXPECT_EQ(fmt::format("{}", TunnelMode::kRule), "rule");

  struct Case {
    const char* text;
    TunnelMode want;
    bool ok;
  } cases[] = {
      {"global", TunnelMode::kGlobal, true}, {"RULE", TunnelMode::kRule, true}, {"Direct", TunnelMode::kDirect, true},
      {"", TunnelMode::kDirect, false},      {"rules", TunnelMode::kDirect, false},
  };
  for (const auto& c : cases) {
    TunnelMode m = TunnelMode::kDirect;
    Error err = UnmarshalText(c.text, m);
    if (c.ok) {
      EXPECT_FALSE(err) << c.text;
      EXPECT_EQ(m, c.want) << c.text;
    } else {
      EXPECT_EQ(err.Message(), "invalid mode") << c.text;
      EXPECT_EQ(m, TunnelMode::kDirect) << "unchanged on failure";
    }
  }
}

TEST(TunnelStatus, TextsAndParser) {
  EXPECT_EQ(String(TunnelStatus::kSuspend), "suspend");
  EXPECT_EQ(String(TunnelStatus::kInner), "inner");
  EXPECT_EQ(String(TunnelStatus::kRunning), "running");
  EXPECT_EQ(String(static_cast<TunnelStatus>(-1)), "Unknown");
  TunnelStatus s = TunnelStatus::kSuspend;
  EXPECT_FALSE(UnmarshalText("Running", s));
  EXPECT_EQ(s, TunnelStatus::kRunning);
  EXPECT_EQ(UnmarshalText("paused", s).Message(), "invalid status");
  EXPECT_EQ(s, TunnelStatus::kRunning);
}

TEST(FindProcessMode, TextsAndParser) {
  EXPECT_EQ(String(FindProcessMode::kStrict), "strict");
  EXPECT_EQ(String(FindProcessMode::kAlways), "always");
  EXPECT_EQ(String(FindProcessMode::kOff), "off");
  EXPECT_EQ(String(static_cast<FindProcessMode>(9)), "strict") << "other values read as strict";
  FindProcessMode m = FindProcessMode::kStrict;
  EXPECT_FALSE(UnmarshalText("OFF", m));
  EXPECT_EQ(m, FindProcessMode::kOff);
  EXPECT_EQ(UnmarshalText("sometimes", m).Message(), "invalid find process mode");
  EXPECT_EQ(m, FindProcessMode::kOff);
}

TEST(TunnelSwitches, StatusAdmitsByInboundType) {
  struct Case {
    void (*set)();
    constant::Type type;
    bool admitted;
  } cases[] = {
      {OnSuspend, constant::Type::kSocks5, false}, {OnSuspend, constant::Type::kInner, false},
      {OnInnerLoading, constant::Type::kSocks5, false}, {OnInnerLoading, constant::Type::kInner, true},
      {OnRunning, constant::Type::kSocks5, true},  {OnRunning, constant::Type::kInner, true},
  };
  for (const auto& c : cases) {
    c.set();
    EXPECT_EQ(isHandle(c.type), c.admitted) << String(Status()) << " " << String(c.type);
  }
  OnSuspend();
}

TEST(TunnelSwitches, InitialValues) {
  // Nothing else in this program touches the state before this test.
  EXPECT_EQ(Mode(), TunnelMode::kRule);
  EXPECT_EQ(GetFindProcessMode(), FindProcessMode::kStrict);
  EXPECT_TRUE(Proxies()->empty());
  EXPECT_TRUE(Rules()->empty());
  EXPECT_FALSE(IsSniffing());
}

class StubDispatcher : public SnifferDispatcher {
 public:
  explicit StubDispatcher(bool enable) : enable_(enable) {}
  bool Enable() const override { return enable_; }
  asio::awaitable<bool> TCPSniff(std::shared_ptr<net::BufferedConn>, constant::MetadataPtr) override {
    co_return false;
  }
  constant::PacketSenderPtr UDPSniff(constant::PacketAdapterPtr, constant::PacketSenderPtr s) override { return s; }

 private:
  bool enable_;
};

TEST(TunnelSwitches, SniffingFollowsTheDispatcher) {
  SetSniffing(true);
  EXPECT_FALSE(IsSniffing()) << "no dispatcher: the switch does nothing";
  UpdateSniffer(std::make_shared<StubDispatcher>(false));
  SetSniffing(true);
  EXPECT_FALSE(IsSniffing()) << "a disabled dispatcher: the switch does nothing";
  UpdateSniffer(std::make_shared<StubDispatcher>(true));
  EXPECT_TRUE(IsSniffing());
  SetSniffing(false);
  EXPECT_FALSE(IsSniffing());
  SetSniffing(true);
  EXPECT_TRUE(IsSniffing());
  UpdateSniffer(nullptr);
  EXPECT_FALSE(IsSniffing());
}

}  // namespace
}  // namespace veltrane::tunnel
