#include "core/listener/sing_shadowsocks/ssurl.h"

#include <cctype>
#include <optional>

namespace veltrane::listener::sing_shadowsocks {
namespace {

bool UserInfoChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@%";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

Result<SSURL> ParseServerURL(std::string_view text, std::string_view kind) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Error::Format("parse {} url: invalid control character in URL", kind);
  }
  if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  SSURL u;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return u;  // no authority: nothing to listen on
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) {
    u.addr = std::string(authority);
    return u;
  }
  std::string_view info = authority.substr(0, at);
  for (unsigned char c : info) {
    if (!UserInfoChar(c)) return Error::Format("parse {} url: invalid userinfo", kind);
  }
  u.addr = std::string(authority.substr(at + 1));
  const auto colon = info.find(':');
  auto user = Unescape(info.substr(0, colon));
  auto pass = colon == std::string_view::npos ? std::optional<std::string>("") : Unescape(info.substr(colon + 1));
  if (!user || !pass) return Error::Format("parse {} url: invalid URL escape", kind);
  u.cipher = std::move(*user);
  u.password = std::move(*pass);
  return u;
}

Result<SSURL> ParseSSURL(std::string_view text) { return ParseServerURL(text, "ss"); }

}  // namespace veltrane::listener::sing_shadowsocks
