#include "app/config/commands.h"

#include "app/config/propagate.h"
#include "app/config/store.h"
#include "app/config/test_support.h"
#include "app/headless/harness.h"
#include "app/json/reader.h"
#include "app/json/writer.h"
#include "app/paths/paths.h"
#include "app/shell/xdg.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tamrix::config {
namespace {

namespace fs = std::filesystem;
using namespace config::testing;
using headless::Harness;

// What the engine supervision and the launch-at-login services were asked.
class RecordingReloads : public ReloadQueue {
 public:
  void QueueReloadRequest(const AppHandle& app, ReloadChange change) override {
    // Asked after the transaction: the settings lock is free again.
    auto st = app->state().Get<SettingsState>();
    locked_during_call = st && !st->mu.try_lock();
    if (st && !locked_during_call) st->mu.unlock();
    changes.push_back(std::move(change));
  }
  std::vector<ReloadChange> changes;
  bool locked_during_call = false;
};

class RecordingAutostart : public AutostartReconciler {
 public:
  void ReconcileAutostart(const AppHandle&) override { ++calls; }
  int calls = 0;
};

boost::json::value J(std::string_view text) { return *json::Read(text); }

class SettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VELTRANE_CONFIG_GENERAL_APP_LOG_DAYS", "VELTRANE_CONFIG_GENERAL_AUTOSTART",
                          "VELTRANE_CONFIG_GENERAL_SILENT", "VELTRANE_CONFIG_GENERAL_ADMINAUTOSTART"}) {
      unsetenv(v);
    }
    ASSERT_TRUE(paths::InitDirs(h.app()).ok());
    state->doc = DefaultSettings();
    h.app().state().Manage(state);
    h.app().state().Manage<ReloadQueue>(reloads);
    h.app().state().Manage<AutostartReconciler>(autostart);
  }
  std::string Path() const { return h.DataHome() + "/org.tamrix.desktop/settings.json"; }
  // A directory where the temporary file goes: every write fails.
  void BreakWrites() { fs::create_directories(Path() + ".tmp/x"); }
  std::string File() const { return ReadFile(Path()); }

  Harness h;
  std::shared_ptr<SettingsState> state = std::make_shared<SettingsState>();
  std::shared_ptr<RecordingReloads> reloads = std::make_shared<RecordingReloads>();
  std::shared_ptr<RecordingAutostart> autostart = std::make_shared<RecordingAutostart>();
};

TEST_F(SettingsCommands, SaveSectionPropagatesBySection) {
  struct Case {
    const char* name;
    const char* value;
    bool reload;  // otherwise launch at login is reconciled
  } cases[] = {
      {"sync", R"({"interval":"daily"})", true},
      {"customRules", R"({"rules":[]})", true},
      {"resources", R"({"providers":{}})", true},
      {"tun", R"({"stack":"mixed"})", true},
      {"general", R"({"autostart":false})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reloads->changes.clear();
    autostart->calls = 0;
    h.logs->Clear();
    auto r = SaveSection(h.handle(), *state, c.name, J(c.value));
    ASSERT_TRUE(r.ok()) << r.error().Display();
    // The reply is the whole document, the same as memory and file.
    EXPECT_EQ(*r, state->doc);
    EXPECT_EQ(File(), SettingsToFileText(state->doc));
    if (c.reload) {
      ASSERT_EQ(reloads->changes.size(), 1u);
      EXPECT_EQ(reloads->changes[0], ReloadChange::Section(c.name));
      EXPECT_FALSE(reloads->locked_during_call);
      EXPECT_EQ(autostart->calls, 0);
    } else {
      EXPECT_TRUE(reloads->changes.empty());
      EXPECT_EQ(autostart->calls, 1);
    }
    auto recs = h.logs->WithMessage("config: section saved");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(*recs[0].FieldValue("section"), c.name);
    EXPECT_EQ(recs[0].target, "veltrane_lib::config");
  }
  EXPECT_EQ(state->doc.sync.interval, SyncInterval::Daily);
  EXPECT_EQ(json::Write(*state->doc.tun), R"({"stack":"mixed"})");
  EXPECT_FALSE(state->doc.general.autostart);
}

TEST_F(SettingsCommands, FailuresChangeNothingAndQueueNothing) {
  state->doc.dns = J(R"({"enable":true})");
  WriteFile(Path(), "on disk");
  const Settings before = state->doc;
  struct Case {
    const char* name;
    const char* value;
    bool break_writes;
    const char* error;
    const char* record;
  } cases[] = {
      {"dnsOrigin", "\"x\"", false, "unknown settings section: dnsOrigin", "config: apply failed"},
      {"Tun", "{}", false, "unknown settings section: Tun", "config: apply failed"},
      {"version", "2", false, "unknown settings section: version", "config: apply failed"},
      {"general", R"({"appLogDays":30})", false, "invalid settings json: invalid type: integer `30`, expected a string",
       "config: apply failed"},
      {"dns", "{}", true, nullptr, "config: settings write failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.break_writes) BreakWrites();
    h.logs->Clear();
    auto r = SaveSection(h.handle(), *state, c.name, J(c.value));
    ASSERT_FALSE(r.ok());
    if (c.error) {
      EXPECT_EQ(r.error().Display(), c.error);
    }
    EXPECT_EQ(state->doc, before);
    EXPECT_EQ(File(), "on disk");
    EXPECT_TRUE(reloads->changes.empty());
    EXPECT_EQ(autostart->calls, 0);
    auto recs = h.logs->Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, c.record);
    EXPECT_EQ(recs[0].level, log::Level::Error);
    if (c.break_writes) {
      EXPECT_EQ(recs[0].fields[0].first, "op");
      EXPECT_EQ(*recs[0].FieldValue("op"), "save_section");
      EXPECT_EQ(r.error().text(), "write settings tmp");
    } else {
      EXPECT_EQ(recs[0].fields[0].first, "error");
      EXPECT_EQ(*recs[0].FieldValue("section"), c.name);
    }
  }
}

TEST_F(SettingsCommands, ReadOnlyTemporaryFileKeepsMemoryAndFile) {
  auto saved = SaveSection(h.handle(), *state, "dns", J(R"({"enable":true})"));
  ASSERT_TRUE(saved.ok());
  const std::string file = File();
  const Settings before = state->doc;
  WriteFile(Path() + ".tmp", "");
  chmod((Path() + ".tmp").c_str(), 0444);
  reloads->changes.clear();
  AsOrdinaryUser user;
  auto r = SaveSection(h.handle(), *state, "dns", J(R"({"enable":false})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Display(), "write settings tmp failed at " + Path() + ".tmp: Permission denied (os error 13)");
  EXPECT_EQ(state->doc, before);
  EXPECT_EQ(File(), file);
  EXPECT_TRUE(reloads->changes.empty());
  // The next load still answers the previous document.
  EXPECT_EQ(h.Call("config_load").json, SettingsToJson(before));
}

TEST_F(SettingsCommands, SeedSections) {
  state->doc.tun = J(R"({"old":1})");
  struct Case {
    const char* sections;
    const char* error;  // nullptr: seeded
    const char* count;
  } cases[] = {
      {"[]", nullptr, "0"},
      {R"([["tun",{"a":1}],{"name":"tun","value":{"b":2}},["dns",null]])", nullptr, "3"},
      {R"([["sniffer",{}],["Sniffer",{}]])", "unknown settings section: Sniffer", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sections);
    fs::remove(Path());
    h.logs->Clear();
    const Settings before = state->doc;
    auto seeds = DecodeSeedSections(J(c.sections));
    ASSERT_TRUE(seeds.ok());
    auto r = SeedSections(h.app(), *state, std::move(seeds).value());
    EXPECT_TRUE(reloads->changes.empty()) << "seeding asks for no reload";
    EXPECT_EQ(autostart->calls, 0);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Display(), c.error);
      EXPECT_EQ(state->doc, before) << "not even the first entry stays";
      EXPECT_FALSE(Exists(Path()));
      auto recs = h.logs->WithMessage("config: seed apply failed");
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0].fields.size(), 1u) << "no section field";
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(File(), SettingsToFileText(state->doc)) << "written even when nothing changed";
    auto recs = h.logs->WithMessage("config: seeded section default(s) (no reload; bootstrap sync applies)");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(*recs[0].FieldValue("count"), c.count);
  }
  EXPECT_EQ(json::Write(*state->doc.tun), R"({"a":1,"b":2,"old":1})") << "each entry only adds fields";
  EXPECT_FALSE(state->doc.dns.has_value());
}

// Seeding fills in what a section lacks and never replaces a stored field,
// whatever the caller read when it worked out its defaults.
TEST_F(SettingsCommands, SeedingKeepsStoredFields) {
  struct Case {
    const char* stored;  // nullptr: absent
    const char* seed;
    const char* after;  // nullptr: absent
  } cases[] = {
      {nullptr, R"({"a":1})", R"({"a":1})"},
      {R"({"a":2})", R"({"a":1,"b":1})", R"({"a":2,"b":1})"},
      {R"({"a":null})", R"({"a":1})", R"({"a":null})"},
      {R"({"a":2})", R"({"a":2})", R"({"a":2})"},
      {R"({"a":2})", "null", R"({"a":2})"},
      {R"({"a":2})", "[1]", R"({"a":2})"},
      {R"("text")", R"({"a":1})", R"({"a":1})"},
      {nullptr, "null", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored ? c.stored : "absent") + " + " + c.seed);
    state->doc.sniffer = c.stored ? std::optional(J(c.stored)) : std::nullopt;
    ASSERT_TRUE(SeedSections(h.app(), *state, {{"sniffer", J(c.seed)}}).ok());
    if (!c.after) {
      EXPECT_FALSE(state->doc.sniffer.has_value());
      continue;
    }
    ASSERT_TRUE(state->doc.sniffer.has_value());
    EXPECT_EQ(json::Write(*state->doc.sniffer), c.after);
    EXPECT_EQ(File(), SettingsToFileText(state->doc));
  }
  // The typed sections are not merged: a seeded general replaces it.
  ASSERT_TRUE(SeedSections(h.app(), *state, {{"general", J(R"({"appLogDays":"7"})")}}).ok());
  EXPECT_EQ(state->doc.general.app_log_days, "7");
  EXPECT_TRUE(state->doc.general.autostart);
}

// Two windows seed from the same empty document; one of them is late, after
// a section was saved: the saved section stays as saved.
TEST_F(SettingsCommands, LateSeedAfterASaveKeepsTheSave) {
  auto stale = h.Call("config_load");
  ASSERT_TRUE(stale.ok) << stale.json;
  EXPECT_TRUE(J(stale.json).as_object().at("dns").is_null());
  const char* seed = R"({"sections":[{"name":"dns","value":{"enable":true,"hosts":[],"nameserver":["https://dns.example/dns-query"]}}]})";
  ASSERT_TRUE(h.Call("config_seed_sections", seed).ok);
  auto saved = h.Call("config_save_section",
                      R"({"name":"dns","value":{"enable":true,"hosts":[{"domain":"origin.test","value":"127.0.0.2"}],"nameserver":["udp://127.0.0.1:53"]}})");
  ASSERT_TRUE(saved.ok) << saved.json;
  ASSERT_TRUE(h.Call("config_seed_sections", seed).ok);
  EXPECT_EQ(json::Write(*state->doc.dns),
            R"({"enable":true,"hosts":[{"domain":"origin.test","value":"127.0.0.2"}],"nameserver":["udp://127.0.0.1:53"]})");
  EXPECT_EQ(File(), SettingsToFileText(state->doc));
  EXPECT_EQ(reloads->changes.size(), 1u) << "only the save reloads";
}

TEST_F(SettingsCommands, SaveAndSeedThroughTheBridge) {
  auto a = h.Call("config_save_section", R"({"name":"tun","value":{"stack":"system"}})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, SettingsToJson(state->doc)) << "the reply is the whole document";
  EXPECT_EQ(json::Write(*state->doc.tun), R"({"stack":"system"})");
  ASSERT_EQ(reloads->changes.size(), 1u);

  a = h.Call("config_save_section", R"({"name":"version","value":1})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"("unknown settings section: version")");
  a = h.Call("config_save_section", R"({"name":"tun"})");
  EXPECT_EQ(a.json,
            R"("invalid args `value` for command `config_save_section`: command config_save_section missing required key value")");
  EXPECT_EQ(reloads->changes.size(), 1u) << "failures queue nothing";

  a = h.Call("config_seed_sections", R"({"sections":[["dns",{"enable":true}],{"name":"sniffer","value":{}}]})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(json::Write(*state->doc.dns), R"({"enable":true})");
  EXPECT_EQ(reloads->changes.size(), 1u) << "seeding asks for no reload";
  a = h.Call("config_seed_sections", R"({"sections":"tun"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json.rfind(R"("invalid args `sections` for command `config_seed_sections`: )", 0), 0u) << a.json;
}

TEST_F(SettingsCommands, LoadAndResetThroughTheBridge) {
  setenv("VELTRANE_CONFIG_GENERAL_AUTOSTART", "false", 1);
  state->doc.general = GeneralConfig{"7", true, true, true};
  state->doc.kelvan = J(R"({"mixedPort":"7890"})");
  state->doc.last_known_proxy_groups = {"Proxy"};
  state->doc.dns_origin = "eth0=9.9.9.9";
  EXPECT_EQ(h.Call("config_load").json, SettingsToJson(state->doc));

  auto a = h.Call("config_reset_section", R"({"name":"general"})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(state->doc.general, (GeneralConfig{"30", false, false, false})) << "the environment's default of now";
  EXPECT_EQ(a.json, SettingsToJson(state->doc));
  EXPECT_EQ(autostart->calls, 0) << "a reset leaves launch at login alone";

  a = h.Call("config_reset_section", R"({"name":"kelvan"})");
  ASSERT_TRUE(a.ok);
  EXPECT_NE(a.json.find(R"("kelvan":null)"), std::string::npos);
  EXPECT_NE(File().find("\"kelvan\": null"), std::string::npos);
  EXPECT_EQ(*h.logs->WithMessage("config: section reset").back().FieldValue("section"), "kelvan");

  h.logs->Clear();
  a = h.Call("config_reset_section", R"({"name":"dnsOrigin"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"("unknown settings section: dnsOrigin")");
  auto recs = h.logs->WithMessage("config: reset failed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(*recs[0].FieldValue("section"), "dnsOrigin");
  EXPECT_EQ(state->doc.dns_origin, "eth0=9.9.9.9");

  a = h.Call("config_reset_section", "{}");
  EXPECT_EQ(a.json,
            R"("invalid args `name` for command `config_reset_section`: command config_reset_section missing required key name")");

  a = h.Call("config_reset_all");
  ASSERT_TRUE(a.ok);
  Settings want = DefaultSettings();
  EXPECT_EQ(state->doc, want);
  EXPECT_FALSE(want.general.autostart);
  EXPECT_EQ(a.json, SettingsToJson(want));
  EXPECT_EQ(File(), SettingsToFileText(want));
  recs = h.logs->WithMessage("config: all sections reset");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].fields.empty());
  EXPECT_TRUE(reloads->changes.empty());
  unsetenv("VELTRANE_CONFIG_GENERAL_AUTOSTART");

  BreakWrites();
  h.logs->Clear();
  a = h.Call("config_reset_all");
  EXPECT_FALSE(a.ok);
  recs = h.logs->WithMessage("config: settings write failed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(*recs[0].FieldValue("op"), "reset_all");
}

TEST(SettingsCommandsState, MissingStateAndUnresolvablePath) {
  Harness h;
  EXPECT_EQ(h.Call("config_load").json, R"("state not managed for field `state` on command `config_load`")");
  EXPECT_EQ(h.Call("config_reset_all").json, R"("state not managed for field `state` on command `config_reset_all`")");

  ShellServices s;
  s.paths = std::make_shared<XdgPathService>([](std::string_view) { return std::optional<std::string>(); }, "/x/t");
  auto app = std::make_shared<App>(DefaultAppContext(), std::move(s), std::make_shared<runtime::Runtime>(1, 1),
                                   std::vector<std::string>{"tamrix"});
  SettingsState state;
  state.doc.version = 9;
  auto reloads = std::make_shared<RecordingReloads>();
  app->state().Manage<ReloadQueue>(reloads);
  h.logs->Clear();
  for (auto r : {SaveSection(app, state, "tun", boost::json::value()), ResetAll(*app, state),
                 ResetSectionCommand(*app, state, "tun"), SeedSections(*app, state, {})}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Display(), "path resolution failed: could not determine the home directory");
  }
  EXPECT_EQ(state.doc.version, 9u);
  EXPECT_TRUE(h.logs->Records().empty()) << "nothing is logged before the lock";
  EXPECT_TRUE(reloads->changes.empty());
}

TEST(ReloadChange, DebugForms) {
  EXPECT_EQ(ReloadChange::Section("dns").Debug(), R"(Section("dns"))");
  EXPECT_EQ(ReloadChange::CustomRules().Debug(), "CustomRules");
  EXPECT_EQ(ReloadChange::Subscription().Debug(), "Subscription");
}

}  // namespace
}  // namespace tamrix::config
