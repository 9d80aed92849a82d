#include "app/reload/reload.h"

#include "app/config/commands.h"
#include "app/config/store.h"
#include "app/json/reader.h"
#include "app/kernel/test_fixture.h"
#include "app/reload/test_support.h"

namespace tamrix::reload {
namespace {

using namespace kernel::testing;
using testing::FakeSync;

boost::json::value J(std::string_view text) { return *json::Read(text); }

TEST(ReloadInputs, PanelHost) {
  struct Case {
    const char* origin;
    std::optional<std::string> want;
  } cases[] = {
      {"https://user:pw@[2001:db8::1]:8443/api", "2001:db8::1"},
      {"http://192.0.2.7:8080/path?q=1", "192.0.2.7"},
      {"https://panel.example.com", "panel.example.com"},
      {"panel.example.com/x", "panel.example.com"},
      {"https://a@b@host#frag", "host"},
      {"https://[::1", "::1"},
      {"https://:8443/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PanelUrlHost(c.origin), c.want) << c.origin;
}

class Reloading : public EngineFixture {
 public:
  void SetUp() override {
    EngineFixture::SetUp();
    settings->doc = config::DefaultSettings();
    h.app().state().Manage(settings);
    h.app().state().Manage<config::ReloadQueue>(service);
    h.app().state().Manage<SyncLink>(sync);
  }
  void TearDown() override {
    WaitUntil([&] { return !service->TaskRunning(); });
    EngineFixture::TearDown();
  }
  void Save(const std::string& name, const std::string& value) {
    auto r = config::SaveSection(h.handle(), *settings, name, J(value));
    ASSERT_TRUE(r.ok()) << r.error().Display();
  }
  std::vector<headless::Event> ReloadEvents() const {
    std::vector<headless::Event> out;
    for (const auto& e : h.events->Events()) {
      if (e.name.rfind("config:reload", 0) == 0) out.push_back(e);
    }
    return out;
  }
  bool WaitEvents(size_t n) {
    return WaitUntil([&] { return ReloadEvents().size() >= n && !service->TaskRunning(); });
  }

  std::shared_ptr<config::SettingsState> settings = std::make_shared<config::SettingsState>();
  std::shared_ptr<ReloadService> service = std::make_shared<ReloadService>();
  std::shared_ptr<FakeSync> sync = std::make_shared<FakeSync>();
};

TEST_F(Reloading, ABurstOfSavesIsOnePassReportingTheEngineSection) {
  Save("sysproxy", R"({"bypass":["a"]})");
  Save("dns", R"({"enable":true})");
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(sync->merges, 1);
  EXPECT_EQ(sync->writes, 1);
  auto passes = Logged("reload: local config change, recomposing");
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(*passes[0].FieldValue("change"), R"(Section("dns"))");
  // The engine is stopped: written, but nothing applied and nothing started.
  auto events = ReloadEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "config:reloaded");
  EXPECT_EQ(events[0].payload, R"({"strategy":"restart","source":"local","applied":false,"tunRestoreFailed":false})");
  EXPECT_TRUE(Records("fake-runs.jsonl").empty());
  auto applied = Logged("reload: applied to kernel");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(*applied[0].FieldValue("strategy"), "Restart");
  EXPECT_EQ(*applied[0].FieldValue("applied"), "false");
  // The merge saw the settings as saved.
  EXPECT_EQ(json::Write(*sync->seen_local.dns), R"({"enable":true})");
  EXPECT_FALSE(sync->seen_local.tun);
  EXPECT_EQ(sync->seen_raw, "proxies: []\n");
  ASSERT_EQ(sync->stored.size(), 1u);
  // And the proxy-group names were remembered.
  EXPECT_EQ(settings->doc.last_known_proxy_groups, (std::vector<std::string>{"G1", "G2"}));
  // The queue ends idle; the next save starts a new task.
  EXPECT_FALSE(service->TaskRunning());
  Save("sysproxy", R"({"bypass":[]})");
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(ReloadEvents()[1].payload,
            R"({"strategy":"hot-reload","source":"local","applied":false,"tunRestoreFailed":false})");
}

TEST_F(Reloading, CustomRulesAndGroupsLeftAlone) {
  settings->doc.custom_rules.master_enabled = false;
  settings->doc.custom_rules.rules = {{"1", "DOMAIN", "a.com", "DIRECT", true, {}}};
  settings->doc.last_known_proxy_groups = {"Kept"};
  sync->merged = "mode: rule\n";
  service->QueueReloadRequest(h.handle(), ReloadChange::CustomRules());
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_TRUE(sync->seen_custom.empty());  // the master switch is off
  EXPECT_EQ(settings->doc.last_known_proxy_groups, std::vector<std::string>{"Kept"});
  EXPECT_EQ(*Logged("reload: local config change, recomposing")[0].FieldValue("change"), "CustomRules");

  settings->doc.custom_rules.master_enabled = true;
  settings->doc.subscription_rules.disabled_lines = {"MATCH,Proxy"};
  settings->doc.subscription_rules.master_enabled = false;
  service->QueueReloadRequest(h.handle(), ReloadChange::CustomRules());
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(sync->seen_custom, std::vector<std::string>{"DOMAIN,a.com,DIRECT"});
  EXPECT_EQ(sync->seen_disabled, std::vector<std::string>{"MATCH,Proxy"});
  EXPECT_FALSE(sync->seen_master);
  EXPECT_FALSE(sync->seen_host);
}

// A sign-out that forgets the subscription while a reload waits for the
// persist lock: the reload writes nothing, so the file does not come back.
TEST_F(Reloading, TextForgottenWhileWaitingForTheLockWritesNothing) {
  auto held = sync->lock.TryLock();
  ASSERT_TRUE(held);
  Save("tun", R"({"stack":"mixed"})");
  // The pass has read the text once and now waits for the lock.
  ASSERT_TRUE(WaitUntil([&] { return sync->raw_reads >= 1; }));
  {
    std::lock_guard lk(sync->mu);
    sync->raw.reset();
  }
  held->Release();
  ASSERT_TRUE(WaitUntil([&] {
    return Logged("reload: subscription cleared meanwhile; nothing written").size() == 1 && !service->TaskRunning();
  }));
  EXPECT_EQ(sync->merges, 0);
  EXPECT_EQ(sync->writes, 0);
  EXPECT_TRUE(ReloadEvents().empty());
}

TEST_F(Reloading, FailuresAndNothingToMerge) {
  // Before the first subscription sync: only a record.
  sync->raw.reset();
  Save("tun", R"({"stack":"mixed"})");
  ASSERT_TRUE(WaitUntil([&] {
    return Logged("reload: no subscription synced yet; change saved, will apply on next sync").size() == 1 &&
           !service->TaskRunning();
  }));
  EXPECT_TRUE(ReloadEvents().empty());
  EXPECT_EQ(sync->writes, 0);

  sync->raw = "proxies: []\n";
  sync->merge_error = "bad yaml";
  Save("tun", R"({"stack":"gvisor"})");
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(ReloadEvents()[0].name, "config:reload-failed");
  EXPECT_EQ(ReloadEvents()[0].payload, R"("kernel: remerge failed: bad yaml")");
  EXPECT_EQ(*Logged("reload: remerge failed")[0].FieldValue("error"), "kernel: remerge failed: bad yaml");
  EXPECT_EQ(sync->writes, 0);

  sync->merge_error.reset();
  sync->write_error = "config test failed";
  Save("tun", R"({"stack":"system"})");
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(ReloadEvents()[1].payload, R"("kernel: config test failed")");
  EXPECT_TRUE(sync->stored.empty());
  EXPECT_TRUE(Logged("reload: subscribe.yaml recomposed").empty());
}

TEST_F(Reloading, ASaveDuringAPassGetsAPassOfItsOwn) {
  // The pass holds the sync lock a while: the merge waits for it.
  auto held = sync->lock.TryLock();
  Save("sysproxy", "{}");
  ASSERT_TRUE(WaitUntil([&] { return Logged("reload: local config change, recomposing").size() == 1; }));
  Save("kelvan", R"({"delayUrl":"x"})");
  held.reset();
  ASSERT_TRUE(WaitEvents(2));
  auto passes = Logged("reload: local config change, recomposing");
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(*passes[1].FieldValue("change"), R"(Section("kelvan"))");
}

TEST_F(Reloading, WithoutASubscriptionSyncAPassEndsSilently) {
  // A second application that registered no subscription sync.
  headless::Harness bare;
  auto other = std::make_shared<ReloadService>();
  other->QueueReloadRequest(bare.handle(), ReloadChange::Section("dns"));
  ASSERT_TRUE(WaitUntil([&] { return !other->TaskRunning(); }));
  EXPECT_TRUE(bare.events->Events().empty());
  EXPECT_EQ(bare.logs->WithMessage("reload: local config change, recomposing").size(), 1u);
}

}  // namespace
}  // namespace tamrix::reload
