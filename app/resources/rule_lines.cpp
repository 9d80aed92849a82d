#include "app/resources/rule_lines.h"

#include "app/config/settings.h"
#include "app/custom_rules/lines.h"
#include "app/json/writer.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tamrix::resources {

size_t EffectiveLimit(std::optional<uint64_t> limit) {
  return static_cast<size_t>(limit ? std::min(*limit, kMaxRuleLimit) : kDefaultRuleLimit);
}

namespace {

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void AsciiLowerInto(std::string_view s, std::string& out) {
  out.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

void LowerInto(std::string_view s, std::string& out) {
  // ASCII has no multi-character or context-dependent lower-case forms.
  if (IsAscii(s)) return AsciiLowerInto(s, out);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  out.clear();
  u.toUTF8String(out);
}

}  // namespace

std::string LowerFull(std::string_view s) {
  std::string out;
  LowerInto(s, out);
  return out;
}

FilterResult FilterRuleLines(const std::vector<std::string>& lines, const std::optional<std::string>& query,
                             size_t limit) {
  FilterResult r;
  std::string_view q = query ? config::TrimSpace(*query) : std::string_view();
  if (q.empty()) {
    size_t n = std::min(lines.size(), limit);
    r.entries.reserve(n);
    for (size_t i = 0; i < n; ++i) r.entries.push_back({lines[i], i, custom_rules::NormalizeRuleLine(lines[i])});
    r.matched = lines.size();
    return r;
  }
  std::string needle = LowerFull(q);
  r.entries.reserve(std::min<size_t>(limit, 64));
  std::string lowered;
  for (size_t i = 0; i < lines.size(); ++i) {
    LowerInto(lines[i], lowered);
    if (lowered.find(needle) == std::string::npos) continue;
    ++r.matched;
    if (r.entries.size() < limit) r.entries.push_back({lines[i], i, custom_rules::NormalizeRuleLine(lines[i])});
  }
  return r;
}

std::vector<std::string> PlainRuleLines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view piece = config::TrimSpace(text.substr(pos, nl - pos));
    if (!piece.empty() && piece.front() != '#') out.emplace_back(piece);
    pos = nl + 1;
  }
  return out;
}

std::string RuleEntriesJson(const std::vector<RuleLineEntry>& entries) {
  json::Writer w;
  w.BeginArray();
  for (const auto& e : entries) {
    w.BeginObject().Key("line").String(e.line).Key("index").Uint(e.index).Key("normalizedLine").String(e.normalized_line);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace tamrix::resources
