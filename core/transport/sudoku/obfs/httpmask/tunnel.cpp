#include "core/transport/sudoku/obfs/httpmask/tunnel.h"

#include "core/common/base64/base64.h"
#include "core/common/crypto/hash.h"
#include "core/common/utils/utils.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

namespace veltrane::sudoku::httpmask {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

int64_t Seconds(TunnelAuth::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string NormalizeTunnelMode(std::string_view mode) {
  std::string m = Lower(utils::TrimSpace(mode));
  if (m == "ws" || m == "auto" || m == "poll" || m == "stream") return m;
  return "legacy";
}

std::shared_ptr<const TunnelAuth> TunnelAuth::New(std::string_view key, std::chrono::nanoseconds skew) {
  std::string_view k = utils::TrimSpace(key);
  if (k.empty()) return nullptr;
  auto a = std::make_shared<TunnelAuth>();
  std::string in(kTunnelAuthLabel);
  in.append(k);
  auto d = crypto::Digest(crypto::Hash::kSHA256, Bytes(in));
  std::copy_n(d.begin(), 32, a->key_.begin());
  if (skew <= std::chrono::nanoseconds::zero()) {
    a->skew_ = std::chrono::seconds(60);
  } else {
    a->skew_ = std::chrono::duration_cast<std::chrono::seconds>(skew);
  }
  return a;
}

std::array<uint8_t, 16> TunnelAuth::Sign(std::string_view mode, std::string_view method, std::string_view path,
                                         int64_t issued) const {
  std::string m(utils::TrimSpace(method));
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (m.empty()) m = "GET";
  std::string_view p = utils::TrimSpace(path);
  std::string msg;
  msg.reserve(mode.size() + m.size() + p.size() + 11);
  msg.append(mode);
  msg.push_back('\0');
  msg.append(m);
  msg.push_back('\0');
  msg.append(p);
  msg.push_back('\0');
  auto u = static_cast<uint64_t>(issued);
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>(u >> (8 * i)));
  auto mac = crypto::HMAC(crypto::Hash::kSHA256, key_, Bytes(msg));
  std::array<uint8_t, 16> out{};
  std::copy_n(mac.begin(), 16, out.begin());
  return out;
}

std::string TunnelAuth::Token(std::string_view mode, std::string_view method, std::string_view path,
                              TimePoint now) const {
  int64_t t = Seconds(now);
  std::array<uint8_t, 24> raw{};
  auto u = static_cast<uint64_t>(t);
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<uint8_t>(u >> (8 * (7 - i)));
  auto sig = Sign(mode, method, path, t);
  std::copy(sig.begin(), sig.end(), raw.begin() + 8);
  return base64::Encode(std::span<const uint8_t>(raw), base64::Alphabet::kURL, base64::Padding::kUnpadded);
}

bool TunnelAuth::VerifyValue(std::string_view value, std::string_view mode, std::string_view method,
                             std::string_view path, TimePoint now) const {
  std::string_view v = utils::TrimSpace(value);
  if (v.empty()) return false;
  if (v.size() > 7 && Lower(v.substr(0, 7)) == "bearer ") {
    v = utils::TrimSpace(v.substr(7));
    if (v.empty()) return false;
  }
  // Line breaks inside a value are no token (the decoder would skip them).
  if (v.find_first_of("\r\n") != std::string_view::npos) return false;
  auto raw = base64::Decode(v, base64::Alphabet::kURL, base64::Padding::kUnpadded);
  if (!raw || raw->size() != 24) return false;
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<uint8_t>((*raw)[i]);
  auto issued = static_cast<int64_t>(u);
  // Both times come from outside: compare without overflow.
  __int128 diff = static_cast<__int128>(Seconds(now)) - static_cast<__int128>(issued);
  if (diff < 0) diff = -diff;
  if (diff > static_cast<__int128>(skew_.count())) return false;
  auto want = Sign(mode, method, path, issued);
  return CRYPTO_memcmp(want.data(), raw->data() + 8, 16) == 0;
}

std::string TunnelToken(const TunnelAuth* auth, std::string_view mode, std::string_view method,
                        std::string_view path, TunnelAuth::TimePoint now) {
  if (!auth) return {};
  return auth->Token(mode, method, path, now);
}

bool VerifyTunnelValue(const TunnelAuth* auth, std::string_view value, std::string_view mode,
                       std::string_view method, std::string_view path, TunnelAuth::TimePoint now) {
  if (!auth) return true;
  return auth->VerifyValue(value, mode, method, path, now);
}

}  // namespace veltrane::sudoku::httpmask
