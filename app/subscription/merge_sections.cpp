#include "app/subscription/merge_sections.h"

#include "app/config/settings.h"
#include "app/custom_rules/lines.h"
#include "app/json/utf8.h"
#include "app/logging/log.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <charconv>
#include <cstdlib>
#include <unordered_set>

namespace tamrix::subscription {
namespace {

namespace bj = boost::json;
using yaml::Kind;
using yaml::Mapping;
using yaml::Sequence;
using yaml::Value;

constexpr std::string_view kTarget = "veltrane_lib::subscription::merge_sections";

std::string Trimmed(std::string_view s) { return std::string(config::TrimSpace(s)); }

std::optional<int64_t> ParseI64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') ++b;  // a leading '+' is a sign, as a decimal reader takes it
  if (b == e) return std::nullopt;
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
  return v;
}

const bj::value* Member(const bj::object& s, std::string_view key) {
  auto it = s.find(key);
  return it == s.end() ? nullptr : &it->value();
}

Sequence TrimmedTexts(const bj::array& a) {
  Sequence out;
  for (const auto& e : a) {
    if (!e.is_string()) continue;
    std::string t = Trimmed(e.get_string());
    if (!t.empty()) out.emplace_back(std::move(t));
  }
  return out;
}

// An integer from 1 to 2^63-1, looking through tags.
bool PositiveInt(const Value* v) {
  if (v == nullptr) return false;
  const Value& u = v->Untagged();
  return u.kind() == Kind::kInt && u.AsInt() >= 1;
}

bool MergePorts(Mapping& root) {
  bool changed = false;
  if (!PositiveInt(root.Find("mixed-port"))) {
    if (PositiveInt(root.Find("port"))) {
      root.Set("mixed-port", root.Find("port")->Untagged());
      changed = true;
    } else if (PositiveInt(root.Find("socks-port"))) {
      root.Set("mixed-port", root.Find("socks-port")->Untagged());
      changed = true;
    }
  }
  for (std::string_view key : {"port", "socks-port"}) {
    if (PositiveInt(root.Find(key))) {
      root.Set(std::string(key), Value(0));
      changed = true;
    }
  }
  return changed;
}

const std::string* UntaggedText(const Value& v) { return v.Untagged().IfString(); }

bool EnsureLoopbackAllowed(Mapping& root) {
  Value* v = root.Find("lan-allowed-ips");
  if (v == nullptr || !v->IsSequence()) return false;
  Sequence& list = v->AsSequence();
  if (list.empty()) {
    root.Remove("lan-allowed-ips");
    return true;
  }
  bool any = false, v6 = false, v4 = false;
  for (const Value& e : list) {
    const std::string* t = UntaggedText(e);
    if (t == nullptr) continue;
    if (*t == "0.0.0.0/0" || *t == "::/0") any = true;
    if (*t == "::1" || *t == "::1/128") v6 = true;
    if (t->rfind("127.", 0) == 0) v4 = true;
  }
  if (any) return false;
  if (!v6) list.insert(list.begin(), Value("::1/128"));
  if (!v4) list.insert(list.begin(), Value("127.0.0.1/32"));
  return !v6 || !v4;
}

bool StripLoopbackDisallowed(Mapping& root) {
  Value* v = root.Find("lan-disallowed-ips");
  if (v == nullptr || !v->IsSequence()) return false;
  Sequence& list = v->AsSequence();
  size_t before = list.size();
  std::erase_if(list, [](const Value& e) {
    const std::string* t = UntaggedText(e);
    return t != nullptr && (t->rfind("127.", 0) == 0 || *t == "::1" || *t == "::1/128");
  });
  return list.size() != before;
}

bool KeepSubscriptionRule(const Value& entry, bool master, const std::unordered_set<std::string>& disabled) {
  const std::string* t = UntaggedText(entry);
  if (t == nullptr) return true;
  std::string_view line = config::TrimSpace(*t);
  std::string first(config::TrimSpace(line.substr(0, line.find(','))));
  if (custom_rules::IsMatchType(first)) return true;
  if (!master) return false;
  return !disabled.contains(custom_rules::NormalizeRuleLine(*t));
}

// Step 7; false when the rules must be a list and are not.
bool MergeRules(Mapping& root, const MergeInputs& in, const std::optional<std::string>& host) {
  bool adds = !in.custom_rule_lines.empty() || host.has_value();
  if (!adds && in.disabled_lines.empty() && in.master_enabled) return true;
  if (root.Find("rules") == nullptr && adds) root.Set("rules", Value(Sequence{}));
  Value* rules = root.Find("rules");
  if (rules == nullptr || !rules->Untagged().IsSequence()) return !adds;
  Sequence& list = rules->Untagged().AsSequence();
  if (!in.master_enabled || !in.disabled_lines.empty()) {
    std::unordered_set<std::string> disabled(in.disabled_lines.begin(), in.disabled_lines.end());
    std::erase_if(list, [&](const Value& e) { return !KeepSubscriptionRule(e, in.master_enabled, disabled); });
  }
  Sequence front;
  if (host) front.emplace_back(DirectRuleForHost(*host));
  for (const auto& l : in.custom_rule_lines) front.emplace_back(l);
  list.insert(list.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
  return true;
}

void DebugSkip(std::string_view what) { log::Debug(kTarget, what); }

void MergeTun(Mapping& root, const bj::value& section) {
  if (!section.is_object()) return DebugSkip("tun section is not a JSON object; skipping");
  const bj::object& s = section.get_object();
  Mapping& tun = yaml::GetOrInitMapping(root, "tun");
  tun.Set("enable", Value(false));
  CopyTextField(s, "stack", tun, "stack");
  CopyTextField(s, "device", tun, "device");
  CopyIntField(s, "mtu", tun, "mtu", 0, 65535);
  CopyBoolField(s, "strictRoute", tun, "strict-route");
  CopyBoolField(s, "autoRoute", tun, "auto-route");
  CopyBoolField(s, "autoDetect", tun, "auto-detect-interface");
  CopyBoolField(s, "autoRedirect", tun, "auto-redirect");
  if (const bj::value* h = Member(s, "dnsHijack"); h != nullptr && h->is_string()) {
    Sequence items;
    for (auto& p : SplitCommaList(h->get_string())) items.emplace_back(std::move(p));
    if (!items.empty()) tun.Set("dns-hijack", Value(std::move(items)));
  }
  CopyTextListField(s, "routeExcludeAddr", tun, "route-exclude-address");
  CopyTextListField(s, "routeExcludeAddrSet", tun, "route-exclude-address-set");
  CopyTextListField(s, "excludeInterface", tun, "exclude-interface");
  CopyIntListField(s, "excludeUid", tun, "exclude-uid");
  CopyTextListField(s, "excludeUidRange", tun, "exclude-uid-range");
}

void SnifferPorts(const bj::object& s, std::string_view key, Mapping& sniffer, std::string_view proto) {
  const bj::value* v = Member(s, key);
  if (v == nullptr || !v->is_string()) return;
  Sequence ports;
  for (auto& item : SplitCommaList(v->get_string())) {
    if (auto n = ParseI64(item)) {
      ports.emplace_back(*n);
    } else {
      ports.emplace_back(std::move(item));
    }
  }
  if (ports.empty()) return;
  Mapping& sniff = yaml::GetOrInitMapping(sniffer, "sniff");
  yaml::GetOrInitMapping(sniff, proto).Set("ports", Value(std::move(ports)));
}

void MergeSniffer(Mapping& root, const bj::value& section) {
  if (!section.is_object()) return DebugSkip("sniffer section is not a JSON object; skipping");
  const bj::object& s = section.get_object();
  Mapping& sniffer = yaml::GetOrInitMapping(root, "sniffer");
  CopyBoolField(s, "enable", sniffer, "enable");
  CopyBoolField(s, "parsePureIP", sniffer, "parse-pure-ip");
  CopyBoolField(s, "forceMap", sniffer, "force-dns-mapping");
  CopyBoolField(s, "override", sniffer, "override-destination");
  SnifferPorts(s, "httpPorts", sniffer, "HTTP");
  SnifferPorts(s, "tlsPorts", sniffer, "TLS");
  SnifferPorts(s, "quicPorts", sniffer, "QUIC");
  CopyTextListField(s, "skipDomain", sniffer, "skip-domain");
  CopyTextListField(s, "forceDomain", sniffer, "force-domain");
}

void ApplyDelayUrl(Mapping& root, const bj::object& s) {
  const bj::value* v = Member(s, "delayUrl");
  if (v == nullptr || !v->is_string()) return;
  std::string url = Trimmed(v->get_string());
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return;
  if (Value* groups = root.Find("proxy-groups"); groups != nullptr && groups->IsSequence()) {
    for (Value& g : groups->AsSequence()) {
      Value& m = g.Untagged();
      if (m.IsMapping() && m.AsMapping().Contains("url")) m.AsMapping().Set("url", Value(url));
    }
  }
  if (Value* providers = root.Find("proxy-providers"); providers != nullptr && providers->IsMapping()) {
    Mapping& all = providers->AsMapping();
    for (size_t i = 0; i < all.size(); ++i) {
      Value& m = all.ValueAt(i).Untagged();
      if (!m.IsMapping()) continue;
      Value* hc = m.AsMapping().Find("health-check");
      if (hc == nullptr || !hc->Untagged().IsMapping()) continue;
      Mapping& check = hc->Untagged().AsMapping();
      if (check.Contains("url")) check.Set("url", Value(url));
    }
  }
}

void MergeEngine(Mapping& root, const bj::value& section) {
  if (!section.is_object()) return DebugSkip("kelvan section is not a JSON object; skipping");
  const bj::object& s = section.get_object();
  CopyBoolField(s, "allowLan", root, "allow-lan");
  CopyBoolField(s, "ipv6", root, "ipv6");
  CopyTextField(s, "mode", root, "mode");
  CopyIntField(s, "mixedPort", root, "mixed-port", 1, 65535);
  CopyBoolField(s, "tcpConcurrent", root, "tcp-concurrent");
  CopyBoolField(s, "oneRttTest", root, "unified-delay");
  CopyTextListField(s, "lanAllowed", root, "lan-allowed-ips");
  CopyTextListField(s, "lanDisallowed", root, "lan-disallowed-ips");
  CopyTextListField(s, "skipAuthPrefixes", root, "skip-auth-prefixes");
  EnsureLoopbackAllowed(root);
  StripLoopbackDisallowed(root);
  if (const bj::value* creds = Member(s, "authCreds"); creds != nullptr && creds->is_array()) {
    Sequence list;
    for (const auto& e : creds->get_array()) {
      if (!e.is_object()) continue;
      const bj::value* user = Member(e.get_object(), "user");
      if (user == nullptr || !user->is_string()) continue;
      std::string u = Trimmed(user->get_string());
      if (u.empty()) continue;
      const bj::value* pass = Member(e.get_object(), "pass");
      std::string p = pass != nullptr && pass->is_string() ? Trimmed(pass->get_string()) : std::string();
      list.emplace_back(u + ":" + p);
    }
    root.Set("authentication", Value(std::move(list)));
  }
  if (s.contains("storeSelected") || s.contains("storeFakeIp")) {
    Mapping& profile = yaml::GetOrInitMapping(root, "profile");
    CopyBoolField(s, "storeSelected", profile, "store-selected");
    CopyBoolField(s, "storeFakeIp", profile, "store-fake-ip");
  }
  CopyTextField(s, "logLevel", root, "log-level");
  ApplyDelayUrl(root, s);
}

const bj::value& DnsDefaultSection() {
  static const bj::value section = [] {
    bj::object o;
    o["enable"] = true;
    o["ipv6"] = false;
    o["enhanced"] = "fakeip";
    o["fakeIpRange"] = "198.18.0.1/16";
    o["fakeIpFilter"] = bj::array{"*", "+.lan", "+.local", "time.*.com", "ntp.*.com", "+.market.xiaomi.com"};
    o["fakeIpFilterMode"] = "blacklist";
    o["useHosts"] = false;
    o["useSystemHosts"] = false;
    o["respectRules"] = false;
    o["defaultNs"] = bj::array{"tls://9.9.9.9"};
    o["proxyNs"] = bj::array{"https://dns.quad9.net/dns-query", "https://cloudflare-dns.com/dns-query"};
    o["nameserver"] = bj::array{"https://dns.quad9.net/dns-query", "https://cloudflare-dns.com/dns-query"};
    o["directNameserver"] = bj::array{};
    o["fallback"] = bj::array{};
    o["fallbackGeoip"] = true;
    o["fallbackGeoipCode"] = "CN";
    o["fallbackIpcidr"] = bj::array{"240.0.0.0/4", "0.0.0.0/32"};
    o["fallbackDomain"] = bj::array{"+.google.com", "+.facebook.com", "+.youtube.com"};
    o["hosts"] = bj::array{};
    return bj::value(std::move(o));
  }();
  return section;
}

std::optional<Value> CopyOf(const Mapping& root, std::string_view key) {
  const Value* v = root.Find(key);
  return v == nullptr ? std::nullopt : std::optional<Value>(*v);
}

}  // namespace

std::string MergeError::Display() const {
  switch (kind) {
    case Kind::Parse: return "yaml parse: " + detail;
    case Kind::NotMapping: return "yaml top-level is not a mapping";
    case Kind::RulesNotSequence: return "yaml `rules` field is not a sequence";
    case Kind::Encode: return "yaml encode: " + detail;
  }
  return detail;
}

void CopyBoolField(const bj::object& s, std::string_view key, Mapping& m, std::string_view engine_key) {
  const bj::value* v = Member(s, key);
  if (v != nullptr && v->is_bool()) m.Set(std::string(engine_key), Value(v->get_bool()));
}

void CopyTextField(const bj::object& s, std::string_view key, Mapping& m, std::string_view engine_key) {
  const bj::value* v = Member(s, key);
  if (v == nullptr || !v->is_string()) return;
  std::string t = Trimmed(v->get_string());
  if (!t.empty()) m.Set(std::string(engine_key), Value(std::move(t)));
}

void CopyIntField(const bj::object& s, std::string_view key, Mapping& m, std::string_view engine_key, int64_t min,
                  int64_t max) {
  const bj::value* v = Member(s, key);
  if (v == nullptr || !v->is_string()) return;
  std::string t = Trimmed(v->get_string());
  if (t.empty()) return;
  auto n = ParseI64(t);
  if (!n) {
    log::Debug(kTarget, "unparseable number; skipping", {{"key", std::string(key)}, {"value", t}});
    return;
  }
  if (*n < min || *n > max) {
    log::Debug(kTarget, "out-of-range number; skipping", {{"key", std::string(key)}, {"value", std::to_string(*n)}});
    return;
  }
  m.Set(std::string(engine_key), Value(*n));
}

void CopyTextListField(const bj::object& s, std::string_view key, Mapping& m, std::string_view engine_key) {
  const bj::value* v = Member(s, key);
  if (v != nullptr && v->is_array()) m.Set(std::string(engine_key), Value(TrimmedTexts(v->get_array())));
}

void CopyNonemptyTextListField(const bj::object& s, std::string_view key, Mapping& m, std::string_view engine_key) {
  const bj::value* v = Member(s, key);
  if (v == nullptr || !v->is_array()) return;
  Sequence items = TrimmedTexts(v->get_array());
  if (!items.empty()) m.Set(std::string(engine_key), Value(std::move(items)));
}

void CopyIntListField(const bj::object& s, std::string_view key, Mapping& m, std::string_view engine_key) {
  const bj::value* v = Member(s, key);
  if (v == nullptr || !v->is_array()) return;
  Sequence items;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) continue;
    std::string t = Trimmed(e.get_string());
    if (auto n = ParseI64(t)) {
      items.emplace_back(*n);
    } else {
      log::Debug(kTarget, "non-integer entry; dropped", {{"key", std::string(key)}, {"value", t}});
    }
  }
  m.Set(std::string(engine_key), Value(std::move(items)));
}

std::vector<std::string> SplitCommaList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string piece = Trimmed(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

std::vector<std::string> SplitHostValues(std::string_view s) {
  std::vector<std::string> out;
  for (auto& part : SplitCommaList(s)) {
    size_t start = 0;
    for (;;) {
      size_t blank = part.find(' ', start);
      std::string piece = Trimmed(std::string_view(part).substr(start, blank == std::string::npos ? std::string::npos : blank - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      if (blank == std::string::npos) break;
      start = blank + 1;
    }
  }
  return out;
}

std::string DirectRuleForHost(std::string_view host) {
  bool v4 = true;
  int parts = 0;
  size_t start = 0;
  while (v4) {
    size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    int value = 0;
    v4 = !part.empty() && part.size() <= 3;
    for (char c : part) {
      if (c < '0' || c > '9') v4 = false;
      value = value * 10 + (c - '0');
    }
    v4 = v4 && value <= 255;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (v4 && parts == 4) return "IP-CIDR," + std::string(host) + "/32,DIRECT,no-resolve";
  if (host.find(':') != std::string_view::npos) return "IP-CIDR6," + std::string(host) + "/128,DIRECT,no-resolve";
  return "DOMAIN," + std::string(host) + ",DIRECT";
}

bool HostFitsRuleLine(std::string_view host) {
  if (host.empty() || host.find(',') != std::string_view::npos) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (json::WhiteSpaceAt(host, i) != 0) return false;
    // C1 controls, U+0080 to U+009F, are two bytes: C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < host.size() && static_cast<unsigned char>(host[i + 1]) <= 0x9F) return false;
  }
  return true;
}

std::optional<DevCoexistOverrides> DevCoexistEnabled() {
  const char* v = std::getenv("VELTRANE_DEV_COEXIST");
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  std::string lower = s;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s == "1" || lower == "true") return DevCoexistOverrides{};
  return std::nullopt;
}

bool MergeDnsSection(Mapping& root, const std::optional<bj::value>& given) {
  auto dns_before = CopyOf(root, "dns");
  auto hosts_before = CopyOf(root, "hosts");
  const bj::value& section = given ? *given : DnsDefaultSection();
  if (!section.is_object()) {
    DebugSkip("dns section is not a JSON object; skipping");
  } else {
    const bj::object& s = section.get_object();
    Mapping& dns = yaml::GetOrInitMapping(root, "dns");
    CopyBoolField(s, "enable", dns, "enable");
    if (const bj::value* e = Member(s, "enhanced"); e != nullptr && e->is_string()) {
      std::string t = Trimmed(e->get_string());
      if (t == "fakeip") {
        dns.Set("enhanced-mode", Value("fake-ip"));
      } else if (t == "redirhost") {
        dns.Set("enhanced-mode", Value("redir-host"));
      } else if (t == "normal") {
        dns.Set("enhanced-mode", Value("normal"));
      } else if (!t.empty()) {
        log::Debug(kTarget, "unknown dns.enhanced value; skipping", {{"value", t}});
      }
    }
    CopyTextField(s, "fakeIpRange", dns, "fake-ip-range");
    CopyNonemptyTextListField(s, "defaultNs", dns, "default-nameserver");
    CopyNonemptyTextListField(s, "proxyNs", dns, "proxy-server-nameserver");
    CopyNonemptyTextListField(s, "nameserver", dns, "nameserver");
    CopyBoolField(s, "useSystemHosts", dns, "use-system-hosts");
    CopyBoolField(s, "respectRules", dns, "respect-rules");
    CopyBoolField(s, "ipv6", dns, "ipv6");
    CopyTextListField(s, "fakeIpFilter", dns, "fake-ip-filter");
    CopyTextField(s, "fakeIpFilterMode", dns, "fake-ip-filter-mode");
    CopyBoolField(s, "useHosts", dns, "use-hosts");
    CopyNonemptyTextListField(s, "directNameserver", dns, "direct-nameserver");
    CopyNonemptyTextListField(s, "fallback", dns, "fallback");
    if (s.contains("fallbackGeoip") || s.contains("fallbackGeoipCode") || s.contains("fallbackIpcidr") ||
        s.contains("fallbackDomain")) {
      Mapping& ff = yaml::GetOrInitMapping(dns, "fallback-filter");
      CopyBoolField(s, "fallbackGeoip", ff, "geoip");
      CopyTextField(s, "fallbackGeoipCode", ff, "geoip-code");
      CopyTextListField(s, "fallbackIpcidr", ff, "ipcidr");
      CopyTextListField(s, "fallbackDomain", ff, "domain");
    }
    if (const bj::value* h = Member(s, "hosts"); h != nullptr && h->is_array() && !h->get_array().empty()) {
      Mapping hosts;
      for (const auto& e : h->get_array()) {
        if (!e.is_object()) continue;
        const bj::value* d = Member(e.get_object(), "domain");
        if (d == nullptr || !d->is_string()) continue;
        std::string domain = Trimmed(d->get_string());
        if (domain.empty()) continue;
        const bj::value* val = Member(e.get_object(), "value");
        auto pieces = SplitHostValues(val != nullptr && val->is_string() ? std::string_view(val->get_string()) : "");
        if (pieces.empty()) continue;
        if (pieces.size() == 1) {
          hosts.Set(domain, Value(std::move(pieces[0])));
        } else {
          Sequence l;
          for (auto& p : pieces) l.emplace_back(std::move(p));
          hosts.Set(domain, Value(std::move(l)));
        }
      }
      if (!hosts.empty()) root.Set("hosts", Value(std::move(hosts)));
    }
  }
  return CopyOf(root, "dns") != dns_before || CopyOf(root, "hosts") != hosts_before;
}

Expected<void, std::string> CheckSubscriptionConfig(std::string_view text) {
  constexpr std::string_view kRefused =
      "the subscription answer is not a configuration with proxies, proxy providers or proxy groups; the current "
      "configuration is kept. It is ";
  auto refuse = [&](const std::string& what) { return Fail(std::string(kRefused) + what); };
  std::string_view body = text;
  while (!body.empty() && (body.front() == ' ' || body.front() == '\n' || body.front() == '\r' || body.front() == '\t')) {
    body.remove_prefix(1);
  }
  if (body.empty()) return refuse("empty");
  auto parsed = yaml::Parse(text, {.mode = yaml::Mode::kRoundTrip});
  if (!parsed) return refuse(fmt::format("{} bytes that are not YAML", text.size()));
  const Value& doc = parsed->Untagged();
  if (!doc.IsMapping()) {
    if (doc.IsSequence()) return refuse(fmt::format("a list of {} items", doc.AsSequence().size()));
    if (body.front() == '<') return refuse(fmt::format("a page of markup ({} bytes)", text.size()));
    return refuse(fmt::format("a single value of {} bytes", text.size()));
  }
  const Mapping& root = doc.AsMapping();
  auto filled = [&root](std::string_view key, bool list) {
    const Value* v = root.Find(key);
    if (v == nullptr) return false;
    const Value& u = v->Untagged();
    return list ? u.IsSequence() && !u.AsSequence().empty() : u.IsMapping() && !u.AsMapping().empty();
  };
  if (filled("proxies", true) || filled("proxy-providers", false) || filled("proxy-groups", true)) return {};
  std::string keys;
  size_t shown = 0;
  for (const auto& [k, v] : root) {
    const std::string* name = k.UntaggedText();
    if (name == nullptr) continue;
    if (shown == 8) {
      keys += ", ...";
      break;
    }
    if (shown++) keys += ", ";
    // Names only, cut and kept printable: the values may hold anything.
    for (char c : name->substr(0, 32)) keys.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
  }
  if (keys.empty()) return refuse("an empty mapping");
  return refuse("a mapping with the keys " + keys + " and no proxies");
}

Expected<std::string, MergeError> MergeLocalSections(const std::string& text, const MergeInputs& in) {
  auto parsed = yaml::Parse(text, {.mode = yaml::Mode::kRoundTrip});
  if (!parsed) return Fail(MergeError{MergeError::Kind::Parse, parsed.error().Message()});
  Value doc = std::move(*parsed);
  if (!doc.Untagged().IsMapping()) return Fail(MergeError{MergeError::Kind::NotMapping, {}});
  Mapping& root = doc.Untagged().AsMapping();
  if (const Value* rules = root.Find("rules"); rules != nullptr && !rules->Untagged().IsSequence()) {
    return Fail(MergeError{MergeError::Kind::RulesNotSequence, {}});
  }
  bool ports = MergePorts(root);
  bool allowed = EnsureLoopbackAllowed(root);
  bool disallowed = StripLoopbackDisallowed(root);
  auto coexist = DevCoexistEnabled();

  std::optional<std::string> host = in.panel_host;
  if (host && !HostFitsRuleLine(*host)) {
    log::Warn(kTarget, "service host cannot stand in a rule line; no DIRECT rule for it");
    host.reset();
  }
  const reload::LocalSections& local = in.local;
  bool sections = local.tun || local.dns || local.sniffer || local.kelvan;
  if (!coexist && in.custom_rule_lines.empty() && !sections && !ports && !allowed && !disallowed &&
      in.disabled_lines.empty() && in.master_enabled && !host) {
    if (!MergeDnsSection(root, std::nullopt)) return text;
  } else {
    if (!MergeRules(root, in, host)) return Fail(MergeError{MergeError::Kind::RulesNotSequence, {}});
    if (local.tun) MergeTun(root, *local.tun);
    MergeDnsSection(root, local.dns);
    if (local.sniffer) MergeSniffer(root, *local.sniffer);
    if (local.kelvan) MergeEngine(root, *local.kelvan);
    if (coexist) {
      root.Set("mixed-port", Value(coexist->mixed_port));
      yaml::GetOrInitMapping(root, "tun").Set("device", Value(coexist->tun_device));
      yaml::GetOrInitMapping(root, "dns").Set("listen", Value(coexist->dns_listen));
    }
  }
  auto out = yaml::TryWrite(doc);
  if (!out) return Fail(MergeError{MergeError::Kind::Encode, out.error().Message()});
  return std::move(*out);
}

}  // namespace tamrix::subscription
