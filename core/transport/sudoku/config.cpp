#include "core/transport/sudoku/config.h"

#include "core/common/keytext/sudoku.h"
#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/hash.h"
#include "core/common/utils/utils.h"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <memory>

namespace veltrane::sudoku {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsUnicodeSpace(char32_t r) {
  if (r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680) return true;
  if (r >= 0x2000 && r <= 0x200A) return true;
  return r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// s without Unicode white space at either end.
std::string_view TrimUnicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto r = textfmt::DecodeRune(s, b);
    if (!r.ok || !IsUnicodeSpace(r.r)) break;
    b += r.n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    auto r = textfmt::DecodeRune(s, start);
    if (!r.ok || start + r.n != e || !IsUnicodeSpace(r.r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

bool PathRootByteOK(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string QuoteChar(char c) {
  auto u = static_cast<uint8_t>(c);
  if (c == '\'' || c == '\\') return std::string("'\\") + c + "'";
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  return fmt::format("'\\x{:02x}'", u);
}

}  // namespace

Result<std::string> NormalizeMultiplexMode(std::string_view mode) {
  std::string m = Lower(utils::TrimSpace(mode));
  if (m.empty() || m == "off") return std::string("off");
  if (m == "auto" || m == "on") return m;
  return Error::Format("{}, must be one of: off, auto, on", textfmt::Quote(mode));
}

std::string ProtocolConfig::MultiplexMode() const {
  for (const std::string* f : {&HTTPMaskMultiplex, &Multiplex}) {
    if (utils::TrimSpace(*f).empty()) continue;
    auto m = NormalizeMultiplexMode(*f);
    if (!m) return "off";
    return *m;
  }
  return "off";
}

std::vector<TablePtr> ProtocolConfig::Candidates() const {
  if (!Tables.empty()) return Tables;
  if (Table) return {Table};
  return {};
}

Error ProtocolConfig::Validate() const {
  if (!Table && Tables.empty()) return Error::New("table cannot be nil (or provide tables)");
  for (size_t i = 0; i < Tables.size(); ++i) {
    if (!Tables[i]) return Error::Format("tables[{}] cannot be nil", i);
  }
  // A key that is blank after trimming would make a public shared secret.
  if (TrimUnicode(Key).empty()) return Error::New("key cannot be empty");
  if (AEADMethod != "aes-128-gcm" && AEADMethod != "chacha20-poly1305" && AEADMethod != "none") {
    return Error::Format("invalid aead-method: {}, must be one of: aes-128-gcm, chacha20-poly1305, none", AEADMethod);
  }
  if (PaddingMin < 0 || PaddingMin > 100) return Error::Format("padding-min must be between 0 and 100, got {}", PaddingMin);
  if (PaddingMax < 0 || PaddingMax > 100) return Error::Format("padding-max must be between 0 and 100, got {}", PaddingMax);
  if (PaddingMax < PaddingMin) return Error::Format("padding-max ({}) must be >= padding-min ({})", PaddingMax, PaddingMin);
  if (HandshakeTimeoutSeconds < 0) return Error::Format("handshake-timeout must be >= 0, got {}", HandshakeTimeoutSeconds);
  std::string mode = Lower(utils::TrimSpace(HTTPMaskMode));
  if (!mode.empty() && mode != "legacy" && mode != "stream" && mode != "poll" && mode != "auto" && mode != "ws") {
    return Error::Format("invalid http-mask-mode: {}, must be one of: legacy, stream, poll, auto, ws", HTTPMaskMode);
  }
  std::string_view root = utils::TrimSpace(HTTPMaskPathRoot);
  if (!root.empty()) {
    while (!root.empty() && root.front() == '/') root.remove_prefix(1);
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    if (root.empty() || root.find('/') != std::string_view::npos) {
      return Error::New("invalid http-mask-path-root: must be a single path segment");
    }
    for (char c : root) {
      if (!PathRootByteOK(c)) {
        return Error::Format("invalid http-mask-path-root: contains invalid character {}", QuoteChar(c));
      }
    }
  }
  if (auto m = NormalizeMultiplexMode(Multiplex); !m) return Error::Wrap("invalid multiplex", m.error());
  if (auto m = NormalizeMultiplexMode(HTTPMaskMultiplex); !m) return Error::Wrap("invalid http-mask-multiplex", m.error());
  return {};
}

Error ProtocolConfig::ValidateClient() const {
  if (auto e = Validate()) return e;
  if (ServerAddress.empty()) return Error::New("server address cannot be empty");
  if (TargetAddress.empty()) return Error::New("target address cannot be empty");
  return {};
}

Result<std::string> NormalizeTableType(std::string_view tableType) {
  auto m = obfs::NormalizeASCIIMode(tableType);
  if (!m) {
    return Error::New(
        "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii");
  }
  return m;
}

bool IsLegacyHTTPMaskMode(const ProtocolConfig& c) {
  if (c.DisableHTTPMask) return false;
  std::string m = Lower(utils::TrimSpace(c.HTTPMaskMode));
  return m.empty() || m == "legacy";
}

bool IsHTTPTunnelMode(std::string_view mode) {
  std::string m = Lower(utils::TrimSpace(mode));
  return m == "stream" || m == "poll" || m == "auto" || m == "ws";
}

namespace {

std::vector<std::string> Patterns(std::string_view customTable, const std::vector<std::string>& customTables) {
  if (!customTables.empty()) return customTables;
  if (!utils::TrimSpace(customTable).empty()) return {std::string(customTable)};
  return {""};
}

Result<std::vector<TablePtr>> Build(std::string_view key, std::string_view tableType,
                                    const std::vector<std::string>& patterns) {
  std::vector<TablePtr> out;
  for (const auto& p : patterns) {
    auto t = obfs::NewTableWithCustom(key, tableType, utils::TrimSpace(p));
    if (!t) return t.error();
    out.push_back(*t);
  }
  return out;
}

}  // namespace

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view key, std::string_view tableType,
                                                          std::string_view customTable,
                                                          const std::vector<std::string>& customTables) {
  auto mode = obfs::ParseASCIIMode(tableType);
  if (!mode) return mode.error();
  return Build(key, tableType, Patterns(customTable, customTables));
}

Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(std::string_view key, std::string_view tableType,
                                                                std::string_view customTable,
                                                                const std::vector<std::string>& customTables) {
  auto mode = obfs::ParseASCIIMode(tableType);
  if (!mode) return mode.error();
  auto patterns = Patterns(customTable, customTables);
  if (mode->up == "entropy" && !utils::TrimSpace(patterns.front()).empty()) patterns.insert(patterns.begin(), "");
  return Build(key, tableType, patterns);
}

bool CanonicalPoint(std::span<const uint8_t> in, std::array<uint8_t, 32>& out) {
  if (in.size() != 32) return false;
  // Field arithmetic modulo p = 2^255 - 19; configuration time only.
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  auto bn = [] { return std::unique_ptr<BIGNUM, decltype(&BN_free)>(BN_new(), BN_free); };
  auto p = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), d = bn(), x = bn(), x2 = bn(), one = bn(), t = bn();
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  uint8_t le[32];
  std::copy(in.begin(), in.end(), le);
  bool sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7F;
  BN_lebin2bn(le, 32, y.get());
  BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
  // d = -121665 / 121666
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get());
  BN_set_word(d.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_sub(d.get(), p.get(), d.get());
  BN_one(one.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());
  if (BN_is_zero(x2.get())) {
    BN_zero(x.get());
  } else if (!BN_mod_sqrt(x.get(), x2.get(), p.get(), ctx.get())) {
    ERR_clear_error();
    return false;
  } else {
    BN_mod_sqr(t.get(), x.get(), p.get(), ctx.get());
    if (BN_cmp(t.get(), x2.get()) != 0) return false;
    if (BN_is_odd(x.get()) != sign) BN_sub(x.get(), p.get(), x.get());
  }
  BN_bn2lebinpad(y.get(), out.data(), 32);
  if (BN_is_odd(x.get())) out[31] |= 0x80;
  return true;
}

namespace {

// The seed of a trimmed key that decodes as a public point, if it does.
bool PublicSeed(std::string_view trimmed, std::string& seed) {
  if (trimmed.size() != 64) return false;
  std::array<uint8_t, 32> raw{}, canon{};
  if (utils::detail::HexDecode(trimmed, raw)) return false;
  if (!CanonicalPoint(raw, canon)) return false;
  seed = utils::detail::HexEncode(canon);
  return true;
}

}  // namespace

std::string ClientAEADSeed(std::string_view key) {
  std::string_view t = TrimUnicode(key);
  if (t.empty()) return {};
  std::string seed;
  if (PublicSeed(t, seed)) return seed;
  if (t.size() == 64 || t.size() == 128) {
    std::vector<uint8_t> raw(t.size() / 2);
    if (!utils::detail::HexDecode(t, raw)) {
      auto p = RecoverPublicKey(t);
      if (p) return EncodePoint(*p);
    }
  }
  return std::string(t);
}

std::string ServerAEADSeed(std::string_view key) { return ClientAEADSeed(key); }

}  // namespace veltrane::sudoku
