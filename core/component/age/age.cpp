#include "core/component/age/age.h"

#include "core/common/base64/base64.h"
#include "core/common/crypto/aead.h"
#include "core/common/crypto/hash.h"
#include "core/common/crypto/hpke.h"
#include "core/common/crypto/x25519.h"
#include "core/common/crypto/xwing.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <openssl/rand.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace veltrane::age {

namespace {

constexpr std::string_view kIntro = "age-encryption.org/v1\n";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::string_view kHybridLabel = "age-encryption.org/mlkem768x25519";
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kColumns = 64;

using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Bytes Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info, size_t n) {
  auto prk = crypto::HKDFExtract(crypto::Hash::kSHA256, salt, ikm);
  Bytes out(n);
  crypto::HKDFExpand(crypto::Hash::kSHA256, prk, AsBytes(info), out);
  return out;
}

// The canonical unpadded base64 only: the shared decoder accepts trailing
// bits and line breaks, which the format does not.
Result<std::string> StrictRaw64(std::string_view s) {
  if (s.find_first_of("\r\n=") != std::string_view::npos) return Error::New("malformed base64");
  auto d = base64::Decode(s, base64::Alphabet::kStd, base64::Padding::kUnpadded);
  if (!d) return Error::New("malformed base64");
  if (base64::Encode(*d, base64::Alphabet::kStd, base64::Padding::kUnpadded) != s) {
    return Error::New("non-canonical base64");
  }
  return d;
}

// ---- Bech32 ----

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

uint32_t Polymod(const std::vector<uint8_t>& v) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t x : v) {
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ x;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

std::vector<uint8_t> HrpExpand(std::string_view hrp) {
  std::vector<uint8_t> v;
  for (char c : hrp) v.push_back(static_cast<uint8_t>(c) >> 5);
  v.push_back(0);
  for (char c : hrp) v.push_back(static_cast<uint8_t>(c) & 31);
  return v;
}

bool ConvertBits(std::span<const uint8_t> in, int from, int to, bool pad, std::vector<uint8_t>& out) {
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t maxv = (1u << to) - 1;
  for (uint8_t v : in) {
    if ((v >> from) != 0) return false;
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
    }
  }
  if (pad) {
    if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
    return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return o;
}

std::string Upper(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return o;
}

// ---- the identity list ----

std::mutex g_keys_mu;
std::vector<std::string> g_keys;

std::vector<std::string> GlobalKeys() {
  std::lock_guard lock(g_keys_mu);
  return g_keys;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Calls fn with each key line (blank and "#" lines skipped) and its number.
template <typename F>
Error EachKeyLine(std::string_view text, F fn) {
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    if (line.empty() || line.front() == '#') continue;
    if (Error e = fn(line, lineNo)) return e;
  }
  return Error();
}

// ---- the header ----

struct Stanza {
  std::vector<std::string> args;
  std::string body;
};

// Reads the next "\n"-terminated line of file from pos.
bool NextLine(std::string_view file, size_t& pos, std::string_view& line) {
  size_t nl = file.find('\n', pos);
  if (nl == std::string_view::npos) return false;
  line = file.substr(pos, nl - pos);
  pos = nl + 1;
  return true;
}

std::vector<std::string> SplitArgs(std::string_view s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t sp = s.find(' ', at);
    out.emplace_back(s.substr(at, sp == std::string_view::npos ? std::string_view::npos : sp - at));
    if (sp == std::string_view::npos) break;
    at = sp + 1;
  }
  return out;
}

bool ValidArg(std::string_view a) {
  if (a.empty()) return false;
  for (char c : a) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

struct Header {
  std::vector<Stanza> stanzas;
  std::string mac;  // 32 bytes
  size_t macInputEnd = 0;
  size_t payloadStart = 0;
};

Result<Header> ParseHeader(std::string_view file) {
  if (file.substr(0, kIntro.size()) != kIntro) return Error::New("not an age v1 file");
  Header h;
  size_t pos = kIntro.size();
  for (;;) {
    std::string_view line;
    const size_t lineStart = pos;
    if (!NextLine(file, pos, line)) return Error::New("malformed age header: unexpected end");
    if (line.substr(0, 4) == "--- ") {
      auto mac = StrictRaw64(line.substr(4));
      if (!mac || mac->size() != 32) return Error::New("malformed age header: bad MAC line");
      h.mac = std::move(*mac);
      h.macInputEnd = lineStart + 3;
      h.payloadStart = pos;
      return h;
    }
    if (line.substr(0, 3) != "-> ") return Error::New("malformed age header: expected a stanza");
    Stanza st;
    st.args = SplitArgs(line.substr(3));
    for (const auto& a : st.args) {
      if (!ValidArg(a)) return Error::New("malformed age header: bad stanza argument");
    }
    for (;;) {
      std::string_view b;
      if (!NextLine(file, pos, b)) return Error::New("malformed age header: unexpected end");
      if (b.size() > kColumns) return Error::New("malformed age header: stanza line too long");
      auto d = StrictRaw64(b);
      if (!d) return Error::New("malformed age header: bad stanza body");
      st.body += *d;
      if (b.size() < kColumns) break;
    }
    h.stanzas.push_back(std::move(st));
  }
}

std::string FormatStanza(const Stanza& st) {
  std::string s = "->";
  for (const auto& a : st.args) s += " " + a;
  s += "\n";
  std::string b = base64::Encode(st.body, base64::Alphabet::kStd, base64::Padding::kUnpadded);
  for (size_t i = 0;; i += kColumns) {
    std::string_view part = std::string_view(b).substr(std::min(i, b.size()), kColumns);
    s.append(part).push_back('\n');
    if (part.size() < kColumns) break;
  }
  return s;
}

Bytes HeaderMac(std::span<const uint8_t> fileKey, std::string_view headerUpToDashes) {
  auto key = Hkdf(fileKey, {}, "header", 32);
  return crypto::HMAC(crypto::Hash::kSHA256, key, AsBytes(headerUpToDashes));
}

std::array<uint8_t, crypto::kAeadNonceSize> ChunkNonce(uint64_t counter, bool last) {
  std::array<uint8_t, crypto::kAeadNonceSize> n{};
  for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

// The file key from an X25519 stanza when the identity opens it.
std::optional<Bytes> UnwrapX25519(const Stanza& st, const X25519Identity& id) {
  if (st.args.size() != 2 || st.args[0] != "X25519") return std::nullopt;
  auto share = StrictRaw64(st.args[1]);
  if (!share || share->size() != 32 || st.body.size() != 32) return std::nullopt;
  std::array<uint8_t, 32> peer;
  std::copy(share->begin(), share->end(), peer.begin());
  auto shared = crypto::x25519::Shared(id.secret, peer);
  if (!shared) return std::nullopt;
  Bytes salt(share->begin(), share->end());
  auto pub = id.Public();
  salt.insert(salt.end(), pub.begin(), pub.end());
  auto wrapKey = Hkdf(*shared, salt, kX25519Label, 32);
  crypto::Aead aead(crypto::AeadKind::kChaCha20Poly1305, wrapKey);
  Bytes key(16);
  std::array<uint8_t, crypto::kAeadNonceSize> zero{};
  if (!aead.Open(zero, {}, AsBytes(st.body), key.data())) return std::nullopt;
  OPENSSL_cleanse(shared->data(), shared->size());
  return key;
}

// The HPKE context of a hybrid stanza (X-Wing, HKDF-SHA256, ChaCha20-Poly1305).
std::unique_ptr<crypto::hpke::Context> HybridContext(std::span<const uint8_t> shared) {
  return crypto::hpke::KeyScheduleBase(crypto::xwing::kHpkeKem, crypto::AeadKind::kChaCha20Poly1305, shared,
                                       AsBytes(kHybridLabel));
}

std::optional<Bytes> UnwrapHybrid(const Stanza& st, const HybridIdentity& id) {
  if (st.args.size() != 2 || st.args[0] != "mlkem768x25519") return std::nullopt;
  auto share = StrictRaw64(st.args[1]);
  if (!share || share->size() != crypto::xwing::kCiphertextSize || st.body.size() != 32) return std::nullopt;
  auto shared = crypto::xwing::Decapsulate(AsBytes(*share), id.seed);
  if (!shared) return std::nullopt;
  auto ctx = HybridContext(*shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  auto key = ctx->Open({}, AsBytes(st.body));
  if (!key) return std::nullopt;
  return std::move(*key);
}

std::optional<Bytes> Unwrap(const Stanza& st, const Identity& id) {
  if (const auto* x = std::get_if<X25519Identity>(&id)) return UnwrapX25519(st, *x);
  return UnwrapHybrid(st, std::get<HybridIdentity>(id));
}

void Cleanse(Identity& id) {
  if (auto* x = std::get_if<X25519Identity>(&id)) {
    OPENSSL_cleanse(x->secret.data(), x->secret.size());
  } else {
    auto& h = std::get<HybridIdentity>(id);
    OPENSSL_cleanse(h.seed.data(), h.seed.size());
  }
}

Result<std::string> ReadAll(const std::string& path, std::istream& in) {
  if (path == "-") return std::string(std::istreambuf_iterator<char>(in), {});
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error::Format("open {}: cannot read the file", path);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  if (f.bad()) return Error::Format("read {}: failed", path);
  return s;
}

// A decrypted target holds the configuration's secrets: owner-only.
Error WriteAll(const std::string& path, std::string_view data, std::ostream& out, mode_t mode) {
  if (path == "-") {
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return out ? Error() : Error::New("write to standard output failed");
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::Format("create {}: {}", path, std::strerror(errno));
  ::fchmod(fd, mode);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return Error::Format("write {}: {}", path, std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Error::Format("write {}: {}", path, std::strerror(errno));
  return Error();
}

std::string CreatedNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s(buf);
  // +hhmm to +hh:mm, or Z in UTC.
  if (s.size() >= 5) {
    std::string zone = s.substr(s.size() - 5);
    s.resize(s.size() - 5);
    s += zone == "+0000" ? "Z" : zone.substr(0, 3) + ":" + zone.substr(3);
  }
  return s;
}

// Opens each chunk where it lies and moves its plaintext down behind the
// previous one, so a large file needs no second buffer.
Error DecryptInPlace(std::string& buf, const std::vector<Identity>& ids) {
  if (ids.empty()) return Error::New("no identities specified");
  const std::string_view file = buf;
  auto h = ParseHeader(file);
  if (!h) return h.error();
  std::optional<Bytes> fileKey;
  for (const auto& st : h->stanzas) {
    for (const auto& id : ids) {
      if ((fileKey = Unwrap(st, id))) break;
    }
    if (fileKey) break;
  }
  if (!fileKey) return Error::New("no identity matched any of the recipients");
  auto mac = HeaderMac(*fileKey, file.substr(0, h->macInputEnd));
  if (mac.size() != h->mac.size() || CRYPTO_memcmp(mac.data(), h->mac.data(), mac.size()) != 0) {
    return Error::New("bad header MAC");
  }
  size_t at = h->payloadStart;
  if (buf.size() - at < 16) return Error::New("payload nonce is missing");
  auto payloadKey = Hkdf(*fileKey, AsBytes(file.substr(at, 16)), "payload", 32);
  OPENSSL_cleanse(fileKey->data(), fileKey->size());
  at += 16;
  crypto::Aead aead(crypto::AeadKind::kChaCha20Poly1305, payloadKey);
  auto* base = reinterpret_cast<uint8_t*>(buf.data());
  size_t written = 0;
  constexpr size_t kSealed = kChunk + crypto::kAeadTagSize;
  for (uint64_t counter = 0;; ++counter) {
    const size_t left = buf.size() - at;
    if (left < crypto::kAeadTagSize) return Error::New("payload is truncated");
    const bool last = left <= kSealed;
    const size_t sealed = std::min(left, kSealed);
    if (last && sealed == crypto::kAeadTagSize && counter > 0) return Error::New("last payload chunk is empty");
    if (!aead.Open(ChunkNonce(counter, last), {}, {base + at, sealed}, base + at)) {
      return Error::New(last ? "payload chunk does not open (damaged or truncated)" : "payload chunk does not open");
    }
    const size_t plain = sealed - crypto::kAeadTagSize;
    std::memmove(base + written, base + at, plain);
    written += plain;
    at += sealed;
    if (last) {
      buf.resize(written);
      return Error();
    }
  }
}

}  // namespace

std::string Bech32Encode(std::string_view hrp, std::span<const uint8_t> data) {
  std::string lhrp = Lower(hrp);
  std::vector<uint8_t> five;
  ConvertBits(data, 8, 5, true, five);
  auto v = HrpExpand(lhrp);
  v.insert(v.end(), five.begin(), five.end());
  v.insert(v.end(), 6, 0);
  uint32_t mod = Polymod(v) ^ 1;
  std::string s = lhrp + "1";
  for (uint8_t x : five) s.push_back(kCharset[x]);
  for (int i = 0; i < 6; ++i) s.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  // Upper-case hrp gives an upper-case string.
  return hrp == lhrp ? s : Upper(s);
}

Result<std::pair<std::string, std::vector<uint8_t>>> Bech32Decode(std::string_view text) {
  if (Lower(text) != text && Upper(text) != text) return Error::New("mixed case");
  std::string s = Lower(text);
  size_t sep = s.rfind('1');
  if (sep == std::string::npos || sep < 1 || sep + 7 > s.size()) return Error::New("separator '1' at invalid position");
  std::string hrp = s.substr(0, sep);
  for (char c : hrp) {
    if (c < 33 || c > 126) return Error::New("invalid character in the human-readable part");
  }
  std::vector<uint8_t> data;
  for (char c : std::string_view(s).substr(sep + 1)) {
    size_t at = kCharset.find(c);
    if (at == std::string_view::npos) return Error::New("invalid character in the data part");
    data.push_back(static_cast<uint8_t>(at));
  }
  auto v = HrpExpand(hrp);
  v.insert(v.end(), data.begin(), data.end());
  if (Polymod(v) != 1) return Error::New("invalid checksum");
  data.resize(data.size() - 6);
  std::vector<uint8_t> out;
  if (!ConvertBits(data, 5, 8, false, out)) return Error::New("invalid data padding");
  return std::pair{hrp, out};
}

std::array<uint8_t, 32> X25519Identity::Public() const { return crypto::x25519::PublicFromPrivate(secret); }
std::string X25519Identity::String() const { return Bech32Encode("AGE-SECRET-KEY-", secret); }
std::string X25519Recipient::String() const { return Bech32Encode("age", key); }
std::vector<uint8_t> HybridIdentity::Public() const { return crypto::xwing::PublicKey(seed); }
std::string HybridIdentity::String() const { return Bech32Encode("AGE-SECRET-KEY-PQ-", seed); }
std::string HybridRecipient::String() const { return Bech32Encode("age1pq", key); }

Result<std::vector<Identity>> parseIdentities(std::string_view text) {
  std::vector<Identity> ids;
  Error err = EachKeyLine(text, [&](std::string_view line, size_t n) -> Error {
    if (line.rfind("AGE-PLUGIN-", 0) == 0) return Error::Format("identity at line {}: plugins are not supported", n);
    auto d = Bech32Decode(line);
    const bool pq = d && d->first == "age-secret-key-pq-";
    if (!d || (!pq && d->first != "age-secret-key-") || Upper(line) != line || d->second.size() != 32) {
      if (d) OPENSSL_cleanse(d->second.data(), d->second.size());
      return Error::Format("malformed secret key at line {}", n);
    }
    if (pq) {
      HybridIdentity id;
      std::copy(d->second.begin(), d->second.end(), id.seed.begin());
      ids.push_back(id);
    } else {
      X25519Identity id;
      std::copy(d->second.begin(), d->second.end(), id.secret.begin());
      ids.push_back(id);
    }
    OPENSSL_cleanse(d->second.data(), d->second.size());
    return Error();
  });
  if (err) return err;
  if (ids.empty()) return Error::New("no secret keys found");
  return ids;
}

Result<std::vector<Recipient>> parseRecipients(std::string_view text) {
  std::vector<Recipient> rs;
  Error err = EachKeyLine(text, [&](std::string_view line, size_t n) -> Error {
    auto d = Bech32Decode(line);
    if (d && d->first == "age1pq" && Lower(line) == line && d->second.size() == crypto::xwing::kPublicKeySize) {
      rs.push_back(HybridRecipient{std::move(d->second)});
      return Error();
    }
    if (!d || d->first != "age" || Lower(line) != line || d->second.size() != 32) {
      return Error::Format("malformed recipient at line {}", n);
    }
    X25519Recipient r;
    std::copy(d->second.begin(), d->second.end(), r.key.begin());
    rs.push_back(r);
    return Error();
  });
  if (err) return err;
  if (rs.empty()) return Error::New("no recipients found");
  return rs;
}

Recipient convertToRecipient(const Identity& id) {
  if (const auto* x = std::get_if<X25519Identity>(&id)) return X25519Recipient{x->Public()};
  return HybridRecipient{std::get<HybridIdentity>(id).Public()};
}

Result<std::string> Encrypt(std::string_view plaintext, const std::vector<Recipient>& to) {
  if (to.empty()) return Error::New("no recipients specified");
  size_t hybrid = 0;
  for (const auto& r : to) hybrid += std::holds_alternative<HybridRecipient>(r);
  // A classic stanza beside a post-quantum one would let a future attacker
  // open the file through the classic one.
  if (hybrid != 0 && hybrid != to.size()) {
    return Error::New("incompatible recipients: post-quantum recipients cannot be mixed with X25519 ones");
  }
  Bytes fileKey(16);
  if (RAND_bytes(fileKey.data(), static_cast<int>(fileKey.size())) != 1) return Error::New("no random bytes");
  std::string header(kIntro);
  for (const auto& any : to) {
    if (const auto* h = std::get_if<HybridRecipient>(&any)) {
      auto enc = crypto::xwing::Encapsulate(h->key);
      if (!enc) return Error::New("bad mlkem768x25519 recipient");
      auto ctx = HybridContext(enc->secret);
      OPENSSL_cleanse(enc->secret.data(), enc->secret.size());
      auto sealed = ctx->Seal({}, fileKey);
      header += FormatStanza({{"mlkem768x25519", base64::Encode(enc->ciphertext, base64::Alphabet::kStd, base64::Padding::kUnpadded)},
                              std::string(sealed.begin(), sealed.end())});
      continue;
    }
    const auto& r = std::get<X25519Recipient>(any);
    auto eph = crypto::x25519::GeneratePrivate();
    auto share = crypto::x25519::PublicFromPrivate(eph);
    auto shared = crypto::x25519::Shared(eph, r.key);
    OPENSSL_cleanse(eph.data(), eph.size());
    if (!shared) return Error::New("bad X25519 recipient");
    Bytes salt(share.begin(), share.end());
    salt.insert(salt.end(), r.key.begin(), r.key.end());
    auto wrapKey = Hkdf(*shared, salt, kX25519Label, 32);
    crypto::Aead aead(crypto::AeadKind::kChaCha20Poly1305, wrapKey);
    std::string body(16 + crypto::kAeadTagSize, '\0');
    std::array<uint8_t, crypto::kAeadNonceSize> zero{};
    aead.Seal(zero, {}, fileKey, reinterpret_cast<uint8_t*>(body.data()));
    header += FormatStanza({{"X25519", base64::Encode(share, base64::Alphabet::kStd, base64::Padding::kUnpadded)}, body});
  }
  header += "---";
  auto mac = HeaderMac(fileKey, header);
  header.push_back(' ');
  header += base64::Encode(mac, base64::Alphabet::kStd, base64::Padding::kUnpadded);
  header.push_back('\n');

  std::array<uint8_t, 16> nonce;
  RAND_bytes(nonce.data(), nonce.size());
  auto payloadKey = Hkdf(fileKey, nonce, "payload", 32);
  OPENSSL_cleanse(fileKey.data(), fileKey.size());
  crypto::Aead aead(crypto::AeadKind::kChaCha20Poly1305, payloadKey);
  std::string out = header;
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  const size_t chunks = plaintext.empty() ? 1 : (plaintext.size() + kChunk - 1) / kChunk;
  out.reserve(out.size() + plaintext.size() + chunks * crypto::kAeadTagSize);
  for (size_t i = 0; i < chunks; ++i) {
    auto part = plaintext.substr(std::min(i * kChunk, plaintext.size()), kChunk);
    size_t at = out.size();
    out.resize(at + part.size() + crypto::kAeadTagSize);
    aead.Seal(ChunkNonce(i, i + 1 == chunks), {}, AsBytes(part), reinterpret_cast<uint8_t*>(out.data() + at));
  }
  return out;
}

Result<std::string> Decrypt(std::string_view file, const std::vector<Identity>& ids) {
  std::string buf(file);
  if (Error e = DecryptInPlace(buf, ids)) return e;
  return buf;
}

std::string Armor(std::string_view binary) {
  std::string b = base64::Encode(binary);
  std::string s(kArmorHeader);
  s += "\n";
  for (size_t i = 0; i < b.size(); i += kColumns) s.append(b, i, kColumns).push_back('\n');
  s.append(kArmorFooter).push_back('\n');
  return s;
}

Result<std::string> Dearmor(std::string_view text) {
  text = TrimSpace(text);
  if (text.substr(0, kArmorHeader.size()) != kArmorHeader) return Error::New("armor: invalid header");
  if (text.size() < kArmorFooter.size() || text.substr(text.size() - kArmorFooter.size()) != kArmorFooter) {
    return Error::New("armor: invalid footer");
  }
  text = text.substr(kArmorHeader.size(), text.size() - kArmorHeader.size() - kArmorFooter.size());
  bool ended = false;
  size_t pos = 0;
  if (text.substr(0, 2) == "\r\n") {
    pos = 2;
  } else if (text.substr(0, 1) == "\n") {
    pos = 1;
  } else {
    return Error::New("armor: invalid header");
  }
  // The lines are checked here and decoded in one pass below, breaks and all
  // (the decoder skips them), without gathering them into a copy first.
  const size_t bodyStart = pos;
  size_t chars = 0;
  std::string_view lastLine;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return Error::New("armor: invalid footer");
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (ended) return Error::New("armor: data after the last short line");
    if (line.size() > kColumns || line.empty()) return Error::New("armor: line of wrong length");
    if (line.find('\r') != std::string_view::npos) return Error::New("armor: malformed base64");
    if (line.size() < kColumns) ended = true;
    chars += line.size();
    lastLine = line;
  }
  if (chars % 4 != 0) return Error::New("armor: malformed base64");
  auto d = base64::Decode(text.substr(bodyStart));
  if (!d) return Error::New("armor: malformed base64");
  // Only the last group can carry stray bits past the data; every line holds
  // whole groups, so it lies in the last line.
  if (!d->empty()) {
    const size_t tail = d->size() % 3 == 0 ? 3 : d->size() % 3;
    if (base64::Encode(std::string_view(*d).substr(d->size() - tail)) != lastLine.substr(lastLine.size() - 4)) {
      return Error::New("armor: malformed base64");
    }
  }
  return d;
}

bool IsEncrypted(std::string_view data) { return data.starts_with(kArmorHeader) || data.starts_with(kBinaryIntro); }

Result<std::string> DecryptBytes(std::string_view data, const std::vector<std::string>& identities) {
  const bool armored = data.starts_with(kArmorHeader);
  if (!armored && !data.starts_with(kBinaryIntro)) return std::string(data);
  std::vector<Identity> ids;
  auto add = [&](const std::string& text) -> Error {
    auto parsed = parseIdentities(text);
    if (!parsed) return parsed.error();
    ids.insert(ids.end(), parsed->begin(), parsed->end());
    return Error();
  };
  for (const auto& t : identities) {
    if (Error e = add(t)) return e;
  }
  for (const auto& t : GlobalKeys()) {
    if (Error e = add(t)) return e;
  }
  auto bin = armored ? Dearmor(data) : Result<std::string>(std::string(data));
  if (!bin) return bin.error();
  Error err = DecryptInPlace(*bin, ids);
  for (auto& id : ids) Cleanse(id);
  if (err) return err;
  return std::move(*bin);
}

Result<std::string> EncryptBytes(std::string_view data, const std::vector<std::string>& recipients) {
  std::vector<Recipient> rs;
  for (const auto& t : recipients) {
    auto parsed = parseRecipients(t);
    if (!parsed) return parsed.error();
    rs.insert(rs.end(), parsed->begin(), parsed->end());
  }
  auto bin = Encrypt(data, rs);
  if (!bin) return bin.error();
  return Armor(*bin);
}

Result<std::vector<std::string>> ToPublicKeys(const std::vector<std::string>& identities) {
  std::vector<std::string> out;
  for (const auto& t : identities) {
    auto parsed = parseIdentities(t);
    if (!parsed) return parsed.error();
    for (const auto& id : *parsed) out.push_back(std::visit([](const auto& r) { return r.String(); }, convertToRecipient(id)));
  }
  return out;
}

Result<KeyPair> GenX25519KeyPair() {
  X25519Identity id{crypto::x25519::GeneratePrivate()};
  KeyPair kp{id.String(), std::visit([](const auto& r) { return r.String(); }, convertToRecipient(id))};
  OPENSSL_cleanse(id.secret.data(), id.secret.size());
  return kp;
}

Result<KeyPair> GenHybridKeyPair() {
  HybridIdentity id{};
  if (RAND_bytes(id.seed.data(), static_cast<int>(id.seed.size())) != 1) return Error::New("no random bytes");
  KeyPair kp{id.String(), HybridRecipient{id.Public()}.String()};
  OPENSSL_cleanse(id.seed.data(), id.seed.size());
  return kp;
}

void SetGlobalSecretKeys(std::vector<std::string> keys) {
  std::lock_guard lock(g_keys_mu);
  g_keys = std::move(keys);
}

Error VeritySecretKeys(const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    auto parsed = parseIdentities(k);
    if (!parsed) return parsed.error();
  }
  return Error();
}

int Main(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  auto fail = [&](const std::string& text) {
    err << text << "\n";
    return 2;
  };
  if (args.empty()) return fail("Using: age keygen/keygen-pq/convert/decrypt/encrypt");
  const std::string& cmd = args[0];
  if (cmd == "keygen" || cmd == "keygen-pq") {
    auto kp = cmd == "keygen" ? GenX25519KeyPair() : GenHybridKeyPair();
    if (!kp) return fail(kp.error().Message());
    out << "# created: " << CreatedNow() << "\n# public key: " << kp->Public << "\n" << kp->Secret << "\n";
    return 0;
  }
  if (cmd == "convert") {
    if (args.size() < 2) return fail("Using: age convert <secret_key>");
    auto keys = ToPublicKeys({args[1]});
    if (!keys) return fail(keys.error().Message());
    if (keys->empty()) return fail("no public keys found in the input");
    for (const auto& k : *keys) out << k << "\n";
    return 0;
  }
  if (cmd == "decrypt" || cmd == "encrypt") {
    if (args.size() < 4) {
      return fail(cmd == "decrypt" ? "Using: age decrypt <secret_key> <source_file> <target_file>"
                                   : "Using: age encrypt <public_key> <source_file> <target_file>");
    }
    auto src = ReadAll(args[2], in);
    if (!src) return fail(src.error().Message());
    // Plain input would be copied through unchanged: say so instead.
    if (cmd == "decrypt" && !IsEncrypted(*src)) {
      const std::string name = args[2] == "-" ? "standard input" : args[2];
      return fail("age: " + name + " is not an age file (neither binary \"age-encryption.org/v1\" nor armored)");
    }
    auto res = cmd == "decrypt" ? DecryptBytes(*src, {args[1]}) : EncryptBytes(*src, {args[1]});
    if (!res) return fail(res.error().Message());
    if (Error e = WriteAll(args[3], *res, out, cmd == "decrypt" ? 0600 : 0644)) return fail(e.Message());
    return 0;
  }
  return 0;
}

}  // namespace veltrane::age
