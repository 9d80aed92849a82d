#include "core/transport/openvpn/keymethod2.h"

#include "core/common/crypto/cipher.h"
#include "core/transport/openvpn/hmac.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace veltrane::transport::openvpn {
namespace {

constexpr size_t kServerFixed = 69;
constexpr size_t kMaxStringText = 65534;

void PutString(std::vector<uint8_t>& out, std::string_view s) {
  if (s.empty()) {
    out.push_back(0);
    out.push_back(0);
    return;
  }
  size_t n = std::min(s.size(), kMaxStringText);
  size_t l = n + 1;
  out.push_back(static_cast<uint8_t>(l >> 8));
  out.push_back(static_cast<uint8_t>(l));
  out.insert(out.end(), s.begin(), s.begin() + static_cast<ptrdiff_t>(n));
  out.push_back(0);
}

// The end offset of the OpenVPN string at i, or nothing when it does not
// end within b.
std::optional<size_t> StringEnd(std::span<const uint8_t> b, size_t i) {
  if (b.size() < i + 2) return std::nullopt;
  size_t l = size_t{b[i]} << 8 | b[i + 1];
  if (b.size() < i + 2 + l) return std::nullopt;
  return i + 2 + l;
}

}  // namespace

const Error& ErrKeyMethod2TooShort() {
  static const Error e = Error::New("key method 2 packet too short");
  return e;
}

const Error& ErrOpenVPNStringTruncated() {
  static const Error e = Error::New("openvpn string truncated");
  return e;
}

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo, std::string username,
                                                   std::string password) {
  KeyMethod2Record r;
  crypto::RandomBytes(r.sources.client.preMaster);
  crypto::RandomBytes(r.sources.client.random1);
  crypto::RandomBytes(r.sources.client.random2);
  r.options = std::move(options);
  r.peerInfo = std::move(peerInfo);
  r.username = std::move(username);
  r.password = std::move(password);
  return r;
}

Result<std::vector<uint8_t>> MarshalClient(const KeyMethod2Record* r) {
  if (!r) return Error::New("nil key method 2 record");
  std::vector<uint8_t> out;
  out.reserve(117 + 8 + r->options.size() + r->username.size() + r->password.size() + r->peerInfo.size() + 4);
  out.insert(out.end(), {0, 0, 0, 0, 2});
  const KeySource& c = r->sources.client;
  out.insert(out.end(), c.preMaster.begin(), c.preMaster.end());
  out.insert(out.end(), c.random1.begin(), c.random1.end());
  out.insert(out.end(), c.random2.begin(), c.random2.end());
  PutString(out, r->options);
  PutString(out, r->username);
  PutString(out, r->password);
  PutString(out, r->peerInfo);
  return out;
}

Result<StringAt> readOpenVPNString(std::span<const uint8_t> b, size_t i) {
  auto end = StringEnd(b, i);
  if (!end) return ErrOpenVPNStringTruncated();
  size_t l = *end - i - 2;
  StringAt s;
  s.next = *end;
  if (l == 0) return s;
  const uint8_t* p = b.data() + i + 2;
  size_t n = p[l - 1] == 0 ? l - 1 : l;
  s.text.assign(reinterpret_cast<const char*>(p), n);
  return s;
}

bool looksLikeFollowingTLSControl(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) i++;
  if (i == b.size()) return false;
  std::string_view rest(reinterpret_cast<const char*>(b.data() + i), b.size() - i);
  static constexpr std::string_view kWords[] = {"PUSH_REPLY", "AUTH_FAILED", "PUSH_REQUEST", "AUTH_PENDING",
                                                "INFO_PRE",   "INFO",        "RESTART",      "HALT",
                                                "EXIT",       "CR_RESPONSE"};
  for (auto w : kWords) {
    if (rest.starts_with(w)) return true;
  }
  return false;
}

Result<StringAt> readKM2TrailingString(std::span<const uint8_t> b, size_t i) {
  auto s = readOpenVPNString(b, i);
  if (s) return s;
  if (s.error().Is(ErrOpenVPNStringTruncated()) && i <= b.size() && looksLikeFollowingTLSControl(b.subspan(i))) {
    StringAt empty;
    empty.next = i;
    return empty;
  }
  return s.error();
}

Result<ParsedServerRecord> ParseServerKeyMethod2RecordConsumed(std::span<const uint8_t> b) {
  if (b.size() < kServerFixed) return ErrKeyMethod2TooShort();
  if (b[0] != 0 || b[1] != 0 || b[2] != 0 || b[3] != 0) return Error::New("invalid key method 2 prefix");
  if ((b[4] & 0x0F) != 2) return Error::Format("unsupported key method {}", b[4]);
  ParsedServerRecord out;
  KeySource& s = out.record.sources.server;
  std::copy_n(b.begin() + 5, 32, s.random1.begin());
  std::copy_n(b.begin() + 37, 32, s.random2.begin());
  auto opts = readOpenVPNString(b, kServerFixed);
  if (!opts) return Error::Wrap("read options", opts.error());
  out.record.options = std::move(opts->text);
  size_t off = opts->next;
  std::string* fields[] = {&out.record.username, &out.record.password, &out.record.peerInfo};
  for (std::string* f : fields) {
    auto s2 = readKM2TrailingString(b, off);
    if (!s2) return s2.error();
    *f = std::move(s2->text);
    off = s2->next;
  }
  out.consumed = off;
  return out;
}

RecordCompleteResult RecordComplete(std::span<const uint8_t> b) {
  if (b.size() < kServerFixed + 2) return {};
  if (b[0] != 0 || b[1] != 0 || b[2] != 0 || b[3] != 0 || (b[4] & 0x0F) != 2) return {};
  size_t off = kServerFixed;
  for (int i = 0; i < 4; i++) {
    auto end = StringEnd(b, off);
    if (!end) return {};
    off = *end;
  }
  return {true, off};
}

std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth,
                                       std::string_view compLZO) {
  bool lzo = compLZO == "yes";
  std::string_view linkMTU = "1550";
  if (lzo) linkMTU = "1544";
  std::string_view protoName = "UDPv4";
  if (proto == "tcp") protoName = "TCPv4_CLIENT";
  std::string_view lzoOpt;
  if (lzo) lzoOpt = "comp-lzo,";
  std::string_view keysize = "128";
  if (cipher == "AES-256-GCM" || cipher == "AES-256-CBC" || cipher == "CHACHA20-POLY1305") keysize = "256";
  return fmt::format("V4,dev-type tun,link-mtu {},tun-mtu 1500,proto {},{}cipher {},auth {},keysize {},"
                     "key-method 2,tls-client",
                     linkMTU, protoName, lzoOpt, cipher, auth, keysize);
}

std::string InstallScriptPeerInfo(std::string_view cipher, const std::vector<std::string>& dataCiphers,
                                  std::string_view compLZO, const std::map<std::string, std::string>& peerInfo) {
  std::string version = "kelvan-openvpn";
  if (auto it = peerInfo.find("IV_VER"); it != peerInfo.end()) version = it->second;
  std::string ciphers;
  if (!dataCiphers.empty()) {
    for (size_t i = 0; i < dataCiphers.size(); i++) {
      if (i) ciphers += ':';
      ciphers += normalizeCipher(dataCiphers[i]);
    }
  } else {
    ciphers = cipher;
  }
  bool lzo = compLZO == "yes";
  std::string_view lzoLine;
  if (lzo) lzoLine = "IV_LZO=1\n";
  std::string out = fmt::format("IV_VER={}\nIV_PROTO={}\n{}IV_CIPHERS={}\n", version, 22, lzoLine, ciphers);
  // std::map iterates in ascending byte order already.
  for (const auto& [k, v] : peerInfo) {
    if (k == "IV_VER" || k == "IV_PROTO" || k == "IV_CIPHERS") continue;
    if (lzo && k == "IV_LZO") continue;
    out += k;
    out += '=';
    out += v;
    out += '\n';
  }
  return out;
}

std::vector<uint8_t> hmacSum(Digest d, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(DigestSize(d));
  HmacOnce(d, key, {data}, out.data());
  return out;
}

std::vector<uint8_t> pHash(Digest d, std::span<const uint8_t> secret, std::span<const uint8_t> seed, size_t n) {
  HmacPool mac(d, secret);
  size_t hs = mac.Size();
  std::vector<uint8_t> out;
  out.reserve(n + hs);
  std::vector<uint8_t> a(hs), block(hs);
  mac.Sum({seed}, a.data());
  while (out.size() < n) {
    mac.Sum({a, seed}, block.data());
    out.insert(out.end(), block.begin(), block.end());
    mac.Sum({a}, a.data());
  }
  out.resize(n);
  OPENSSL_cleanse(a.data(), a.size());
  OPENSSL_cleanse(block.data(), block.size());
  return out;
}

Error openvpnPRF(std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> seed1,
                 std::span<const uint8_t> seed2, const SessionID* clientSession, const SessionID* serverSession,
                 std::span<uint8_t> out) {
  std::vector<uint8_t> seed(label.begin(), label.end());
  seed.insert(seed.end(), seed1.begin(), seed1.end());
  seed.insert(seed.end(), seed2.begin(), seed2.end());
  if (clientSession) seed.insert(seed.end(), clientSession->begin(), clientSession->end());
  if (serverSession) seed.insert(seed.end(), serverSession->begin(), serverSession->end());
  size_t h = (secret.size() + 1) / 2;
  auto s1 = secret.first(h);
  auto s2 = secret.last(h);
  auto md5 = pHash(Digest::kMD5, s1, seed, out.size());
  auto sha1 = pHash(Digest::kSHA1, s2, seed, out.size());
  for (size_t i = 0; i < out.size(); i++) out[i] = md5[i] ^ sha1[i];
  OPENSSL_cleanse(md5.data(), md5.size());
  OPENSSL_cleanse(sha1.data(), sha1.size());
  return {};
}

Result<KeyMaterial> DeriveClientKeyMaterial(const KeySource2& sources, const SessionID& clientSession,
                                            const SessionID& serverSession, size_t cipherKeyLength) {
  if (cipherKeyLength != 16 && cipherKeyLength != 24 && cipherKeyLength != 32) {
    return Error::Format("unsupported data cipher key length {}", cipherKeyLength);
  }
  std::array<uint8_t, 48> master{};
  (void)openvpnPRF(sources.client.preMaster, "OpenVPN master secret", sources.client.random1, sources.server.random1,
                   nullptr, nullptr, master);
  std::array<uint8_t, 256> block{};
  (void)openvpnPRF(master, "OpenVPN key expansion", sources.client.random2, sources.server.random2, &clientSession,
                   &serverSession, block);
  KeyMaterial km;
  auto at = [&](size_t off, size_t n) {
    return std::vector<uint8_t>(block.begin() + static_cast<ptrdiff_t>(off),
                                block.begin() + static_cast<ptrdiff_t>(off + n));
  };
  km.sendCipherKey = at(0, cipherKeyLength);
  km.sendHMACKey = at(64, 64);
  km.recvCipherKey = at(128, cipherKeyLength);
  km.recvHMACKey = at(192, 64);
  OPENSSL_cleanse(master.data(), master.size());
  OPENSSL_cleanse(block.data(), block.size());
  return km;
}

}  // namespace veltrane::transport::openvpn
