#include "app/proxies/main_group.h"

#include "app/config/settings.h"
#include "app/reload/reload.h"
#include "core/common/yaml/value.h"

namespace tamrix::proxies {

namespace yaml = ::veltrane::yaml;

namespace {

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u;
}

// The catch-all rule's target when it names a group.
std::optional<std::string> CatchAllTarget(const std::string& line) {
  auto comma = line.find(',');
  if (comma == std::string::npos) return std::nullopt;
  std::string type = Upper(config::TrimSpace(std::string_view(line).substr(0, comma)));
  if (type != "MATCH" && type != "FINAL") return std::nullopt;
  std::string_view rest = std::string_view(line).substr(comma + 1);
  std::string_view target = config::TrimSpace(rest.substr(0, rest.find(',')));
  if (target.empty()) return std::nullopt;
  std::string up = Upper(target);
  if (up == "DIRECT" || up == "REJECT" || up == "REJECT-DROP" || up == "PASS") return std::nullopt;
  return std::string(target);
}

const std::string* TextOf(const yaml::Value* v) { return v ? v->Untagged().IfString() : nullptr; }

}  // namespace

GroupNames MainGroupNamesOf(std::optional<std::string_view> text) {
  GroupNames names;
  if (!text) return names;
  auto doc = yaml::Parse(*text, {.mode = yaml::Mode::kRoundTrip});
  if (!doc.ok() || !doc->Untagged().IsMapping()) return names;
  const yaml::Value& root = doc->Untagged();
  if (const auto* rules = root.Find("rules"); rules && rules->Untagged().IsSequence()) {
    for (const auto& item : rules->Untagged().AsSequence()) {
      const std::string* line = TextOf(&item);
      if (!line) continue;
      if (auto target = CatchAllTarget(*line)) {
        names.main = std::move(*target);
        break;
      }
    }
  }
  const auto* groups = root.Find("proxy-groups");
  if (!groups || !groups->Untagged().IsSequence()) return names;
  const auto& list = groups->Untagged().AsSequence();
  const yaml::Value* main = nullptr;
  for (const auto& g : list) {
    const std::string* name = TextOf(g.Untagged().IsMapping() ? g.Find("name") : nullptr);
    if (name && *name == names.main) {
      main = &g.Untagged();
      break;
    }
  }
  if (!main) return names;
  const auto* members = main->Find("proxies");
  if (!members || !members->Untagged().IsSequence()) return names;
  for (const auto& m : members->Untagged().AsSequence()) {
    const std::string* member = TextOf(&m);
    if (!member) continue;
    for (const auto& g : list) {
      if (!g.Untagged().IsMapping()) continue;
      const std::string* name = TextOf(g.Find("name"));
      const std::string* type = TextOf(g.Find("type"));
      if (name && type && *name == *member &&
          (*type == "url-test" || *type == "fallback" || *type == "load-balance")) {
        names.automatic = *member;
        return names;
      }
    }
  }
  return names;
}

asio::awaitable<GroupNames> MainGroupNames(AppHandle app) {
  auto sync = app->state().Get<reload::SyncLink>();
  if (!sync) co_return GroupNames{};
  auto merged = co_await sync->CurrentMergedYaml();
  if (!merged) co_return GroupNames{};
  co_return MainGroupNamesOf(std::string_view(*merged));
}

}  // namespace tamrix::proxies
