// What the engine's work directory holds and what the composed engine
// configuration asks for: the three geodata files, each rule provider's
// local file, the proxy-group names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::resources {

struct GeoFile {
  std::string_view local_name;
  std::string_view remote_name;
  std::string_view desc;
};

// The one geodata table, in this order everywhere.
inline constexpr std::array<GeoFile, 3> GEO_FILES{{
    {"geoip.orbisdb", "geoip.orbisdb", "GeoIP — IP 归属地数据库（OrbisDB 格式）"},
    {"ASN.mmdb", "GeoLite2-ASN.mmdb", "ASN — IP 自治系统号（MaxMind 格式）"},
    {"geosite.dat", "geosite.dat", "GeoSite — 域名分类（V2Ray .dat 格式，无 mmdb 替代）"},
}};

struct GeoFileEntry {
  std::string name;
  std::string desc;
  bool exists = false;
  std::optional<uint64_t> size_bytes;
  std::optional<int64_t> modified_ms;
};

struct ProviderFileEntry {
  std::string name;
  bool is_file = false;  // type exactly "file"
  std::optional<std::string> behavior, url, path;
  std::optional<uint64_t> interval_secs;
  std::optional<uint64_t> size_bytes;
  std::optional<int64_t> modified_ms;
  std::optional<uint64_t> rules_count;
};

struct ResourceInventory {
  std::vector<GeoFileEntry> geo;
  std::vector<ProviderFileEntry> providers;
  std::vector<std::string> proxy_groups;
};

struct ProviderFailure {
  std::string name;
  std::string message;
};

struct ProviderUpdateReport {
  ResourceInventory inventory;
  std::vector<ProviderFailure> failures;
};

struct YamlProvider;

// The provider's entry with what is known of its local file; a file outside
// the work directory is not looked at (null size, time and count).
ProviderFileEntry InspectProviderFile(const std::string& name, const YamlProvider& p, const std::string& work_dir);

struct InventoryBlocks {
  std::vector<ProviderFileEntry> providers;
  std::vector<std::string> proxy_groups;
};
// From the composed configuration; an undecodable one logs a warning and
// gives two empty lists.
InventoryBlocks BuildInventory(const std::optional<std::string>& text, const std::string& work_dir);

// The three entries of GEO_FILES as found in work_dir.
std::vector<GeoFileEntry> GeoEntries(const std::string& work_dir);

std::string InventoryJson(const ResourceInventory& inv);
std::string ReportJson(const ProviderUpdateReport& r);

}  // namespace tamrix::resources
