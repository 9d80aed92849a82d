#include "core/common/httputils/header.h"

#include "core/common/textfmt/textfmt.h"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <map>

namespace veltrane::httputils {

using textfmt::EqualFold;

const std::string* HeaderMap::Find(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.name, name)) return &f.value;
  return nullptr;
}

std::string HeaderMap::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

std::vector<std::string> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (EqualFold(f.name, name)) out.push_back(f.value);
  return out;
}

void HeaderMap::Set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
  if (first == fields_.end()) {
    fields_.push_back({std::string(name), std::move(value)});
    return;
  }
  first->name = std::string(name);
  first->value = std::move(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); }),
                fields_.end());
}

void HeaderMap::Add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 6265 cookie-octet.
bool CookieOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}

bool TokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(char(c)) == std::string_view::npos;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool QueryUnescape(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      int h = Hex(s[i + 1]), l = Hex(s[i + 2]);
      if (h < 0 || l < 0) return false;
      out.push_back(char(h << 4 | l));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return true;
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string k, v;
    if (!QueryUnescape(pair.substr(0, eq), k)) continue;
    if (eq != std::string_view::npos && !QueryUnescape(pair.substr(eq + 1), v)) continue;
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

std::string QueryGet(std::string_view raw, std::string_view name) {
  for (auto& [k, v] : ParseQuery(raw))
    if (k == name) return v;
  return {};
}

std::string QuerySet(std::string_view raw, std::string_view name, std::string_view value) {
  // The form encoding's order: names sorted, the values of one name in
  // their order.
  std::map<std::string, std::vector<std::string>> m;
  for (auto& [k, v] : ParseQuery(raw)) m[k].push_back(v);
  m[std::string(name)] = {std::string(value)};
  std::string out;
  for (const auto& [k, vs] : m) {
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(k);
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

QueryValues ParseCookies(const std::vector<std::string>& cookieHeaders) {
  QueryValues out;
  for (const auto& line : cookieHeaders) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = textfmt::TrimHeaderSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = part.substr(0, eq), val = part.substr(eq + 1);
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return TokenChar(c); })) continue;
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      if (!std::all_of(val.begin(), val.end(), [](char c) { return CookieOctet(c); })) continue;
      out.emplace_back(std::string(name), std::string(val));
    }
  }
  return out;
}

void AddCookie(HeaderMap& h, std::string_view name, std::string_view value) {
  std::string pair(name);
  pair.push_back('=');
  for (unsigned char c : value)
    if (CookieOctet(c)) pair.push_back(char(c));
  if (const std::string* cur = h.Find("Cookie"); cur && !cur->empty()) {
    h.Set("Cookie", *cur + "; " + pair);
  } else {
    h.Set("Cookie", std::move(pair));
  }
}

std::string StatusText(int code) {
  namespace bhttp = boost::beast::http;
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(code)));
  if (code < 0 || reason == "<unknown-status>") return std::to_string(code);
  return std::to_string(code) + " " + std::string(reason);
}

}  // namespace veltrane::httputils
