#include "app/auth/refresh.h"

#include "app/json/reader.h"

#include <gtest/gtest.h>

namespace tamrix::auth {
namespace {

boost::json::value Parse(std::string_view s) { return json::Read(s).value(); }

TEST(DeviceMeta, WrittenInFieldOrderWithOnlyWhatIsPresent) {
  EXPECT_EQ(DeviceMetaToJson({}), "{}");
  DeviceMetaPayload os_only;
  os_only.os = "Linux 6.1 (Debian GNU/Linux 12)";
  EXPECT_EQ(DeviceMetaToJson(os_only), R"j({"os":"Linux 6.1 (Debian GNU/Linux 12)"})j");
  auto all = DecodeDeviceMeta(Parse(
      R"({"app_version":"0.2.11","os":"o","platform":"desktop","device_name":"host","device_uuid":"u-1","x":1})"));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(DeviceMetaToJson(*all),
            R"({"device_uuid":"u-1","device_name":"host","platform":"desktop","os":"o","app_version":"0.2.11"})");
}

TEST(DeviceMeta, Decoding) {
  struct Case {
    const char* json;
    const char* want;  // the payload written again, or the error
  } cases[] = {
      {"null", "{}"},
      {"{}", "{}"},
      {R"({"os":null,"platform":"desktop"})", R"({"platform":"desktop"})"},
      {R"({"os":5})", "invalid type: integer `5`, expected a string"},
      {R"("desktop")", R"(invalid type: string "desktop", expected struct DeviceMetaPayload)"},
  };
  for (const auto& c : cases) {
    auto d = DecodeDeviceMeta(Parse(c.json));
    EXPECT_EQ(d ? DeviceMetaToJson(*d) : d.error(), c.want) << c.json;
  }
}

TEST(RefreshError, WireForm) {
  struct Case {
    RefreshError e;
    const char* json;
    const char* name;
  } cases[] = {
      {{RefreshErrorKind::NoSession, "no persisted session", {}}, R"({"kind":"no-session","message":"no persisted session"})", "NoSession"},
      {{RefreshErrorKind::Rejected, "gone", 401}, R"({"kind":"rejected","message":"gone","status":401})", "Rejected"},
      {{RefreshErrorKind::ServerUnavailable, "busy", 503}, R"({"kind":"server-unavailable","message":"busy","status":503})", "ServerUnavailable"},
      {{RefreshErrorKind::Network, "error sending request", {}}, R"({"kind":"network","message":"error sending request"})", "Network"},
      {{RefreshErrorKind::Decode, "x", {}}, R"({"kind":"decode","message":"x"})", "Decode"},
      {{RefreshErrorKind::Persist, "load: y", {}}, R"({"kind":"persist","message":"load: y"})", "Persist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.ToJSON(), c.json);
    EXPECT_EQ(KindName(c.e.kind), c.name);
    EXPECT_EQ(c.e.SessionIsDead(), c.e.kind == RefreshErrorKind::NoSession || c.e.kind == RefreshErrorKind::Rejected);
  }
}

TEST(RefreshResponse, OnlyDataIsRead) {
  auto ok = RefreshResponse::FromJSON(
      R"({"code":1,"message":"failed","data":{"access_token":"a","access_expired_ts":1,"refresh_token":"r","refresh_expired_ts":2}})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->data, (Session{"a", 1, "r", 2}));
  for (const char* bad : {R"({"code":0})", R"({"data":{"access_token":"a"}})", "not json", R"({"data":[1,2,3,4]})",
                          R"({"data":["a",1,"r",2]} x)"}) {
    EXPECT_FALSE(RefreshResponse::FromJSON(bad).ok()) << bad;
  }
}

TEST(PanelOrigin, FromTheEnvironmentElseBuiltIn) {
  unsetenv("VELTRANE_PANEL_URL");
  EXPECT_EQ(EnvPanelOrigin().PanelBaseUrl(), "https://api.tamrix.org");
  setenv("VELTRANE_PANEL_URL", "", 1);
  EXPECT_EQ(EnvPanelOrigin().PanelBaseUrl(), "https://api.tamrix.org");
  setenv("VELTRANE_PANEL_URL", "https://127.0.0.1:8443", 1);
  EXPECT_EQ(EnvPanelOrigin().PanelBaseUrl(), "https://127.0.0.1:8443");
  unsetenv("VELTRANE_PANEL_URL");
}

}  // namespace
}  // namespace tamrix::auth
