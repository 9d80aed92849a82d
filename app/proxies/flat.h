// The web UI's flat view of the proxies: the main group's members split
// into plain proxies ("nodes") and manual sub-groups ("groups"), the
// automatic group, and what the main group uses now; and the selection,
// which asks the engine to let a group use a member. The choice lives in the
// engine only: nothing here keeps state between calls.
#pragma once

#include "app/errors/app_error.h"
#include "app/kernel_api/pipe.h"
#include "app/kernel_api/records.h"
#include "app/runtime/asio.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamrix::proxies {

struct GroupNames {
  std::string main = "PROXY";
  std::string automatic = "AUTO";
};

struct AutoGroupInfo {
  std::string group;
  std::optional<std::string> now;
  std::optional<int64_t> delay;
};

struct FlatNode {
  std::string name;
  std::string kind;
  std::optional<int64_t> delay;
  bool udp = false;
  std::vector<std::string> tags;
};

struct FlatGroup {
  std::string name;
  uint64_t count = 0;
  std::optional<AutoGroupInfo> automatic;
};

struct FlatView {
  std::string main;
  std::optional<AutoGroupInfo> automatic;
  std::vector<FlatNode> nodes;
  std::vector<FlatGroup> groups;
  std::optional<std::string> current;
  std::optional<std::string> active_auto;
};

FlatView BuildFlatView(const kernel_api::ProxiesResponse& table, const GroupNames& names);
std::string FlatViewJson(const FlatView& v);
AutoGroupInfo AutoGroupInfoOf(const kernel_api::ProxiesResponse& table, const kernel_api::ProxyEntry& entry);
FlatNode NodeFromMember(const kernel_api::ProxiesResponse& table, const std::string& member);

// {"kind":"auto","group"?} or {"kind":"node","name","section"?}.
struct SelectTarget {
  bool node = false;
  std::optional<std::string> group;  // Auto
  std::string name;                  // Node
  std::optional<std::string> section;
};
// The error is the reader's reason, for the dispatcher's argument text.
Expected<SelectTarget, std::string> DecodeSelectTarget(const boost::json::value& v);

struct SelectStep {
  std::string group, member;
  bool operator==(const SelectStep&) const = default;
};
std::vector<SelectStep> SelectionSteps(const SelectTarget& t, const GroupNames& names);

// PUT "/proxies/<group>" {"name":member} for each step in order; the first
// failure ends it ("PUT /proxies/<group> (select <member>)" as the label).
asio::awaitable<AppResult<void>> SendSelection(kernel_api::ControlPipe pipe, std::vector<SelectStep> steps);

// Whether "kelvan" holds "autoCloseConn": true (the boolean only).
bool AutoCloseConn(const std::optional<boost::json::value>& kelvan);

}  // namespace tamrix::proxies
