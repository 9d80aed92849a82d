#include "core/common/convert/url.h"

#include <algorithm>
#include <cctype>

namespace veltrane::convert {
namespace {

enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~': return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

Error EscapeError(std::string_view s) { return Error::Format("invalid URL escape \"{}\"", s.substr(0, 3)); }

Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return EscapeError(s.substr(i));
      // Only non-ASCII bytes may be escaped in a host name.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return EscapeError(s.substr(i));
      if (mode == Mode::kZone) {
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) return EscapeError(s.substr(i));
      }
      i += 2;
    } else if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Error::Format("invalid character \"{}\" in host name", s.substr(i, 1));
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default: return false;
    }
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    if (!ValidOptionalPort(host.substr(i + 1))) return Error::New("invalid port after host");
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1.error();
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return h2.error();
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(i))) return Error::New("invalid port after host");
  }
  return Unescape(host, Mode::kHost);
}

// The scheme before the first ":", or none when the text does not start
// with one; an empty scheme is an error.
Result<std::string_view> GetScheme(std::string_view raw, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      rest = raw.substr(i + 1);
      return raw.substr(0, i);
    }
    break;
  }
  rest = raw;
  return std::string_view{};
}

}  // namespace

std::string Values::Get(std::string_view name) const {
  auto it = m_.find(name);
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>& Values::All(std::string_view name) const {
  static const std::vector<std::string> kNone;
  auto it = m_.find(name);
  return it == m_.end() ? kNone : it->second;
}

void Values::Del(std::string_view name) {
  auto it = m_.find(name);
  if (it != m_.end()) m_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view raw) {
  ParsedQuery q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      q.malformed = true;
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto key = QueryUnescape(k);
    auto value = QueryUnescape(v);
    if (!key || !value) {
      q.malformed = true;
      continue;
    }
    q.values.Add(std::move(*key), std::move(*value));
  }
  return q;
}

void SplitHostPortLoose(std::string_view host_port, std::string& host, std::string& port) {
  std::string_view h = host_port;
  std::string_view p;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    p = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host.assign(h);
  port.assign(p);
}

std::string URL::Hostname() const {
  std::string h, p;
  SplitHostPortLoose(Host, h, p);
  return h;
}

std::string URL::Port() const {
  std::string h, p;
  SplitHostPortLoose(Host, h, p);
  return p;
}

std::string URL::UserinfoText() const {
  if (!HasUser) return {};
  std::string s = Escape(Username, Mode::kUserPassword);
  if (HasPassword) {
    s.push_back(':');
    s += Escape(Password, Mode::kUserPassword);
  }
  return s;
}

Result<URL> ParseURL(std::string_view raw_in) {
  URL u;
  size_t hash = raw_in.find('#');
  std::string_view raw = raw_in.substr(0, hash);
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Error::New("invalid control character in URL");
  }
  u.RawBeforeQuery.assign(raw.substr(0, raw.find('?')));

  std::string_view rest;
  auto scheme = GetScheme(raw, rest);
  if (!scheme) return scheme.error();
  u.Scheme.assign(*scheme);
  std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(), [](unsigned char c) { return std::tolower(c); });

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque.assign(rest);
    } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  if (u.Opaque.empty() && rest.substr(0, 2) == "//" && (!u.Scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    authority = authority.substr(0, slash);

    size_t at = authority.rfind('@');
    std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
    auto host = ParseHost(host_part);
    if (!host) return host.error();
    u.Host = std::move(*host);
    u.RawAuthorityHost.assign(host_part);
    if (at != std::string_view::npos) {
      std::string_view ui = authority.substr(0, at);
      if (!ValidUserinfo(ui)) return Error::New("invalid userinfo");
      size_t colon = ui.find(':');
      auto user = Unescape(ui.substr(0, colon), Mode::kUserPassword);
      if (!user) return user.error();
      u.HasUser = true;
      u.Username = std::move(*user);
      if (colon != std::string_view::npos) {
        auto pass = Unescape(ui.substr(colon + 1), Mode::kUserPassword);
        if (!pass) return pass.error();
        u.HasPassword = true;
        u.Password = std::move(*pass);
      }
    }
  }
  if (u.Opaque.empty()) {
    auto path = Unescape(rest, Mode::kPath);
    if (!path) return path.error();
    u.Path = std::move(*path);
  }
  if (hash != std::string_view::npos) {
    u.HasFragment = true;
    u.RawFragment.assign(raw_in.substr(hash + 1));
    auto frag = Unescape(u.RawFragment, Mode::kFragment);
    if (!frag) return frag.error();
    u.Fragment = std::move(*frag);
  }
  return u;
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPath); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

}  // namespace veltrane::convert
