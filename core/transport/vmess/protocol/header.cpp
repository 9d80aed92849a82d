// Request and response headers.
#include "core/common/crypto/aead.h"
#include "core/common/crypto/cipher.h"
#include "core/common/crypto/hash.h"
#include "core/transport/vmess/protocol/protocol.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace veltrane::transport::vmess::protocol {

namespace {

constexpr std::string_view kCmdKeySuffix = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kAlterSalt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
constexpr std::string_view kAlterRetry = "533eff8a-4113-4b10-b5ce-0f5d76b98cd2";

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (56 - 8 * i));
}
uint64_t U64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

Key16 MD5Of(std::span<const uint8_t> in) {
  Key16 out;
  crypto::MD5(in, out.data());
  return out;
}

std::array<uint8_t, 16> HMACMD5(std::span<const uint8_t> key, std::span<const uint8_t> msg) {
  // Keys here are 16 bytes, within MD5's 64-byte block.
  uint8_t k[64] = {};
  std::memcpy(k, key.data(), std::min<size_t>(key.size(), 64));
  std::vector<uint8_t> inner(64 + msg.size());
  for (int i = 0; i < 64; i++) inner[i] = k[i] ^ 0x36;
  std::memcpy(inner.data() + 64, msg.data(), msg.size());
  Key16 ih = MD5Of(inner);
  uint8_t outer[64 + 16];
  for (int i = 0; i < 64; i++) outer[i] = k[i] ^ 0x5c;
  std::memcpy(outer + 64, ih.data(), 16);
  return MD5Of(outer);
}

// One level of the KDF: HMAC whose hash is the level below (64-byte block,
// 32-byte output); level 0 is HMAC-SHA-256 keyed with the root salt.
std::vector<uint8_t> KDFHash(std::span<const std::string_view> path, std::span<const uint8_t> msg) {
  if (path.empty()) return crypto::HMAC(crypto::Hash::kSHA256, Bytes("VMess AEAD KDF"), msg);
  std::string_view key = path.back();
  auto below = path.first(path.size() - 1);
  uint8_t k[64] = {};
  if (key.size() > 64) {
    auto h = KDFHash(below, Bytes(key));
    std::memcpy(k, h.data(), h.size());
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  std::vector<uint8_t> inner(64 + msg.size());
  for (int i = 0; i < 64; i++) inner[i] = k[i] ^ 0x36;
  std::copy(msg.begin(), msg.end(), inner.begin() + 64);
  auto ih = KDFHash(below, inner);
  std::vector<uint8_t> outer(64 + ih.size());
  for (int i = 0; i < 64; i++) outer[i] = k[i] ^ 0x5c;
  std::copy(ih.begin(), ih.end(), outer.begin() + 64);
  return KDFHash(below, outer);
}

Key16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::string_view> path) {
  auto k = KDF(key, path);
  Key16 out;
  std::memcpy(out.data(), k.data(), 16);
  return out;
}

void Seal(const Key16& key, std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
          std::span<const uint8_t> pt, std::vector<uint8_t>& out) {
  crypto::Aead a(crypto::AeadKind::kAES128GCM, key);
  const size_t at = out.size();
  out.resize(at + pt.size() + crypto::kAeadTagSize);
  a.Seal(nonce, aad, pt, out.data() + at);
}

bool Open(const Key16& key, std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
          std::span<const uint8_t> ct, std::vector<uint8_t>& out) {
  if (ct.size() < crypto::kAeadTagSize) return false;
  crypto::Aead a(crypto::AeadKind::kAES128GCM, key);
  out.resize(ct.size() - crypto::kAeadTagSize);
  return a.Open(nonce, aad, ct, out.data());
}

std::array<uint8_t, 12> Nonce12(std::span<const uint8_t> key, std::initializer_list<std::string_view> path) {
  auto k = KDF(key, path);
  std::array<uint8_t, 12> n;
  std::memcpy(n.data(), k.data(), 12);
  return n;
}

std::string_view Str(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The CFB IV of the legacy header: MD5 of the time four times.
Key16 TimeIV(uint64_t t) {
  uint8_t b[32];
  for (int i = 0; i < 4; i++) PutU64(b + 8 * i, t);
  return MD5Of(b);
}

const Error ErrInvalidRequest = Error::New("vmess: invalid request header");
const Error ErrBadAddress = Error::New("vmess: invalid destination address");

}  // namespace

struct UserTable::Entry {
  utils::UUID id;
  Key16 cmdKey;
  std::unique_ptr<crypto::AesBlock> authKey;  // decrypts AEAD auth ids
  std::vector<utils::UUID> ids;               // primary, then the alternative ids
};

UserTable::UserTable() = default;
UserTable::~UserTable() = default;
UserTable::UserTable(UserTable&&) noexcept = default;
size_t UserTable::size() const { return users_.size(); }
const std::vector<utils::UUID>& UserTable::IDs(size_t i) const { return users_.at(i)->ids; }

void UserTable::Add(const utils::UUID& id, uint16_t alterIds) {
  auto e = std::make_unique<Entry>();
  e->id = id;
  e->cmdKey = CmdKey(id);
  auto ak = KDF16(e->cmdKey, {"AES Auth ID Encryption"});
  e->authKey = std::make_unique<crypto::AesBlock>(ak);
  e->ids.push_back(id);
  for (auto& a : NewAlterIDs(id, alterIds)) e->ids.push_back(a);
  users_.push_back(std::move(e));
}

Result<SecurityChoice> ParseSecurity(std::string_view name) {
  if (name == "auto" || name == "aes-128-gcm") return SecurityChoice{Security::kAES128GCM, false};
  if (name == "chacha20-poly1305") return SecurityChoice{Security::kChaCha20Poly1305, false};
  if (name == "aes-128-cfb") return SecurityChoice{Security::kLegacy, false};
  if (name == "none") return SecurityChoice{Security::kNone, false};
  if (name == "zero") return SecurityChoice{Security::kNone, true};
  return Error::Format("unknown security type: {}", name);
}

Key16 CmdKey(const utils::UUID& id) {
  std::vector<uint8_t> b(id.bytes.begin(), id.bytes.end());
  b.insert(b.end(), kCmdKeySuffix.begin(), kCmdKeySuffix.end());
  return MD5Of(b);
}

std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, std::initializer_list<std::string_view> path) {
  std::vector<std::string_view> p(path);
  auto h = KDFHash(p, key);
  std::array<uint8_t, 32> out;
  std::memcpy(out.data(), h.data(), 32);
  return out;
}

std::vector<utils::UUID> NewAlterIDs(const utils::UUID& primary, uint16_t count) {
  std::vector<utils::UUID> out;
  utils::UUID prev = primary;
  for (uint16_t i = 0; i < count; i++) {
    // MD5 over the previous id and the salt, extended by the retry text
    // until the result differs from the previous id.
    std::vector<uint8_t> msg(prev.bytes.begin(), prev.bytes.end());
    msg.insert(msg.end(), kAlterSalt.begin(), kAlterSalt.end());
    utils::UUID next;
    for (;;) {
      next.bytes = MD5Of(msg);
      if (next != prev) break;
      msg.insert(msg.end(), kAlterRetry.begin(), kAlterRetry.end());
    }
    out.push_back(next);
    prev = next;
  }
  return out;
}

uint32_t FNV1a32(std::span<const uint8_t> b) {
  uint32_t h = 0x811c9dc5;
  for (uint8_t c : b) {
    h ^= c;
    h *= 0x01000193;
  }
  return h;
}

Result<std::vector<uint8_t>> VmessAddr(socks5::AddrView a) {
  if (a.size() < 1 + 2) return ErrBadAddress;
  std::vector<uint8_t> out;
  const size_t n = a.size();
  out.push_back(a[n - 2]);
  out.push_back(a[n - 1]);
  switch (a[0]) {
    case socks5::AtypIPv4:
      if (n != 1 + 4 + 2) return ErrBadAddress;
      out.push_back(1);
      break;
    case socks5::AtypDomainName:
      if (n < 2 + 2 || n != size_t(2 + a[1] + 2) || a[1] == 0) return ErrBadAddress;
      out.push_back(2);
      break;
    case socks5::AtypIPv6:
      if (n != 1 + 16 + 2) return ErrBadAddress;
      out.push_back(3);
      break;
    default: return ErrBadAddress;
  }
  out.insert(out.end(), a.begin() + 1, a.end() - 2);
  return out;
}

Result<std::pair<socks5::Addr, size_t>> ParseVmessAddr(std::span<const uint8_t> b) {
  std::pair<socks5::Addr, size_t> r{{}, 0};
  if (b.size() < 3) return r;
  size_t alen = 0;
  uint8_t atyp = 0;
  size_t skip = 0;
  switch (b[2]) {
    case 1: atyp = socks5::AtypIPv4, alen = 4; break;
    case 3: atyp = socks5::AtypIPv6, alen = 16; break;
    case 2:
      if (b.size() < 4) return r;
      if (b[3] == 0) return ErrBadAddress;
      atyp = socks5::AtypDomainName, alen = size_t(b[3]) + 1, skip = 0;
      break;
    default: return ErrBadAddress;
  }
  if (b.size() < 3 + alen) return r;
  r.first.push_back(atyp);
  r.first.insert(r.first.end(), b.begin() + 3 + skip, b.begin() + 3 + alen);
  r.first.push_back(b[0]);
  r.first.push_back(b[1]);
  r.second = 3 + alen;
  return r;
}

Result<std::vector<uint8_t>> EncodeRequest(const RequestHeader& h) {
  if (h.padding.size() > 15) return ErrInvalidRequest;
  std::vector<uint8_t> out;
  out.reserve(64 + h.addr.size());
  out.push_back(1);
  out.insert(out.end(), h.bodyIV.begin(), h.bodyIV.end());
  out.insert(out.end(), h.bodyKey.begin(), h.bodyKey.end());
  out.push_back(h.responseAuth);
  out.push_back(h.option);
  out.push_back(uint8_t(h.padding.size() << 4 | uint8_t(h.security)));
  out.push_back(0);
  out.push_back(h.command);
  if (h.command != kCommandMux) {
    auto a = VmessAddr(h.addr);
    if (!a) return a.error();
    out.insert(out.end(), a->begin(), a->end());
  }
  out.insert(out.end(), h.padding.begin(), h.padding.end());
  uint8_t f[4];
  PutU32(f, FNV1a32(out));
  out.insert(out.end(), f, f + 4);
  return out;
}

Result<DecodedRequest> DecodeRequest(std::span<const uint8_t> b) {
  DecodedRequest d;
  constexpr size_t kFixed = 1 + 16 + 16 + 1 + 1 + 1 + 1 + 1;
  if (b.size() < kFixed) return d;
  if (b[0] != 1) return ErrInvalidRequest;
  RequestHeader& h = d.header;
  std::memcpy(h.bodyIV.data(), &b[1], 16);
  std::memcpy(h.bodyKey.data(), &b[17], 16);
  h.responseAuth = b[33];
  h.option = b[34];
  const size_t plen = b[35] >> 4;
  h.security = Security(b[35] & 0x0f);
  h.command = b[37];
  size_t at = kFixed;
  if (h.command != kCommandMux) {
    auto a = ParseVmessAddr(b.subspan(at));
    if (!a) return a.error();
    if (a->second == 0) return d;
    h.addr = std::move(a->first);
    at += a->second;
  }
  if (b.size() < at + plen + 4) return d;
  h.padding.assign(b.begin() + at, b.begin() + at + plen);
  at += plen;
  if (U32(&b[at]) != FNV1a32(b.first(at))) return Error::New("vmess: invalid request checksum");
  d.size = at + 4;
  return d;
}

std::vector<uint8_t> SealAEAD(const Key16& cmdKey, std::span<const uint8_t> plain, int64_t unixTime,
                              const SealRandoms& r) {
  uint8_t id[16];
  PutU64(id, uint64_t(unixTime));
  std::memcpy(id + 8, r.authRandom.data(), 4);
  PutU32(id + 12, uint32_t(crc32(0, id, 12)));
  crypto::AesBlock(KDF16(cmdKey, {"AES Auth ID Encryption"})).Encrypt(id, id);
  const std::string_view ids = Str(id), nonce = Str(r.nonce);

  std::vector<uint8_t> out(id, id + 16);
  uint8_t len[2];
  PutU16(len, uint16_t(plain.size()));
  Seal(KDF16(cmdKey, {"VMess Header AEAD Key_Length", ids, nonce}),
       Nonce12(cmdKey, {"VMess Header AEAD Nonce_Length", ids, nonce}), std::span<const uint8_t>(id, 16), len, out);
  out.insert(out.end(), r.nonce.begin(), r.nonce.end());
  Seal(KDF16(cmdKey, {"VMess Header AEAD Key", ids, nonce}), Nonce12(cmdKey, {"VMess Header AEAD Nonce", ids, nonce}),
       std::span<const uint8_t>(id, 16), plain, out);
  return out;
}

std::vector<uint8_t> SealLegacy(const utils::UUID& primary, const utils::UUID& authID, std::span<const uint8_t> plain,
                                int64_t unixTime) {
  uint8_t t[8];
  PutU64(t, uint64_t(unixTime));
  auto auth = HMACMD5(authID.bytes, t);
  std::vector<uint8_t> out(auth.begin(), auth.end());
  const size_t at = out.size();
  out.insert(out.end(), plain.begin(), plain.end());
  auto ks = crypto::NewKeystream(crypto::StreamAlg::kAESCFB, CmdKey(primary), TimeIV(uint64_t(unixTime)), false);
  ks->Xor(out.data() + at, out.data() + at, plain.size());
  return out;
}

namespace {

// The AEAD form at the front of b, for the user whose auth key opened the id.
Result<ParsedRequest> ParseAEAD(std::span<const uint8_t> b, const UserTable::Entry& u, std::span<const uint8_t, 16> id) {
  ParsedRequest p;
  if (b.size() < 16 + 18 + 8) return p;
  const std::string_view ids = Str(id), nonce = Str(b.subspan(34, 8));
  const Key16& k = u.cmdKey;
  std::vector<uint8_t> len;
  if (!Open(KDF16(k, {"VMess Header AEAD Key_Length", ids, nonce}),
            Nonce12(k, {"VMess Header AEAD Nonce_Length", ids, nonce}), id, b.subspan(16, 18), len))
    return Error::New("vmess: failed to open the header length");
  const size_t n = U16(len.data());
  if (b.size() < 42 + n + 16) return p;
  std::vector<uint8_t> plain;
  if (!Open(KDF16(k, {"VMess Header AEAD Key", ids, nonce}), Nonce12(k, {"VMess Header AEAD Nonce", ids, nonce}), id,
            b.subspan(42, n + 16), plain))
    return Error::New("vmess: failed to open the header");
  auto d = DecodeRequest(plain);
  if (!d) return d.error();
  if (d->size != plain.size()) return ErrInvalidRequest;
  p.header = std::move(d->header);
  p.aead = true;
  p.size = 42 + n + 16;
  return p;
}

}  // namespace

Result<ParsedRequest> ParseSealedRequest(std::span<const uint8_t> b, const UserTable& users, int64_t now,
                                         const std::function<bool(std::span<const uint8_t, 16>)>& seen) {
  ParsedRequest none;
  if (b.size() < 16) return none;
  std::span<const uint8_t, 16> id(b.data(), 16);
  const int64_t maxDiff = kMaxTimeDiff.count();
  for (size_t i = 0; i < users.entries().size(); i++) {
    const auto& u = *users.entries()[i];
    uint8_t plain[16];
    u.authKey->Decrypt(id.data(), plain);
    if (U32(plain + 12) != uint32_t(crc32(0, plain, 12))) continue;
    const int64_t t = int64_t(U64(plain));
    if (t < now - maxDiff || t > now + maxDiff) return Error::New("vmess: invalid auth id: time out of range");
    auto p = ParseAEAD(b, u, id);
    if (!p || p->size == 0) return p;
    if (seen && seen(id)) return Error::New("vmess: replayed request");
    p->user = i;
    return p;
  }
  // The legacy form: an HMAC of a time within range under any id.
  for (size_t i = 0; i < users.entries().size(); i++) {
    const auto& u = *users.entries()[i];
    if (u.ids.size() < 2) continue;
    for (const auto& alt : u.ids) {
      for (int64_t t = now - maxDiff; t <= now + maxDiff; t++) {
        uint8_t tb[8];
        PutU64(tb, uint64_t(t));
        auto h = HMACMD5(alt.bytes, tb);
        if (std::memcmp(h.data(), b.data(), 16) != 0) continue;
        return ParseLegacyRequest(b, users, i, t);
      }
    }
  }
  return Error::New("vmess: invalid user");
}

std::array<uint8_t, 16> LegacyAuth(const utils::UUID& id, int64_t unixTime) {
  uint8_t tb[8];
  PutU64(tb, uint64_t(unixTime));
  auto h = HMACMD5(id.bytes, tb);
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), h.data(), 16);
  return out;
}

Result<ParsedRequest> ParseLegacyRequest(std::span<const uint8_t> b, const UserTable& users, size_t user,
                                         int64_t unixTime) {
  const auto& u = *users.entries().at(user);
  // The header decrypts as far as bytes have come.
  constexpr size_t kMaxPlain = 38 + 3 + 256 + 15 + 4;
  if (b.size() < 16) return ParsedRequest{};
  std::vector<uint8_t> plain(b.begin() + 16, b.begin() + 16 + std::min(b.size() - 16, kMaxPlain));
  auto ks = crypto::NewKeystream(crypto::StreamAlg::kAESCFB, u.cmdKey, TimeIV(uint64_t(unixTime)), true);
  ks->Xor(plain.data(), plain.data(), plain.size());
  auto d = DecodeRequest(plain);
  if (!d) return d.error();
  ParsedRequest p;
  if (d->size == 0) return p;
  p.user = user;
  p.aead = false;
  p.header = std::move(d->header);
  p.size = 16 + d->size;
  return p;
}

BodyKeys ResponseKeys(const RequestHeader& h, bool aead) {
  BodyKeys k;
  if (aead) {
    auto a = crypto::Digest(crypto::Hash::kSHA256, h.bodyKey);
    auto b = crypto::Digest(crypto::Hash::kSHA256, h.bodyIV);
    std::memcpy(k.key.data(), a.data(), 16);
    std::memcpy(k.iv.data(), b.data(), 16);
  } else {
    k.key = MD5Of(h.bodyKey);
    k.iv = MD5Of(h.bodyIV);
  }
  return k;
}

std::vector<uint8_t> SealResponse(const BodyKeys& resp, uint8_t responseAuth, bool aead) {
  const uint8_t plain[4] = {responseAuth, 0, 0, 0};
  std::vector<uint8_t> out;
  if (!aead) {
    out.assign(plain, plain + 4);
    auto ks = crypto::NewKeystream(crypto::StreamAlg::kAESCFB, resp.key, resp.iv, false);
    ks->Xor(out.data(), out.data(), out.size());
    return out;
  }
  uint8_t len[2];
  PutU16(len, 4);
  Seal(KDF16(resp.key, {"AEAD Resp Header Len Key"}), Nonce12(resp.iv, {"AEAD Resp Header Len IV"}), {}, len, out);
  Seal(KDF16(resp.key, {"AEAD Resp Header Key"}), Nonce12(resp.iv, {"AEAD Resp Header IV"}), {}, plain, out);
  return out;
}

Result<size_t> OpenResponse(std::span<const uint8_t> b, const BodyKeys& resp, uint8_t responseAuth, bool aead) {
  std::vector<uint8_t> plain;
  size_t size = 0;
  if (!aead) {
    if (b.size() < 4) return size_t(0);
    plain.assign(b.begin(), b.begin() + std::min<size_t>(b.size(), 4 + 255));
    auto ks = crypto::NewKeystream(crypto::StreamAlg::kAESCFB, resp.key, resp.iv, true);
    ks->Xor(plain.data(), plain.data(), plain.size());
    size = 4 + size_t(plain[3]);
    if (b.size() < size) return size_t(0);
  } else {
    if (b.size() < 18) return size_t(0);
    std::vector<uint8_t> len;
    if (!Open(KDF16(resp.key, {"AEAD Resp Header Len Key"}), Nonce12(resp.iv, {"AEAD Resp Header Len IV"}), {},
              b.first(18), len))
      return Error::New("vmess: failed to open the response header length");
    const size_t n = U16(len.data());
    if (b.size() < 18 + n + 16) return size_t(0);
    if (!Open(KDF16(resp.key, {"AEAD Resp Header Key"}), Nonce12(resp.iv, {"AEAD Resp Header IV"}), {},
              b.subspan(18, n + 16), plain))
      return Error::New("vmess: failed to open the response header");
    if (plain.size() < 4 || plain.size() != 4 + size_t(plain[3]))
      return Error::New("vmess: invalid response header");
    size = 18 + n + 16;
  }
  if (plain[0] != responseAuth) return Error::New("vmess: unexpected response header");
  return size;
}

}  // namespace veltrane::transport::vmess::protocol
