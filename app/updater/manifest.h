// The release manifest: JSON with `version`, `notes`, `pub_date` and, per
// platform, the artefact's `url` and minisign `signature`.
#pragma once

#include "app/result/expected.h"

#include <optional>
#include <string>
#include <string_view>

namespace tamrix::updater {

inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Release {
  std::string version;  // without a leading "v"
  std::string notes;
  std::string pub_date;  // "" when absent
  std::string url;
  std::string signature;
  std::string raw_json;  // the manifest as read, compact
};

Expected<Release, std::string> ParseManifest(std::string_view json, std::string_view platform = kPlatform);

// Semantic versions (a leading "v" allowed): <0, 0 or >0 like strcmp;
// nullopt when either does not parse.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);
bool IsNewer(std::string_view candidate, std::string_view current);

// Manifest and artefact addresses are https; plain http only to a
// loopback host, and only when the test build allows it.
struct UrlPolicy {
  bool allow_loopback_http = false;
};
Expected<void, std::string> CheckUrl(std::string_view url, const UrlPolicy& policy);

}  // namespace tamrix::updater
