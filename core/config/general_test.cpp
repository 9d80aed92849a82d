#include "core/config/general.h"

#include "core/component/dialer/dialer.h"
#include "core/component/http/http.h"
#include "core/component/resource/vehicle.h"
#include "core/listener/base/auth.h"
#include "core/tunnel/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::config {
namespace {

// Collects the engine's log lines while alive.
class LogLines {
 public:
  LogLines() {
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += std::string(line);
    });
  }
  ~LogLines() { log::SetOutput(nullptr); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(GeneralSettings, WrittenAndReadBack) {
  auto cfg = Parse(
      "mode: direct\nipv6: false\ntcp-concurrent: true\ninbound-tfo: true\nkeep-alive-idle: 15\n"
      "keep-alive-interval: 7\nunified-delay: true\ninterface-name: eth9\nrouting-mark: 255\n"
      "geodata-loader: memc\ngeosite-matcher: hybrid\nglobal-ua: test-agent/1\netag-support: false\n"
      "find-process-mode: always\ngeox-url: {geoip: 'http://127.0.0.1/g.dat'}\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  General before = GetGeneral();
  LogLines lines;
  UpdateGeneral(cfg->general, true);
  General g = GetGeneral();
  EXPECT_EQ(g.Mode, tunnel::TunnelMode::kDirect);
  EXPECT_FALSE(g.IPv6);
  EXPECT_TRUE(g.TCPConcurrent);
  EXPECT_TRUE(g.InboundTfo);
  EXPECT_EQ(g.KeepAliveIdle, 15);
  EXPECT_EQ(g.KeepAliveInterval, 7);
  EXPECT_TRUE(g.UnifiedDelay);
  EXPECT_EQ(g.Interface, "eth9");
  EXPECT_EQ(dialer::GlobalInterface.Load(), "eth9");
  EXPECT_EQ(g.RoutingMark, 255);
  EXPECT_EQ(g.GeodataLoader, "memconservative");
  EXPECT_EQ(g.GeositeMatcher, "mph");
  EXPECT_EQ(g.GlobalUA, "test-agent/1");
  EXPECT_EQ(http::UA(), "test-agent/1");
  EXPECT_FALSE(g.ETagSupport);
  EXPECT_EQ(g.FindProcessMode, tunnel::FindProcessMode::kAlways);
  EXPECT_EQ(g.GeoXUrl.GeoIp, "http://127.0.0.1/g.dat");
  std::string text = lines.Text();
  EXPECT_NE(text.find("Use tcp concurrent"), std::string::npos) << text;
  EXPECT_NE(text.find("Use routing mark: 0xff"), std::string::npos) << text;
  UpdateGeneral(before, false);
  EXPECT_EQ(GetGeneral().Mode, before.Mode);
}

TEST(GeneralSettings, GeodataNamesAreReportedNormalised) {
  General before = GetGeneral();
  General g = before;
  g.GeositeMatcher = "";
  g.GeodataLoader = "standard";
  UpdateGeneral(g, false);
  EXPECT_EQ(GetGeneral().GeositeMatcher, "succinct");
  EXPECT_EQ(GetGeneral().GeodataLoader, "standard");
  UpdateGeneral(before, false);
}

TEST(GeneralSettings, AParseRunsWithItsSettingsAndRestoresTheOldOnes) {
  General before = GetGeneral();
  LogLines lines;
  // A failing parse: the sniffer section is read last.
  auto failed = Parse("mode: global\ntcp-concurrent: true\nrouting-mark: 9\nsniffer: {sniff: {FTP: {}}}\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "not find the sniffer[FTP]");
  General after = GetGeneral();
  EXPECT_EQ(after.Mode, before.Mode);
  EXPECT_EQ(after.TCPConcurrent, before.TCPConcurrent);
  EXPECT_EQ(after.RoutingMark, before.RoutingMark);
  auto ok = Parse("mode: global\ntcp-concurrent: true\nrouting-mark: 9\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(GetGeneral().Mode, before.Mode);
  // The temporary application logs nothing of its own.
  EXPECT_EQ(lines.Text().find("Use tcp concurrent"), std::string::npos);
  EXPECT_EQ(lines.Text().find("Use routing mark"), std::string::npos);
}

TEST(GeneralSettings, UsersAreReportedByNameOnly) {
  listener::GlobalAuthStore()->SetAuthenticator(nullptr);
  EXPECT_TRUE(GetGeneral().Authentication.empty());
  listener::GlobalAuthStore()->SetAuthenticator(auth::NewAuthenticator({{"alice", "pw1"}, {"bob", "pw2"}}));
  EXPECT_EQ(GetGeneral().Authentication, (std::vector<std::string>{"alice", "bob"}));
  listener::GlobalAuthStore()->SetAuthenticator(nullptr);
  // The parse itself keeps the users out of the general record.
  auto cfg = Parse("authentication: ['carol:secret']\n");
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->general.Authentication.empty());
  ASSERT_EQ(cfg->Users.size(), 1u);
}

}  // namespace
}  // namespace veltrane::config
