#include "core/common/utils/hash.h"

#include "core/common/textfmt/textfmt.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace veltrane::utils {
namespace detail {
namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "encoding/hex: invalid byte: U+0067 'g'": the byte read as a code point,
// with the character when it is printable.
Error InvalidByte(unsigned char c) {
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(c));
  if (textfmt::IsPrint(c)) {
    text += " '";
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
    text += '\'';
  }
  return Error::New(std::move(text));
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(b.size() * 2, '\0');
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 0x0F];
  }
  return out;
}

Error HexDecode(std::string_view text, std::span<uint8_t> out) {
  size_t i = 0;
  for (; i + 1 < text.size() && i / 2 < out.size(); i += 2) {
    auto p = static_cast<unsigned char>(text[i]);
    auto q = static_cast<unsigned char>(text[i + 1]);
    int a = HexValue(p);
    if (a < 0) return InvalidByte(p);
    int b = HexValue(q);
    if (b < 0) return InvalidByte(q);
    out[i / 2] = static_cast<uint8_t>((a << 4) | b);
  }
  if (text.size() % 2 == 1) {
    // A bad last character is the earlier fault, reported first.
    auto last = static_cast<unsigned char>(text.back());
    if (HexValue(last) < 0) return InvalidByte(last);
    return Error::New("encoding/hex: odd length hex string");
  }
  return {};
}

}  // namespace detail

namespace {

const Error& ErrHashLength() {
  static const Error e = Error::New("invalid hash length");
  return e;
}

}  // namespace

bool HashType::IsValid() const {
  return std::any_of(md5_.begin(), md5_.end(), [](uint8_t b) { return b != 0; });
}

std::string HashType::String() const { return detail::HexEncode(md5_); }

Error HashType::UnmarshalText(std::string_view text) {
  if (text.size() / 2 != kSize) return ErrHashLength();
  Bytes16 tmp{};
  if (auto err = detail::HexDecode(text, tmp)) return err;
  md5_ = tmp;
  return {};
}

Error HashType::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != kSize) return ErrHashLength();
  std::copy(data.begin(), data.end(), md5_.begin());
  return {};
}

HashType MakeHash(std::span<const uint8_t> data) {
  HashType::Bytes16 d{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_md5(), nullptr) != 1 || n != d.size()) {
    // MD5 is built into every libcrypto this engine runs with.
    std::fputs("MD5 digest unavailable\n", stderr);
    std::abort();
  }
  return HashType(d);
}

HashType MakeHash(std::string_view data) {
  return MakeHash(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace veltrane::utils
