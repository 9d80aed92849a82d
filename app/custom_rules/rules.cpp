#include "app/custom_rules/rules.h"

#include "app/config/codec.h"
#include "app/config/propagate.h"
#include "app/config/store.h"
#include "app/custom_rules/lines.h"
#include "app/json/utf8.h"
#include "app/json/writer.h"
#include "app/logging/log.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unordered_set>

namespace tamrix::custom_rules {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::custom_rules";

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// An optional single '+', then digits; the value up to max.
std::optional<uint64_t> Number(std::string_view s, uint64_t max) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

bool IPv4(std::string_view s) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view p = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool IPv6(std::string_view s) {
  std::string text(s);
  in6_addr a{};
  return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool Port(std::string_view s) {
  auto n = Number(s, 65535);
  return n && *n >= 1;
}

}  // namespace

bool ContainsSlash(std::string_view s) { return s.find('/') != std::string_view::npos; }

bool ContainsWhitespace(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (json::WhiteSpaceAt(s, i) != 0) return true;
  }
  return false;
}

bool IsValidCidr(std::string_view s, bool ipv6_only) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return false;
  auto prefix = Number(s.substr(slash + 1), 255);
  if (!prefix) return false;
  std::string_view addr = s.substr(0, slash);
  if (IPv6(addr)) return *prefix <= 128;
  if (ipv6_only) return false;
  return IPv4(addr) && *prefix <= 32;
}

bool IsNumberOrRange(std::string_view s, uint32_t max) {
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) return Number(s, max).has_value();
  auto a = Number(s.substr(0, dash), max);
  auto b = Number(s.substr(dash + 1), max);
  return a && b && *a <= *b;
}

bool IsPortList(std::string_view s) {
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    std::string_view part = s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
      if (!Port(part)) return false;
    } else {
      std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
      if (!Port(a) || !Port(b) || *Number(a, 65535) > *Number(b, 65535)) return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::string> ValidateRuleValue(std::string_view rule_type, std::string_view value) {
  std::string t = Upper(rule_type);
  auto is = [&t](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), t) != names.end();
  };
  if (is({"DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-WILDCARD", "GEOSITE", "GEOIP", "SRC-GEOIP"})) {
    if (ContainsSlash(value) || ContainsWhitespace(value)) {
      return "value cannot contain spaces or slashes \u2014 enter a bare domain/name, e.g. example.com";
    }
  } else if (is({"IP-CIDR", "IP-SUFFIX", "SRC-IP-CIDR", "SRC-IP-SUFFIX"})) {
    if (!IsValidCidr(value, false)) return "value must be an IP with a prefix length, e.g. 192.168.0.0/16";
  } else if (t == "IP-CIDR6") {
    if (!IsValidCidr(value, true)) return "value must be an IPv6 CIDR, e.g. fe80::/10";
  } else if (is({"IP-ASN", "SRC-IP-ASN"})) {
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return "value must be a numeric ASN, e.g. 13335";
    }
  } else if (is({"DST-PORT", "SRC-PORT", "IN-PORT"})) {
    if (!IsPortList(value)) return "value must be a port (1-65535) or range, e.g. 80 or 1024-65535";
  } else if (t == "UID") {
    if (!IsNumberOrRange(value, 4294967295u)) return "value must be a numeric UID or range, e.g. 1000 or 1000-2000";
  } else if (t == "DSCP") {
    if (!IsNumberOrRange(value, 63)) return "value must be 0-63 or a range within it";
  } else if (t == "NETWORK") {
    if (Upper(value) != "TCP" && Upper(value) != "UDP") return "value must be tcp or udp";
  } else if (is({"AND", "OR", "NOT", "SUB-RULE"})) {
    if (value.empty() || value.front() != '(' || value.back() != ')') {
      return "value must be a parenthesized expression, e.g. ((DOMAIN,a.com))";
    }
  }
  return std::nullopt;
}

std::error_code SystemRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::error_code(errno, std::system_category());
    done += static_cast<size_t>(n);
  }
  return {};
}

Expected<std::string, std::error_code> NewCustomRuleId(int64_t now_ms, const RandomSource& random) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string b36;
  if (now_ms <= 0) b36 = "0";
  for (auto v = static_cast<uint64_t>(now_ms > 0 ? now_ms : 0); v > 0; v /= 36) b36.insert(b36.begin(), kDigits[v % 36]);
  uint8_t bytes[4];
  if (auto err = random(bytes); err) return Fail(err);
  return fmt::format("cr_{}_{:02x}{:02x}{:02x}{:02x}", b36, bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::string AppliedRules::ToJson() const {
  json::Writer w;
  w.BeginObject().Key("customRules");
  config::WriteCustomRulesConfig(w, custom_rules);
  config::SerializeSubscriptionRulesConfig(w, subscription_rules);
  w.EndObject();
  return w.Take();
}

namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The engine reads the value of these types up to the line's last field, so
// it may hold commas; every other type's value is one field, and a comma in
// it would start the target.
bool ValueMayHoldCommas(std::string_view rule_type) {
  static constexpr std::string_view kTypes[] = {"AND",          "OR",
                                               "NOT",          "SUB-RULE",
                                               "DOMAIN-REGEX", "PROCESS-NAME-REGEX",
                                               "PROCESS-PATH-REGEX"};
  std::string t = Upper(rule_type);
  return std::find(std::begin(kTypes), std::end(kTypes), t) != std::end(kTypes);
}

// The engine trims blanks around every comma-separated field, so a value
// whose pieces begin or end with one would be read as another value.
bool BlankAroundAComma(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != ',') continue;
    if ((i > 0 && blank(value[i - 1])) || (i + 1 < value.size() && blank(value[i + 1]))) return true;
  }
  return false;
}

// The rule cleaned up in place, then its first failed check.
std::optional<std::string> CleanAndCheck(config::CustomRule& r) {
  r.rule_type = std::string(config::TrimSpace(r.rule_type));
  r.value = std::string(config::TrimSpace(r.value));
  r.target = std::string(config::TrimSpace(r.target));
  std::vector<std::string> flags;
  for (const auto& f : r.flags) {
    std::string t(config::TrimSpace(f));
    if (!t.empty() && std::find(flags.begin(), flags.end(), t) == flags.end()) flags.push_back(std::move(t));
  }
  r.flags = std::move(flags);
  bool match = IsMatchType(r.rule_type);
  if (match) r.value.clear();
  if (r.rule_type.empty()) return "rule type is required";
  if (r.target.empty()) return "rule target is required";
  if (r.value.empty() && !match) return "rule value is required";
  if (HasLineBreak(r.rule_type)) return "rule type cannot contain newline characters";
  if (HasLineBreak(r.value)) return "rule value cannot contain newline characters";
  if (HasLineBreak(r.target)) return "rule target cannot contain newline characters";
  if (r.rule_type.find(',') != std::string::npos) return "rule type cannot contain commas";
  if (r.target.find(',') != std::string::npos) return "rule target cannot contain commas";
  if (!match && r.value.find(',') != std::string::npos) {
    if (!ValueMayHoldCommas(r.rule_type)) return "rule value cannot contain commas";
    if (BlankAroundAComma(r.value)) return "rule value cannot have spaces around its commas";
  }
  for (const auto& f : r.flags) {
    if (HasLineBreak(f)) return "rule flag cannot contain newline characters";
    if (f.find(',') != std::string::npos) return "rule flag cannot contain commas";
  }
  if (auto msg = ValidateRuleValue(r.rule_type, r.value)) return Upper(r.rule_type) + ": " + *msg;
  return std::nullopt;
}

}  // namespace

AppResult<AppliedRules> RulesApply(const AppHandle& app, config::SettingsState& settings, config::CustomRulesConfig custom,
                                   config::SubscriptionRulesConfig subscription, const RandomSource& random) {
  for (auto& r : custom.rules) {
    if (auto failed = CleanAndCheck(r)) return Fail(AppError::Internal(*failed));
  }
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  for (auto& r : custom.rules) {
    if (!config::TrimSpace(r.id).empty()) continue;
    auto id = NewCustomRuleId(now, random);
    if (!id) return Fail(AppError::Internal("rule id rng: " + id.error().message()));
    r.id = std::move(*id);
  }
  std::vector<std::string> lines;
  std::unordered_set<std::string> seen;
  for (const auto& l : subscription.disabled_lines) {
    std::string n = NormalizeRuleLine(l);
    if (!n.empty() && seen.insert(n).second) lines.push_back(std::move(n));
  }
  subscription.disabled_lines = std::move(lines);

  auto path = config::SettingsPath(*app);
  if (!path) return Fail(std::move(path).error());
  AppliedRules out;
  {
    std::lock_guard lk(settings.mu);
    config::Settings copy = settings.doc;
    copy.custom_rules = std::move(custom);
    copy.subscription_rules = std::move(subscription);
    if (auto w = config::WriteSettings(*path, copy); !w) {
      log::Error(kTarget, "rules_apply: save failed", {{"error", w.error().Display()}});
      return Fail(std::move(w).error());
    }
    settings.doc = std::move(copy);
    out.custom_rules = settings.doc.custom_rules;
    out.subscription_rules = settings.doc.subscription_rules;
  }
  config::QueueReloadRequest(app, config::ReloadChange::CustomRules());
  return out;
}

std::string CustomRulesLoad(config::SettingsState& settings) {
  config::CustomRulesConfig copy;
  {
    std::lock_guard lk(settings.mu);
    copy = settings.doc.custom_rules;
  }
  return config::SerializeCustomRulesConfig(copy);
}

}  // namespace tamrix::custom_rules
