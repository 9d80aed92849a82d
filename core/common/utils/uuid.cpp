#include "core/common/utils/uuid.h"

#include "core/common/utils/hash.h"
#include "core/common/utils/random.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace veltrane::utils {
namespace {

constexpr std::string_view kURNPrefix = "urn:uuid:";

bool DecodeHex(std::string_view text, uint8_t* out, size_t n) {
  if (text.size() != 2 * n) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return !detail::HexDecode(text, {out, n});
}

// 32 digits, or the 36-character form with dashes after the 8th, 12th, 16th
// and 20th digit.
std::optional<UUID> ParsePlain(std::string_view t) {
  UUID u;
  if (t.size() == 32) {
    if (!DecodeHex(t, u.bytes.data(), 16)) return std::nullopt;
    return u;
  }
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  constexpr size_t kGroups[][3] = {{0, 8, 0}, {9, 4, 4}, {14, 4, 6}, {19, 4, 8}, {24, 12, 10}};
  for (const auto& g : kGroups) {
    if (!DecodeHex(t.substr(g[0], g[1]), u.bytes.data() + g[2], g[1] / 2)) return std::nullopt;
  }
  return u;
}

}  // namespace

std::string UUID::String() const {
  std::string hex = detail::HexEncode(bytes);
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < hex.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[i];
  }
  return out;
}

std::optional<UUID> ParseUUID(std::string_view text) {
  if (text.starts_with(kURNPrefix)) {
    text.remove_prefix(kURNPrefix.size());
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  return ParsePlain(text);
}

UUID NewUUIDV4() {
  // Random bytes drawn 4 KiB at a time per thread: each draw from the
  // system generator costs its locks and a fork check, and connections take
  // two of these each.
  thread_local std::array<uint8_t, 4096> pool;
  thread_local size_t used = pool.size();
  if (used + 16 > pool.size()) {
    RandomBytes(pool);
    used = 0;
  }
  UUID u;
  std::memcpy(u.bytes.data(), pool.data() + used, 16);
  std::memset(pool.data() + used, 0, 16);  // handed out once
  used += 16;
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return u;
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), ns.bytes.data(), ns.bytes.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1 || n < 16) {
    std::fputs("SHA-1 digest unavailable\n", stderr);
    std::abort();
  }
  UUID u;
  std::copy(digest, digest + 16, u.bytes.begin());
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x50;
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return u;
}

UUID UUIDMap(std::string_view text) {
  if (auto u = ParseUUID(text)) return *u;
  return NewUUIDV5(kNilUUID, text);
}

}  // namespace veltrane::utils
