#include "core/common/httputils/header.h"

#include "core/common/textfmt/textfmt.h"

#include <boost/beast/http/status.hpp>

#include <algorithm>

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

CookieValues ParseCookies(const std::vector<std::string>& cookieHeaders) {
  CookieValues out;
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
