#include "app/events/emitter.h"

#include "app/exit/exit_coordinator.h"
#include "app/headless/harness.h"
#include "app/json/reader.h"
#include "app/json/writer.h"

#include <gtest/gtest.h>

namespace tamrix::events {
namespace {

using headless::Harness;

TEST(Emitter, SendsBeforeTheCoordinatorExistsAndDropsOnceExiting) {
  Harness h;
  EmitNull(h.app(), "tray:toggle-connect");
  auto coord = std::make_shared<exit::ExitCoordinator>();
  h.app().state().Manage(coord);
  EmitText(h.app(), "auth:expired", "refresh rejected");
  coord->exiting = true;
  EmitNull(h.app(), "user:info-changed");
  auto ev = h.events->Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "tray:toggle-connect");
  EXPECT_EQ(ev[0].payload, "null");
  EXPECT_EQ(ev[1].payload, R"("refresh rejected")");
  auto skipped = h.logs->WithMessage("emit skipped: app is exiting");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, log::Level::Debug);
  EXPECT_EQ(*skipped[0].FieldValue("event"), "user:info-changed");
}

TEST(Emitter, PayloadForms) {
  Harness h;
  auto v = json::Read(R"({"total":null,"name":"geosite.dat","downloaded":5})");
  ASSERT_TRUE(v.ok());
  EmitValue(h.app(), "resources:geo-progress", *v);
  EmitConfigReloaded(h.app(), ReloadOutcome{0, 1, true, false});
  EmitConfigReloaded(h.app(), ReloadOutcome{1, 0, false, true});
  EmitSessionRevoked(h.app(), "dev-1");
  auto ev = h.events->Events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].payload, R"({"downloaded":5,"name":"geosite.dat","total":null})");
  EXPECT_EQ(ev[1].payload, R"({"strategy":"hot-reload","source":"local","applied":true,"tunRestoreFailed":false})");
  EXPECT_EQ(ev[2].payload, R"({"strategy":"restart","source":"subscription","applied":false,"tunRestoreFailed":true})");
  EXPECT_EQ(ev[3].name, "session:revoked");
  EXPECT_EQ(ev[3].payload, R"("dev-1")");
}

TEST(Emitter, EventNames) {
  for (const char* ok : {"kernel:state-changed", "resources:geo-progress", "a/b_c", "事件:变化", "ÄÖ:1"}) {
    EXPECT_TRUE(ValidEventName(ok)) << ok;
  }
  for (const char* bad : {"", "a b", "a.b", "x\"y", "a\n", "bad\xff", "a\xE2\x80\xA8"}) EXPECT_FALSE(ValidEventName(bad)) << bad;
  Harness h;
  EmitNull(h.app(), "has space");
  EXPECT_TRUE(h.events->Events().empty()) << "an unacceptable name is dropped";
}

TEST(Emitter, DeliveryScriptNeverSplicesText) {
  std::string payload = R"({"msg":"</script><script>alert(1)</script>\u2028"})";
  auto line = std::string("\"line\xE2\x80\xA8sep\xE2\x80\xA9\"");
  EXPECT_EQ(DeliveryScript("telemetry:log", line), R"(window.__TAMRIX_EVENT__("telemetry:log","line\u2028sep\u2029"))");
  EXPECT_EQ(DeliveryScript("x", "null"), R"(window.__TAMRIX_EVENT__("x",null))");
  // A payload is JSON: a quote in the text cannot close the string.
  EXPECT_EQ(DeliveryScript("x", json::Quote("\"); evil(); (\"")), R"(window.__TAMRIX_EVENT__("x","\"); evil(); (\""))");
  (void)payload;
}

}  // namespace
}  // namespace tamrix::events
