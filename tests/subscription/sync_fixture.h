// The sync tests' fixture: a headless application with a scripted engine
// ("-v" prints a version, "-t" runs the test's check), the fake provider
// service with a signed-in session in memory, and a SyncManager.
#pragma once

#include "app/auth/refresh.h"
#include "app/kernel/test_fixture.h"
#include "app/subscription/config.h"
#include "tests/provider_service/provider_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace tamrix::subscription::testing {

using kernel::testing::ReadFile;
using kernel::testing::WaitUntil;
using session_store::Session;

class MemoryBackend : public session_store::SessionBackend {
 public:
  AppResult<std::optional<Session>> Load() override { return s; }
  AppResult<void> Save(const Session& v) override {
    s = v;
    return {};
  }
  AppResult<void> Clear() override {
    s.reset();
    return {};
  }
  std::optional<Session> s;
};

class MemoryBind : public session_store::SessionBindStore {
 public:
  AppResult<std::optional<std::string>> Get() override { return b; }
  AppResult<void> Set(const std::string& n) override {
    b = n;
    return {};
  }
  AppResult<void> Delete() override {
    b.reset();
    return {};
  }
  std::optional<std::string> b;
};

constexpr const char* kSub = "mixed-port: 7890\nmode: rule\nproxy-groups:\n  - {name: G, type: select, proxies: [DIRECT]}\n";

class SyncFixture : public kernel::testing::EngineFixture {
 public:
  void SetUp() override {
    EngineFixture::SetUp();
    http::SetTestCaFile(svc.ca());
    settings->doc = config::DefaultSettings();
    h.app().state().Manage(settings);
    backend = std::make_shared<MemoryBackend>();
    auto marker = h.root() + "/marker";
    store = std::make_shared<session_store::SessionStore>(marker, backend, std::make_unique<MemoryBind>());
    manager = std::make_shared<SyncManager>(store, config::SyncInterval::SixHourly);
    h.app().state().Manage(manager);
    Engine("exit 0");
    svc.Config(std::string("{\"subscribe_yaml\":") + json::Quote(kSub) + "}");
    SignIn();
    h.app().state().Manage<reload::PanelOrigin>(std::make_shared<Origin>(svc.main()));
  }

  struct Origin : reload::PanelOrigin {
    explicit Origin(std::string o) : origin(std::move(o)) {}
    std::string PanelBaseUrl() override {
      if (unreadable) throw std::runtime_error("origin unreadable");
      return origin;
    }
    std::string origin;
    std::atomic<bool> unreadable{false};  // makes a run throw while it gathers its inputs
  };
  Origin& PanelOrigin() { return static_cast<Origin&>(*h.app().state().Get<reload::PanelOrigin>()); }

  // The engine program: "-v" prints a version, "-t" runs check.
  void Engine(const std::string& check) {
    UseScript("if [ \"$1\" = -v ]; then echo 'Veltrane Core v1.19.3 linux'; exit 0; fi\n" + check);
  }
  void SignIn() {
    auto o = svc.MintSession();
    backend->s = Session{std::string(o.at("access_token").as_string()), o.at("access_expired_ts").to_number<int64_t>(),
                         std::string(o.at("refresh_token").as_string()),
                         o.at("refresh_expired_ts").to_number<int64_t>()};
  }
  void Script(const std::string& replies) { svc.Script(std::string(kSubscribePath), replies); }

  Expected<void, std::string> Sync(SyncTrigger t) {
    auto client = http::BuildApiClient(h.app(), svc.main());
    auto wrap = [](AppHandle app, http::ApiClient c, std::shared_ptr<SyncManager> m,
                   SyncTrigger t) -> asio::awaitable<std::optional<std::string>> {
      auto run = RunSync(std::move(app), std::move(c), std::move(m), t);
      auto r = co_await std::move(run);
      if (r) co_return std::nullopt;
      co_return r.error();
    };
    auto failure = Run(wrap(h.handle(), client, manager, t));
    if (failure) return Fail(*failure);
    return {};
  }

  // The names of the "config:*" and "auth:*" events since the last call.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    auto all = h.events->Events();
    for (size_t i = seen; i < all.size(); ++i) {
      if (all[i].name.rfind("config:", 0) == 0 || all[i].name.rfind("auth:", 0) == 0) out.push_back(all[i].name);
    }
    seen = all.size();
    return out;
  }
  std::string LastPayload(std::string_view name) {
    std::string p;
    for (const auto& e : h.events->Events()) {
      if (e.name == name) p = e.payload;
    }
    return p;
  }
  ConfigSyncSnapshot Snap() { return Run(manager->Snapshot()); }
  size_t SubscribeRequests() { return svc.Requests("main", std::string(kSubscribePath)).size(); }

  ::tamrix::testing::ProviderService svc;
  std::shared_ptr<config::SettingsState> settings = std::make_shared<config::SettingsState>();
  std::shared_ptr<MemoryBackend> backend;
  std::shared_ptr<session_store::SessionStore> store;
  std::shared_ptr<SyncManager> manager;
  size_t seen = 0;
};

}  // namespace tamrix::subscription::testing
