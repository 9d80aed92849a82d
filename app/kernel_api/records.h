// The engine's tables as the application reads them: live connections (GET
// "/connections"), proxies and groups (GET "/proxies") and delay results.
// Readers are strict: unknown keys are skipped, a repeated key fails (except
// names in the proxies map and the group-delay map, where the later wins),
// null is accepted only for "now" and "connections", only white space may
// follow. Writers put every field back, in the records' order.
#pragma once

#include "app/json/reader.h"
#include "app/result/expected.h"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamrix::kernel_api {

struct ConnectionMetadata {
  std::string network, type, source_ip, source_port, destination_ip, destination_port, host, process, process_path;
};

struct ConnectionEntry {
  std::string id;
  ConnectionMetadata metadata;
  uint64_t upload = 0;
  uint64_t download = 0;
  std::string start;
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
};

struct ConnectionsSnapshot {
  uint64_t download_total = 0;
  uint64_t upload_total = 0;
  std::vector<ConnectionEntry> connections;
  // Asked for with a closing number only: the engine's latest closing and
  // the connections that closed after the number asked with, final counts.
  std::optional<uint64_t> closed_seq;
  std::vector<ConnectionEntry> closed;
};

struct HistoryEntry {
  std::string time;
  int64_t delay = 0;
  int64_t mean_delay = 0;
};

struct ProxyEntry {
  std::string name;
  std::string type;
  std::optional<std::string> now;
  std::vector<std::string> all;
  std::vector<HistoryEntry> history;
  bool udp = false;
};

// Hashing seeded anew for every map, so nothing may rely on its order.
struct SeededHash {
  size_t seed = std::random_device{}();
  size_t operator()(const std::string& s) const noexcept { return std::hash<std::string>{}(s) ^ seed; }
};

using ProxyMap = std::unordered_map<std::string, ProxyEntry, SeededHash>;
using GroupDelayMap = std::unordered_map<std::string, int64_t, SeededHash>;

struct ProxiesResponse {
  ProxyMap proxies;
};

// The error is the reader's description with its position, the text that
// follows "decode /connections: " and the like.
Expected<ConnectionsSnapshot, json::Error> DecodeConnections(std::string_view body);
Expected<ProxiesResponse, json::Error> DecodeProxies(std::string_view body);
// {"delay": i64, ...}
Expected<int64_t, json::Error> DecodeProxyDelay(std::string_view body);
// {"name": i64, ...}
Expected<GroupDelayMap, json::Error> DecodeGroupDelays(std::string_view body);

std::string ConnectionsJson(const ConnectionsSnapshot& s);
std::string ProxiesJson(const ProxiesResponse& r);
std::string GroupDelaysJson(const GroupDelayMap& m);

}  // namespace tamrix::kernel_api
