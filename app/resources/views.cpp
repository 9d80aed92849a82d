#include "app/resources/views.h"

#include "app/resources/rule_lines.h"

#include <fmt/format.h>

#include <stdexcept>

namespace tamrix::resources {
namespace {

using yaml::Kind;
using yaml::Value;

struct ViewError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool IsEmptyNode(const Value& v) { return v.IsTagged() && v.AsTagged().tag == yaml::kEmptyNodeTag; }
// Null, written or empty, counts as absent.
bool Absent(const Value& v) { return v.IsNull() || IsEmptyNode(v); }

// Looks through tags (the empty-node mark included).
const Value& Plain(const Value& v) { return v.Untagged(); }

std::string_view Shown(const Value& v) {
  if (IsEmptyNode(v)) return "unit value";
  switch (Plain(v).kind()) {
    case Kind::kNull: return "unit value";
    case Kind::kBool: return "boolean";
    case Kind::kInt:
    case Kind::kUint: return "integer";
    case Kind::kFloat: return "floating point";
    case Kind::kString: return "string";
    case Kind::kSequence: return "sequence";
    default: return "map";
  }
}

[[noreturn]] void WrongType(std::string_view where, const Value& v, std::string_view expected) {
  std::string at = where.empty() ? "" : std::string(where) + ": ";
  throw ViewError(fmt::format("{}invalid type: {}, expected {}", at, Shown(v), expected));
}

// A scalar as written (numbers and booleans as their text).
std::string ScalarText(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool: return v.AsBool() ? "true" : "false";
    case Kind::kInt: return std::to_string(v.AsInt());
    case Kind::kUint: return std::to_string(v.AsUint());
    case Kind::kFloat: return fmt::format("{}", v.AsFloat());
    case Kind::kString: return v.AsString();
    default: return {};
  }
}

std::optional<std::string> OptText(std::string_view where, const Value& v) {
  if (Absent(v)) return std::nullopt;
  const Value& p = Plain(v);
  if (p.IsSequence() || p.IsMapping()) WrongType(where, v, "a string");
  return ScalarText(p);
}

std::optional<uint64_t> OptU64(std::string_view where, const Value& v) {
  if (Absent(v)) return std::nullopt;
  const Value& p = Plain(v);
  if (p.kind() == Kind::kUint) return p.AsUint();
  if (p.kind() != Kind::kInt || p.AsInt() < 0) WrongType(where, v, "u64");
  return static_cast<uint64_t>(p.AsInt());
}

// The members of a struct's mapping; a known key given twice fails.
template <typename Fn>
void Members(const Value& m, std::initializer_list<std::string_view> known, std::string_view where, Fn&& fn) {
  std::vector<std::string_view> seen;
  for (const auto& [k, v] : m.AsMapping()) {
    const std::string* key = k.UntaggedText();
    if (!key) continue;
    bool is_known = false;
    for (auto kn : known) is_known |= (*key == kn);
    if (!is_known) continue;
    for (auto s : seen) {
      if (s == *key) throw ViewError(fmt::format("{}duplicate field `{}`", where.empty() ? "" : std::string(where) + ": ", *key));
    }
    seen.push_back(*key);
    fn(*key, v);
  }
}

// The struct's mapping, or nullptr for an empty node (every member absent).
const Value* StructMapping(const Value& v, std::string_view where, std::string_view name) {
  if (IsEmptyNode(v)) return nullptr;
  const Value& p = Plain(v);
  if (!p.IsMapping()) WrongType(where, v, fmt::format("struct {}", name));
  return &p;
}

YamlProvider Provider(const std::string& name, const Value& v) {
  YamlProvider p;
  std::string where = "rule-providers." + name;
  const Value* m = StructMapping(v, where, "YamlProvider");
  if (!m) return p;
  Members(*m, {"type", "behavior", "url", "path", "interval"}, where, [&](std::string_view key, const Value& val) {
    std::string at = where + "." + std::string(key);
    if (key == "type") p.type = OptText(at, val);
    if (key == "behavior") p.behavior = OptText(at, val);
    if (key == "url") p.url = OptText(at, val);
    if (key == "path") p.path = OptText(at, val);
    if (key == "interval") p.interval = OptU64(at, val);
  });
  return p;
}

std::optional<ProviderMap> Providers(const Value& v) {
  if (Absent(v)) return std::nullopt;
  const Value& p = Plain(v);
  if (!p.IsMapping()) WrongType("rule-providers", v, "a map");
  ProviderMap out;
  for (const auto& [k, val] : p.AsMapping()) {
    Value node = k.ToValue();
    const Value& key = Plain(node);
    if (key.IsNull() || key.IsSequence() || key.IsMapping()) WrongType("rule-providers", node, "a string");
    std::string name = ScalarText(key);
    out.insert_or_assign(name, Provider(name, val));
  }
  return out;
}

std::optional<std::vector<YamlProxyGroup>> Groups(const Value& v) {
  if (Absent(v)) return std::nullopt;
  const Value& p = Plain(v);
  if (!p.IsSequence()) WrongType("proxy-groups", v, "a sequence");
  std::vector<YamlProxyGroup> out;
  for (const auto& item : p.AsSequence()) {
    YamlProxyGroup g;
    if (Absent(item)) continue;  // an entry without content names nothing
    const Value* m = StructMapping(item, "proxy-groups", "YamlProxyGroup");
    Members(*m, {"name"}, "proxy-groups", [&](std::string_view, const Value& val) { g.name = OptText("proxy-groups.name", val); });
    out.push_back(std::move(g));
  }
  return out;
}

Value Document(std::string_view text) {
  yaml::ParseOptions o;
  o.mode = yaml::Mode::kRoundTrip;
  o.max_depth = 128;
  o.keep_repeated_keys = true;
  o.mark_empty_nodes = true;
  auto doc = yaml::Parse(text, o);
  if (!doc.ok()) throw ViewError(doc.error().Message());
  return std::move(doc).value();
}

template <typename T, typename Fn>
Expected<T, std::string> Decode(std::string_view text, std::string_view name, std::initializer_list<std::string_view> known,
                                Fn&& member) {
  try {
    Value doc = Document(text);
    T out;
    const Value* m = StructMapping(doc, "", name);
    if (m) Members(*m, known, "", [&](std::string_view key, const Value& v) { member(out, key, v); });
    return out;
  } catch (const ViewError& e) {
    return Fail(std::string(e.what()));
  }
}

}  // namespace

Expected<YamlRoot, std::string> ParseConfigYamlRoot(std::string_view text) {
  return Decode<YamlRoot>(text, "YamlRoot", {"rule-providers"},
                          [](YamlRoot& r, std::string_view, const Value& v) { r.rule_providers = Providers(v); });
}

Expected<CombinedRoot, std::string> ParseCombinedRoot(std::string_view text) {
  return Decode<CombinedRoot>(text, "CombinedRoot", {"rule-providers", "proxy-groups"},
                              [](CombinedRoot& r, std::string_view key, const Value& v) {
                                if (key == "rule-providers") r.rule_providers = Providers(v);
                                if (key == "proxy-groups") r.proxy_groups = Groups(v);
                              });
}

Expected<YamlRulesRoot, std::string> ParseRulesRoot(std::string_view text) {
  return Decode<YamlRulesRoot>(text, "YamlRulesRoot", {"rules"}, [](YamlRulesRoot& r, std::string_view, const Value& v) {
    if (Absent(v)) return;
    const Value& p = Plain(v);
    if (!p.IsSequence()) WrongType("rules", v, "a sequence");
    std::vector<std::string> lines;
    for (const auto& item : p.AsSequence()) {
      const Value& e = Plain(item);
      if (e.IsSequence() || e.IsMapping()) WrongType("rules", item, "a string");
      lines.push_back(ScalarText(e));
    }
    r.rules = std::move(lines);
  });
}

Expected<PayloadEnvelope, std::string> ParsePayloadEnvelope(std::string_view text) {
  return Decode<PayloadEnvelope>(text, "PayloadEnvelope", {"payload"},
                                 [](PayloadEnvelope& r, std::string_view, const Value& v) {
                                   if (!Absent(v)) r.payload = v;
                                 });
}

std::vector<std::string> RuleSetLines(std::string_view text) {
  auto env = ParsePayloadEnvelope(text);
  if (!env.ok()) return PlainRuleLines(text);
  std::vector<std::string> out;
  if (!env->payload || !env->payload->IsSequence()) return out;
  for (const auto& item : env->payload->AsSequence()) {
    if (const std::string* s = Plain(item).IfString()) out.push_back(*s);
  }
  return out;
}

std::optional<uint64_t> RuleSetCount(std::string_view text) {
  auto env = ParsePayloadEnvelope(text);
  if (!env.ok() || !env->payload) return std::nullopt;
  const Value& p = Plain(*env->payload);
  if (!p.IsSequence()) return std::nullopt;
  return p.AsSequence().size();
}

}  // namespace tamrix::resources
