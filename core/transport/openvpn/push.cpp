#include "core/transport/openvpn/push.h"

#include "core/common/base64/base64.h"
#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/utils.h"

#include <algorithm>
#include <charconv>

namespace veltrane::transport::openvpn {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }


std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) i++;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    size_t n = s.find(sep, at);
    if (n == std::string_view::npos) {
      out.push_back(s.substr(at));
      return out;
    }
    out.push_back(s.substr(at, n - at));
    at = n + 1;
  }
}

std::string_view TrimNULs(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// A decimal number the way a strict parser reads one: an optional sign,
// digits only.
enum class Num { kOK, kSyntax, kRange };
Num ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return Num::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Num::kSyntax;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (p != s.data() + s.size()) return Num::kSyntax;
  if (ec == std::errc::result_out_of_range || v > uint64_t{INT64_MAX}) return Num::kRange;
  out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return Num::kOK;
}

Error NumError(std::string_view fn, std::string_view s, Num n) {
  return Error::Format("strconv.{}: parsing {}: {}", fn, textfmt::Quote(s),
                       n == Num::kRange ? "value out of range" : "invalid syntax");
}

Error AddrError(std::string_view s) { return Error::Format("ParseAddr({}): unable to parse IP", textfmt::Quote(s)); }

template <typename T>
void AppendNew(std::vector<T>& dst, const std::vector<T>& src) {
  for (const auto& v : src) {
    if (std::find(dst.begin(), dst.end(), v) == dst.end()) dst.push_back(v);
  }
}

Result<netip::Prefix> ParseIPv4Pair(std::string_view address, std::string_view mask, std::string_view addrWhat,
                                     std::string_view maskWhat, std::string_view famMsg) {
  auto a = netip::IPAddr::Parse(address);
  if (!a) return Error::Wrap(fmt::format("{} {}", addrWhat, textfmt::Quote(address)), AddrError(address));
  auto m = netip::IPAddr::Parse(mask);
  if (!m) return Error::Wrap(fmt::format("{} {}", maskWhat, textfmt::Quote(mask)), AddrError(mask));
  if (!a->Is4() || !m->Is4()) return Error::New(std::string(famMsg));
  return netip::Prefix(*a, ipv4MaskSize(*m).bits);
}

}  // namespace

const Error& errAuthFailed() {
  static const Error e = Error::New("openvpn authentication failed");
  return e;
}

const Error& errControlTerminated() {
  static const Error e = Error::New("openvpn server terminated the control session");
  return e;
}

std::string escapeServerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

ControlMessages splitControlMessages(std::span<const uint8_t> b) {
  ControlMessages out;
  size_t start = 0;
  for (size_t i = 0; i < b.size(); i++) {
    if (b[i] == 0) {
      out.messages.emplace_back(reinterpret_cast<const char*>(b.data()) + start, i - start);
      start = i + 1;
    }
  }
  out.rest.assign(b.begin() + static_cast<ptrdiff_t>(start), b.end());
  return out;
}

bool authFailedMsg(std::span<const uint8_t> b) {
  for (const auto& m : splitControlMessages(b).messages) {
    if (m.starts_with("AUTH_FAILED")) return true;
  }
  return false;
}

Error authFailedError(std::span<const uint8_t> b) {
  for (const auto& m : splitControlMessages(b).messages) {
    if (m.starts_with("AUTH_FAILED")) {
      return Error::WithCause(fmt::format("{}: {}", errAuthFailed().Message(), escapeServerText(utils::TrimSpace(m))),
                              errAuthFailed());
    }
  }
  return errAuthFailed();
}

Error controlMessageError(std::span<const uint8_t> b) {
  if (authFailedMsg(b)) return authFailedError(b);
  for (const auto& m : splitControlMessages(b).messages) {
    if (m.starts_with("RESTART") || m.starts_with("HALT") || m.starts_with("EXIT")) {
      return Error::WithCause(fmt::format("{}: {}", errControlTerminated().Message(), escapeServerText(utils::TrimSpace(m))),
                              errControlTerminated());
    }
    if (m.starts_with("PUSH_REPLY")) {
      auto r = parsePushReplyInner(m);
      if (!r) return Error::Wrap("invalid openvpn push reply", r.error());
    }
  }
  return {};
}

TakenPushReply takePushReply(std::span<const uint8_t> b) {
  auto split = splitControlMessages(b);
  TakenPushReply out;
  out.rest = std::move(split.rest);
  if (split.messages.empty()) return out;
  bool authFailed = false, seen = false, more = false;
  std::optional<PushReply> merged;
  for (const auto& m : split.messages) {
    if (m.starts_with("AUTH_FAILED")) {
      authFailed = true;
    } else if (m.starts_with("AUTH_PENDING")) {
      auto r = parseAuthPendingTimeout(m);
      if (r) merged = mergePushReply(std::move(merged), std::move(*r));
    } else if (m.starts_with("PUSH_REPLY")) {
      auto r = parsePushReplyInner(m);
      if (r) {
        seen = true;
        more = r->pushContinuation == 2;
        merged = mergePushReply(std::move(merged), std::move(*r));
      }
    }
  }
  if (authFailed) return out;
  out.reply = std::move(merged);
  out.complete = seen && !more;
  return out;
}

Result<PushReply> parseAuthPendingTimeout(std::string_view message) {
  constexpr std::string_view kPrefix = "AUTH_PENDING";
  if (!message.starts_with(kPrefix)) return Error::New("not an auth pending message");
  PushReply r;
  r.authPendingTimeout = kAuthPendingDefault;
  r.hasAuthPending = true;
  std::string_view rest = message.substr(kPrefix.size());
  if (!rest.empty() && rest[0] == ',') rest.remove_prefix(1);
  for (auto piece : Split(rest, ',')) {
    auto words = Fields(piece);
    if (words.size() != 2 || words[0] != "timeout") continue;
    std::string_view v = words[1];
    bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) continue;
    uint64_t secs = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    if (ec == std::errc::result_out_of_range || secs > uint64_t(kAuthPendingMax.count())) {
      r.authPendingTimeout = kAuthPendingMax;
    } else {
      r.authPendingTimeout = std::chrono::seconds(secs);
    }
  }
  return r;
}

void anchorAuthPendingDeadline(PushReply* r, std::chrono::steady_clock::time_point anchor) {
  if (!r) return;
  if (!r->hasAuthPending && r->authPendingTimeout.count() == 0) return;
  if (r->authPendingUntil != std::chrono::steady_clock::time_point{}) return;
  if (anchor == std::chrono::steady_clock::time_point{}) anchor = std::chrono::steady_clock::now();
  r->authPendingUntil = anchor + std::chrono::duration_cast<std::chrono::steady_clock::duration>(r->authPendingTimeout);
}

std::optional<PushReply> mergePushReply(std::optional<PushReply> earlier, std::optional<PushReply> later) {
  if (!later) return earlier;
  if (!earlier) return later;
  PushReply& l = *later;
  const PushReply& e = *earlier;
  auto joined = [](const auto& first, const auto& second) {
    auto out = first;
    AppendNew(out, second);
    return out;
  };
  l.prefixes = joined(e.prefixes, l.prefixes);
  l.routes = joined(e.routes, l.routes);
  l.dns = joined(e.dns, l.dns);
  l.dataCiphers = joined(e.dataCiphers, l.dataCiphers);
  if (l.peerID == 0xFFFFFF) l.peerID = e.peerID;
  if (l.cipher.empty()) l.cipher = e.cipher;
  if (l.authTokenPass.empty()) l.authTokenPass = e.authTokenPass;
  if (l.authTokenUser.empty()) l.authTokenUser = e.authTokenUser;
  l.redirect = l.redirect || e.redirect;
  l.blockIPv6 = l.blockIPv6 || e.blockIPv6;
  if (!l.hasAuthPending && l.authPendingTimeout.count() == 0) {
    l.authPendingTimeout = e.authPendingTimeout;
    l.authPendingUntil = e.authPendingUntil;
    l.hasAuthPending = e.hasAuthPending;
  }
  if (!l.hasPushReply) l.pushContinuation = e.pushContinuation;
  l.hasPushReply = l.hasPushReply || e.hasPushReply;
  return later;
}

std::vector<std::string> splitPushOptions(std::string_view message) {
  message = TrimNULs(message);
  std::vector<std::string> out;
  auto pieces = Split(message, ',');
  for (size_t i = 0; i < pieces.size(); i++) {
    if (i == 0 && pieces[i] == "PUSH_REPLY") continue;
    auto t = utils::TrimSpace(pieces[i]);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

MaskSize ipv4MaskSize(const netip::IPAddr& mask) {
  auto b = mask.As4();
  uint32_t m = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  MaskSize out;
  out.contiguous = true;
  bool zero = false;
  for (int i = 31; i >= 0; i--) {
    if (m >> i & 1) {
      out.bits++;
      if (zero) out.contiguous = false;
    } else {
      zero = true;
    }
  }
  return out;
}

Result<netip::Prefix> parseIPv4Ifconfig(std::string_view address, std::string_view mask) {
  auto p = ParseIPv4Pair(address, mask, "parse pushed ipv4 address", "parse pushed ipv4 mask",
                         "openvpn ifconfig requires ipv4 address and mask");
  if (!p) return p;
  auto m = ipv4MaskSize(*netip::IPAddr::Parse(mask));
  if (!m.contiguous) return netip::Prefix(p->Addr(), 32);
  return p;
}

Result<netip::Prefix> parseIPv4Route(std::string_view network, std::string_view mask) {
  auto p = ParseIPv4Pair(network, mask, "parse route network", "parse route mask",
                         "openvpn route requires ipv4 address and mask");
  if (!p) return p;
  if (!ipv4MaskSize(*netip::IPAddr::Parse(mask)).contiguous) {
    return Error::Format("invalid route mask {}", textfmt::Quote(mask));
  }
  return p;
}

Result<std::string> decodeBase64Auth(std::string_view text) {
  auto padded = base64::Decode(text, base64::Alphabet::kStd, base64::Padding::kPadded);
  if (padded) return std::move(*padded);
  auto raw = base64::Decode(text, base64::Alphabet::kStd, base64::Padding::kUnpadded);
  if (raw) return std::move(*raw);
  return raw.error();
}

Result<std::string> decodeAuthTokenUser(std::string_view text) { return decodeBase64Auth(utils::TrimSpace(text)); }

Result<PushReply> parsePushReplyInner(std::string_view message) {
  message = TrimNULs(message);
  if (!message.starts_with("PUSH_REPLY")) {
    return Error::Format("unexpected openvpn push message {}", textfmt::Quote(message));
  }
  PushReply r;
  r.raw = std::string(message);
  r.hasPushReply = true;
  for (const auto& opt : splitPushOptions(message)) {
    auto w = Fields(opt);
    if (w.empty()) continue;
    std::string_view k = w[0];
    if (k == "route" && w.size() >= 3) {
      if (auto p = parseIPv4Route(w[1], w[2])) r.routes.push_back(*p);
    } else if (k == "route-ipv6" && w.size() >= 2) {
      if (auto p = netip::Prefix::Parse(w[1]); p && p->IsValid()) r.routes.push_back(*p);
    } else if (k == "ifconfig" && w.size() >= 3) {
      auto p = parseIPv4Ifconfig(w[1], w[2]);
      if (!p) return p.error();
      r.prefixes.push_back(*p);
    } else if (k == "ifconfig-ipv6" && w.size() >= 2) {
      auto p = netip::Prefix::Parse(w[1]);
      if (!p || !p->IsValid()) {
        return Error::Wrap(fmt::format("parse pushed ipv6 address {}", textfmt::Quote(w[1])),
                           Error::Format("netip.ParsePrefix({}): invalid prefix", textfmt::Quote(w[1])));
      }
      r.prefixes.push_back(*p);
    } else if (k == "dhcp-option" && w.size() >= 3 && w[1] == "DNS") {
      if (auto a = netip::IPAddr::Parse(w[2])) r.dns.push_back(*a);
    } else if (k == "redirect-gateway") {
      r.redirect = true;
    } else if (k == "block-ipv6") {
      r.blockIPv6 = true;
    } else if (k == "cipher" && w.size() >= 2) {
      r.cipher = std::string(utils::TrimSpace(w[1]));
    } else if ((k == "data-ciphers" || k == "ncp-ciphers") && w.size() >= 2) {
      for (auto c : Split(w[1], ':')) {
        auto t = utils::TrimSpace(c);
        if (!t.empty()) r.dataCiphers.emplace_back(t);
      }
    } else if (k == "peer-id" && w.size() >= 2) {
      int64_t v = 0;
      Num n = ParseInt(w[1], v);
      if (n == Num::kOK && (v < 0 || v > 0xFFFFFF)) n = Num::kRange;
      if (n != Num::kOK) {
        return Error::Wrap(fmt::format("parse pushed peer-id {}", textfmt::Quote(w[1])), NumError("ParseUint", w[1], n));
      }
      r.peerID = static_cast<uint32_t>(v);
    } else if (k == "auth-token" && w.size() >= 2) {
      r.authTokenPass = std::string(utils::TrimSpace(w[1]));
    } else if (k == "auth-token-user" && w.size() >= 2) {
      auto u = decodeAuthTokenUser(w[1]);
      if (!u) return Error::Wrap("decode auth-token-user", u.error());
      r.authTokenUser = std::move(*u);
    } else if (k == "push-continuation") {
      if (w.size() != 2) return Error::New("invalid push-continuation");
      int64_t v = 0;
      if (ParseInt(w[1], v) != Num::kOK || v < 0 || v > 2) {
        return Error::Format("invalid push-continuation {}", textfmt::Quote(w[1]));
      }
      r.pushContinuation = static_cast<int>(v);
    }
  }
  return r;
}

Error appendTLSControl(std::vector<uint8_t>& buf, std::span<const uint8_t> b) {
  if (buf.size() + b.size() > kControlBufferLimit) {
    return Error::Format("openvpn TLS control buffer exceeds {} bytes", kControlBufferLimit);
  }
  buf.insert(buf.end(), b.begin(), b.end());
  return {};
}

}  // namespace veltrane::transport::openvpn
