#include "app/reload/proxy_groups.h"

#include "app/logging/log.h"
#include "core/common/yaml/value.h"

#include <fmt/format.h>

#include <stdexcept>

namespace tamrix::reload {
namespace {

namespace yaml = ::veltrane::yaml;

struct ViewError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string_view KindName(const yaml::Value& v) {
  switch (v.kind()) {
    case yaml::Kind::kNull: return "unit value";
    case yaml::Kind::kSequence: return "sequence";
    case yaml::Kind::kMapping: return "map";
    default: return "string";
  }
}

// A scalar name as it was written: numbers and booleans count as their text.
std::string ScalarText(const yaml::Value& v) {
  switch (v.kind()) {
    case yaml::Kind::kBool: return v.AsBool() ? "true" : "false";
    case yaml::Kind::kInt: return std::to_string(v.AsInt());
    case yaml::Kind::kUint: return std::to_string(v.AsUint());
    case yaml::Kind::kFloat: return fmt::format("{}", v.AsFloat());
    default: return v.AsString();
  }
}

std::vector<std::string> GroupNames(const yaml::Value& doc) {
  std::vector<std::string> names;
  const yaml::Value& root = doc.Untagged();
  if (root.IsNull()) return names;
  if (!root.IsMapping()) {
    throw ViewError(fmt::format("invalid type: {}, expected struct YamlProxyGroupsRoot", KindName(root)));
  }
  const yaml::Value* found = root.AsMapping().Find("proxy-groups");
  if (found == nullptr || found->Untagged().IsNull()) return names;
  const yaml::Value& groups = found->Untagged();
  if (!groups.IsSequence()) {
    throw ViewError(fmt::format("proxy-groups: invalid type: {}, expected a sequence", KindName(groups)));
  }
  for (const auto& item : groups.AsSequence()) {
    const yaml::Value& entry = item.Untagged();
    if (entry.IsNull()) continue;
    if (!entry.IsMapping()) {
      throw ViewError(fmt::format("proxy-groups: invalid type: {}, expected struct YamlProxyGroup", KindName(entry)));
    }
    const yaml::Value* n = entry.AsMapping().Find("name");
    if (n == nullptr || n->Untagged().IsNull()) continue;
    const yaml::Value& name = n->Untagged();
    if (name.IsSequence() || name.IsMapping()) {
      throw ViewError(fmt::format("proxy-groups: name: invalid type: {}, expected a string", KindName(name)));
    }
    std::string text = ScalarText(name);
    if (!text.empty()) names.push_back(std::move(text));
  }
  return names;
}

}  // namespace

std::vector<std::string> ReadProxyGroupsFromYaml(std::string_view text) {
  auto doc = yaml::Parse(text, {.mode = yaml::Mode::kRoundTrip});
  if (!doc.ok()) {
    log::Warn("resources", "yaml parse failed; treating as no proxy-groups", {{"error", doc.error().Message()}});
    return {};
  }
  try {
    return GroupNames(*doc);
  } catch (const ViewError& e) {
    log::Warn("resources", "yaml parse failed; treating as no proxy-groups", {{"error", e.what()}});
    return {};
  }
}

}  // namespace tamrix::reload
