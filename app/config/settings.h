// The settings document as far as the shell commands read it. The document's
// file, sections and commands extend this record; it is shared behind one
// blocking lock for the whole application.
#pragma once

#include <mutex>
#include <string>

namespace tamrix::config {

struct GeneralConfig {
  std::string app_log_days = "30";
  bool autostart = true;
  bool silent = false;
  bool admin_autostart = false;
};

struct Settings {
  GeneralConfig general;
};

// The registered shared object: the document and its lock.
struct SettingsState {
  std::mutex mu;
  Settings doc;
};

}  // namespace tamrix::config
