// The shell's updater: checks the release manifest at the build's
// endpoint, downloads the artefact with progress and verifies its minisign
// signature against the build's key before it answers, and installs it
// beside the program. Updates found by a check are held by resource id
// until installed or closed.
#pragma once

#include "app/result/expected.h"
#include "app/runtime/asio.h"
#include "app/updater/manifest.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::updater {

struct Settings {
  std::string endpoint;  // the manifest's address
  std::string pubkey;    // Base64 of the minisign public-key file
  std::string current_version;
  UrlPolicy policy;
  std::string user_agent;
};

// From the plugin settings of the application context ({"endpoints": [...],
// "pubkey": "..."}). Only a test build run with the test bridge takes
// VELTRANE_UPDATER_ENDPOINT and VELTRANE_UPDATER_PUBKEY from its
// environment, and only there may they name plain http on loopback.
Settings SettingsFrom(const boost::json::object& plugins, std::string current_version, bool test_overrides);

// Progress of a download: {"event":"Started","data":{"contentLength":n|null}},
// {"event":"Progress","data":{"chunkLength":n}}, {"event":"Finished"}.
using Emit = std::function<void(std::string_view json)>;

class Updater {
 public:
  explicit Updater(Settings s) : settings_(std::move(s)) {}
  const Settings& settings() const { return settings_; }

  // The update as the page reads it ({rid, currentVersion, version, date,
  // body, rawJson}), or nullopt when the manifest offers nothing newer.
  asio::awaitable<Expected<std::optional<std::string>, std::string>> Check(asio::any_io_executor ex,
                                                                          std::chrono::milliseconds timeout);
  // Holds the artefact's bytes under rid once its signature verifies; any
  // failure, the signature's included, fails the download.
  asio::awaitable<Expected<void, std::string>> Download(asio::any_io_executor ex, uint32_t rid, Emit emit);
  // Unpacks the downloaded artefact into dir; the names it replaced.
  Expected<std::vector<std::string>, std::string> Install(uint32_t rid, const std::string& dir);
  // Frees what rid holds; false for an unknown id.
  bool Close(uint32_t rid);

 private:
  struct Held {
    Release release;
    std::shared_ptr<const std::string> bytes;  // set once verified
    bool downloading = false;
  };
  Settings settings_;
  std::mutex mu_;
  std::map<uint32_t, Held> held_;
  uint32_t next_rid_ = 1;
};

}  // namespace tamrix::updater
