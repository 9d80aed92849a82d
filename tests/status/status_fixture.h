// The status tests' fixture: the sync fixture (headless application, fake
// provider service, a signed-in session, a scripted engine) plus the
// availability handle on a manual clock.
#pragma once

#include "app/exit/exit_coordinator.h"
#include "app/logging/log.h"
#include "app/subscription/availability.h"
#include "tests/subscription/sync_fixture.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tamrix::subscription::testing {

inline bool WriteFileForTest(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

inline constexpr const char* kStatusRoute = "/api/v1/app/desktop/user/subscribe";

// The jitter's 8 bytes read as 2^63: no jitter. Nonces stay random.
class FixedRandom : public runtime::RandomSource {
 public:
  bool Fill(void* buf, size_t len) override {
    if (len != 8) return runtime::SystemRandom()->Fill(buf, len);
    uint64_t half = uint64_t{1} << 63;
    std::memcpy(buf, &half, 8);
    return true;
  }
};

class StatusFixture : public SyncFixture {
 public:
  void SetUp() override {
    SyncFixture::SetUp();
    log::SetFilter("debug");
    handle = std::make_shared<AvailabilityHandle>(store, clock, random);
    handle->client = http::BuildApiClient(h.app(), svc.main());
    h.app().state().Manage(handle);
    coord = h.app().state().Get<exit::ExitCoordinator>();
    if (!coord) {
      coord = std::make_shared<exit::ExitCoordinator>();
      h.app().state().Manage(coord);
    }
    RegisterAuthTeardown(h.app());
  }
  void TearDown() override {
    ShutdownMovingTheClock();
    SyncFixture::TearDown();
  }
  // The shutdown waits for a pending coalesced trigger, which sleeps on the
  // manual clock: move it on until the shutdown is through.
  void ShutdownMovingTheClock() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto body = [](AppHandle app, std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
      co_await ShutdownAvailability(app);
      done->store(true);
    };
    h.app().runtime().Spawn(body(h.handle(), done), "test_shutdown");
    for (int i = 0; i < 600 && !done->load(); ++i) {
      if (WaitUntil([&] { return done->load(); }, std::chrono::milliseconds(100))) break;
      clock->Advance(std::chrono::seconds(1));
    }
    ASSERT_TRUE(done->load()) << "the shutdown did not finish";
  }
  // The service's status answer from now on.
  void Answer(const std::string& data) { svc.Config("{\"user_subscribe\":" + data + "}"); }
  void ScriptStatus(const std::string& replies) { svc.Script(kStatusRoute, replies); }
  void Poll(WatchdogTrigger t = WatchdogTrigger::Manual) {
    Run(PollSubscriptionStatus(h.handle(), *handle->client, store, handle->state, t));
  }
  AvailabilitySnapshot Snap() { return Run(ReadAvailabilitySnapshot(*handle->state)); }
  // The names of the "sub:" and "auth:" events since the last call.
  std::vector<std::string> StatusEvents() {
    std::vector<std::string> out;
    auto all = h.events->Events();
    for (size_t i = status_seen; i < all.size(); ++i) {
      if (all[i].name.rfind("sub:", 0) == 0 || all[i].name.rfind("auth:", 0) == 0) out.push_back(all[i].name);
    }
    status_seen = all.size();
    return out;
  }
  size_t StatusRequests() { return svc.Requests("main", kStatusRoute).size(); }

  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<FixedRandom> random = std::make_shared<FixedRandom>();
  std::shared_ptr<AvailabilityHandle> handle;
  std::shared_ptr<exit::ExitCoordinator> coord;
  size_t status_seen = 0;
};

inline constexpr const char* kUsable =
    "{\"plan\":{\"id\":1,\"name\":\"Pro\",\"price_types\":[1]},\"is_available\":true,\"u\":1,\"d\":2,"
    "\"quota_bytes\":100}";
inline constexpr const char* kSuspended =
    "{\"plan\":{\"id\":1,\"name\":\"Pro\",\"price_types\":[1]},\"is_available\":true,\"is_suspend\":true,"
    "\"recovery_at\":1900000000}";
inline constexpr const char* kExpired =
    "{\"plan\":{\"id\":1,\"name\":\"Pro\",\"price_types\":[]},\"is_available\":false,\"is_expired\":true}";

}  // namespace tamrix::subscription::testing
