#include "core/common/convert/convert.h"

#include "core/common/base64/base64.h"
#include "core/common/convert/handlers.h"
#include "core/common/textfmt/textfmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace veltrane::convert {
namespace detail {

yaml::Mapping NewRecord(Conversion& c, std::string_view name, std::string_view type, std::string server,
                        std::string port) {
  yaml::Mapping m;
  m.Set("name", uniqueName(c.names, name));
  m.Set("type", std::string(type));
  m.Set("server", std::move(server));
  m.Set("port", std::move(port));
  return m;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error::Format("parsing {}: invalid syntax", textfmt::Quote(s));
  }
  uint64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (r.ec != std::errc() || v > limit) return Error::Format("parsing {}: value out of range", textfmt::Quote(s));
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t i = s.find(sep);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

yaml::Sequence SplitComma(std::string_view s) {
  yaml::Sequence out;
  for (auto& piece : Split(s, ',')) out.emplace_back(std::move(piece));
  return out;
}

}  // namespace detail

Result<std::string> tryDecodeBase64(std::string_view s) {
  auto d = base64::Decode(s, base64::Alphabet::kStd, base64::Padding::kUnpadded);
  if (d) return d;
  return base64::Decode(s, base64::Alphabet::kStd, base64::Padding::kPadded);
}

Result<std::string> DecodeBase64AnyAlphabet(std::string_view s) {
  base64::Padding p = s.size() % 4 != 0 ? base64::Padding::kUnpadded : base64::Padding::kPadded;
  if (auto d = base64::Decode(s, base64::Alphabet::kStd, p)) return d;
  if (auto d = base64::Decode(s, base64::Alphabet::kURL, p)) return d;
  return Error::New("invalid base64-encoded string");
}

std::string urlSafe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::string uniqueName(NameRegistry& names, std::string_view name) {
  auto [it, inserted] = names.try_emplace(std::string(name), 0);
  if (inserted) return it->first;
  it->second++;
  return fmt::format("{}-{:02d}", name, it->second);
}

SplitPorts splitHysteria2Ports(std::string_view link) {
  SplitPorts unchanged{std::string(link), {}};
  size_t sep = link.find("://");
  if (sep == std::string_view::npos) return unchanged;
  std::string_view head = link.substr(0, sep + 3);
  std::string_view body = link.substr(sep + 3);
  size_t cut = body.find_first_of("/?#");
  std::string_view authority = body.substr(0, cut);
  std::string_view tail = cut == std::string_view::npos ? std::string_view{} : body.substr(cut);
  size_t at = authority.rfind('@');
  std::string_view user = at == std::string_view::npos ? std::string_view{} : authority.substr(0, at + 1);
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.find(']') != std::string_view::npos) return unchanged;
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return unchanged;
  std::string_view ports = host.substr(colon + 1);
  if (ports.find_first_of(",-") == std::string_view::npos) return unchanged;
  std::string_view first = ports.substr(0, ports.find_first_of(",-"));
  if (first.empty()) return unchanged;
  std::string out;
  out.reserve(link.size());
  out.append(head).append(user).append(host.substr(0, colon)).append(":").append(first).append(tail);
  return {std::move(out), std::string(ports)};
}

std::string HideUserinfo(std::string_view line) {
  size_t sep = line.find("://");
  if (sep == std::string_view::npos) return std::string(line);
  size_t start = sep + 3;
  size_t end = line.find_first_of("/?#", start);
  std::string_view authority = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(line);
  std::string out(line.substr(0, start));
  out.append(line.substr(start + at + 1));
  return out;
}

bool ShadowsocksCipherSupported(std::string_view method, std::string_view password) {
  static constexpr std::string_view kPlain[] = {
      "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
      "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "rabbit128-poly1305", "aes-128-ccm", "aes-192-ccm",
      "aes-256-ccm", "aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l", "aegis-256", "aez-384",
      "deoxys-ii-256-128", "lea-128-gcm", "lea-192-gcm", "lea-256-gcm", "ascon128", "ascon128a", "aes-128-ctr",
      "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf",
      "xchacha20", "chacha20",
  };
  if (method == "none") return true;
  if (std::find(std::begin(kPlain), std::end(kPlain), method) != std::end(kPlain)) return !password.empty();
  // Shadowsocks 2022 passwords are base64 keys of the method's key size,
  // one per ":"-separated user layer.
  size_t key_size = 0;
  if (method == "2022-blake3-aes-128-gcm" || method == "2022-blake3-aes-128-ccm") {
    key_size = 16;
  } else if (method == "2022-blake3-aes-256-gcm" || method == "2022-blake3-aes-256-ccm" ||
             method == "2022-blake3-chacha20-poly1305" || method == "2022-blake3-chacha8-poly1305") {
    key_size = 32;
  } else {
    return false;
  }
  for (const auto& part : detail::Split(password, ':')) {
    auto key = base64::Decode(part, base64::Alphabet::kStd, base64::Padding::kPadded);
    if (!key || key->size() != key_size) return false;
  }
  return true;
}

Result<std::vector<yaml::Mapping>> ConvertsV2Ray(std::string_view content, const WarnFunc& warn) {
  std::string decoded;
  std::string_view data = content;
  if (auto d = tryDecodeBase64(content)) {
    decoded = std::move(*d);
    data = decoded;
  }
  detail::Conversion c;
  if (warn) c.warn = &warn;
  c.names.reserve(200);
  c.out.reserve(static_cast<size_t>(std::count(data.begin(), data.end(), '\n')) + 1);
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view{} : data.substr(nl + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    size_t sep = line.find("://");
    if (sep == std::string_view::npos) continue;
    detail::Link link{line, detail::Lower(line.substr(0, sep)), line.substr(sep + 3)};
    if (auto handle = registry::Table<detail::SchemeKind>::Find(link.scheme)) (*handle)(c, link);
  }
  if (c.out.empty()) return Error::New("convert v2ray subscribe error: format invalid");
  return std::move(c.out);
}

}  // namespace veltrane::convert
