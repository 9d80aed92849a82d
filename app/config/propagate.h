// Where a saved settings section travels on: a save of "general" brings the
// launch-at-login entry in line with it, a save of any other section queues
// a reload of the engine's configuration. Both services belong to other
// subsystems (engine supervision, system integration), which register their
// implementation as shared state under these interface types; until one is
// registered the request is only logged at debug level.
#pragma once

#include "app/shell/app.h"

#include <string>

namespace tamrix::config {

// What a reload request reports as changed.
struct ReloadChange {
  enum class Kind { Section, CustomRules, Subscription };
  Kind kind = Kind::Section;
  std::string section;  // Section only

  static ReloadChange Section(std::string name) { return ReloadChange{Kind::Section, std::move(name)}; }
  static ReloadChange CustomRules() { return ReloadChange{Kind::CustomRules, {}}; }
  static ReloadChange Subscription() { return ReloadChange{Kind::Subscription, {}}; }
  // Section("dns"), CustomRules, Subscription.
  std::string Debug() const;
  bool operator==(const ReloadChange&) const = default;
};

// Queues a reload and returns at once, without waiting for it; safe from
// any thread while no settings lock is held.
class ReloadQueue {
 public:
  virtual ~ReloadQueue() = default;
  virtual void QueueReloadRequest(const AppHandle& app, ReloadChange change) = 0;
};

// Brings the launch-at-login entry in line with settings.general; takes the
// settings lock itself, so callers must not hold it.
class AutostartReconciler {
 public:
  virtual ~AutostartReconciler() = default;
  virtual void ReconcileAutostart(const AppHandle& app) = 0;
};

// Through the registered services.
void QueueReloadRequest(const AppHandle& app, ReloadChange change);
void ReconcileAutostart(const AppHandle& app);

}  // namespace tamrix::config
