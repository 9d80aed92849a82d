#include "core/transport/wireguard/noise.h"

#include "core/common/crypto/aead.h"
#include "core/common/crypto/x25519.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace veltrane::transport::wireguard {

namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Fetched once: no provider lock per handshake.
struct Algorithms {
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC* keyed = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  Algorithms() {
    if (!blake2s || !hmac || !keyed) throw std::runtime_error("OpenSSL lacks BLAKE2s");
  }
};
const Algorithms& Algs() {
  static const Algorithms a;
  return a;
}

// The chaining key and hash start from the construction and identifier.
struct Initial {
  Key chain, hash;
  Initial() {
    chain = Hash({Bytes(kConstruction)});
    hash = Hash({chain, Bytes(kIdentifier)});
  }
};
const Initial& Init() {
  static const Initial i;
  return i;
}

void Seal(const Key& key, std::span<const uint8_t> pt, std::span<const uint8_t> aad, uint8_t* out) {
  crypto::Aead a(crypto::AeadKind::kChaCha20Poly1305, key);
  auto n = CounterNonce(0);
  a.Seal(n, aad, pt, out);
}

bool Open(const Key& key, std::span<const uint8_t> ct, std::span<const uint8_t> aad, uint8_t* out) {
  crypto::Aead a(crypto::AeadKind::kChaCha20Poly1305, key);
  auto n = CounterNonce(0);
  return a.Open(n, aad, ct, out);
}

void MixHash(Key& h, std::span<const uint8_t> data) { h = Hash({h, data}); }

Result<Key> DH(const Key& priv, const Key& pub) {
  auto r = crypto::x25519::Shared(priv, pub);
  if (!r) return Error::New("invalid public key");
  return *r;
}

void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace

std::array<uint8_t, 12> CounterNonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  StoreLE64(n.data() + 4, counter);
  return n;
}

uint32_t LoadLE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
uint64_t LoadLE64(const uint8_t* p) { return uint64_t(LoadLE32(p)) | uint64_t(LoadLE32(p + 4)) << 32; }
void StoreLE64(uint8_t* p, uint64_t v) {
  StoreLE32(p, uint32_t(v));
  StoreLE32(p + 4, uint32_t(v >> 32));
}

Key Hash(std::initializer_list<std::span<const uint8_t>> parts) {
  Key out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, Algs().blake2s, nullptr);
  for (auto p : parts) EVP_DigestUpdate(c, p.data(), p.size());
  unsigned n = 0;
  EVP_DigestFinal_ex(c, out.data(), &n);
  EVP_MD_CTX_free(c);
  return out;
}

Mac16 Mac(std::span<const uint8_t> key, std::span<const uint8_t> in) {
  Mac16 out{};
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(Algs().keyed);
  size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  EVP_MAC_init(c, key.data(), key.size(), params);
  EVP_MAC_update(c, in.data(), in.size());
  size_t n = 0;
  EVP_MAC_final(c, out.data(), &n, out.size());
  EVP_MAC_CTX_free(c);
  return out;
}

Key Hmac(std::span<const uint8_t, 32> key, std::initializer_list<std::span<const uint8_t>> parts) {
  Key out{};
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(Algs().hmac);
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(c, key.data(), key.size(), params);
  for (auto p : parts) EVP_MAC_update(c, p.data(), p.size());
  size_t n = 0;
  EVP_MAC_final(c, out.data(), &n, out.size());
  EVP_MAC_CTX_free(c);
  return out;
}

void Kdf(std::span<const uint8_t, 32> key, std::span<const uint8_t> input, std::initializer_list<Key*> outs) {
  Key t0 = Hmac(key, {input});
  Key prev{};
  uint8_t i = 1;
  for (Key* o : outs) {
    const uint8_t b[1] = {i};
    prev = i == 1 ? Hmac(t0, {std::span<const uint8_t>(b, 1)}) : Hmac(t0, {prev, std::span<const uint8_t>(b, 1)});
    *o = prev;
    i++;
  }
  Wipe(t0.data(), t0.size());
  Wipe(prev.data(), prev.size());
}

Tai64n Timestamp(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const uint64_t secs = 0x400000000000000aULL + uint64_t(ns / 1000000000);
  const uint32_t nano = uint32_t(ns % 1000000000);
  Tai64n out{};
  for (int i = 0; i < 8; i++) out[i] = uint8_t(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = uint8_t(nano >> (24 - 8 * i));
  return out;
}

void StaticIdentity::SetPrivate(const Key& k) {
  priv = k;
  pub = crypto::x25519::PublicFromPrivate(priv);
  mac1Key = Hash({Bytes(kLabelMac1), pub});
  cookieKey = Hash({Bytes(kLabelCookie), pub});
  set = true;
}

void PeerKeys::Set(const StaticIdentity& self, const Key& remote) {
  remoteStatic = remote;
  mac1Key = Hash({Bytes(kLabelMac1), remote});
  cookieKey = Hash({Bytes(kLabelCookie), remote});
  staticStatic.reset();
  if (self.set)
    if (auto s = DH(self.priv, remote)) staticStatic = *s;
}

void Handshake::Clear() {
  const Tai64n last = lastTimestamp;
  Wipe(this, sizeof *this);
  state = State::kZeroed;
  lastTimestamp = last;
}

Error CreateInitiation(const StaticIdentity& self, const PeerKeys& peer, Handshake& hs, const Key& ephemeral,
                       const Tai64n& ts, uint32_t localIndex, std::span<uint8_t, kInitiationSize> msg) {
  if (!peer.staticStatic) return Error::New("invalid public key");
  hs.chain = Init().chain;
  hs.hash = Init().hash;
  MixHash(hs.hash, peer.remoteStatic);
  hs.localEphemeral = ephemeral;
  const Key epub = crypto::x25519::PublicFromPrivate(ephemeral);
  std::memset(msg.data(), 0, msg.size());
  StoreLE32(msg.data(), kMessageInitiation);
  StoreLE32(msg.data() + 4, localIndex);
  std::memcpy(msg.data() + 8, epub.data(), 32);
  Kdf(hs.chain, epub, {&hs.chain});
  MixHash(hs.hash, epub);
  auto ss = DH(ephemeral, peer.remoteStatic);
  if (!ss) return ss.error();
  Key k;
  Kdf(hs.chain, *ss, {&hs.chain, &k});
  Seal(k, self.pub, hs.hash, msg.data() + 40);
  MixHash(hs.hash, msg.subspan(40, 48));
  Kdf(hs.chain, *peer.staticStatic, {&hs.chain, &k});
  Seal(k, ts, hs.hash, msg.data() + 88);
  MixHash(hs.hash, msg.subspan(88, 28));
  Wipe(k.data(), k.size());
  hs.localIndex = localIndex;
  hs.state = Handshake::State::kInitiationCreated;
  return {};
}

Result<ConsumedInitiation> ConsumeInitiation(const StaticIdentity& self,
                                             std::span<const uint8_t, kInitiationSize> msg) {
  if (!self.set) return Error::New("no private key");
  if (LoadLE32(msg.data()) != kMessageInitiation) return Error::New("not an initiation");
  ConsumedInitiation c;
  c.remoteIndex = LoadLE32(msg.data() + 4);
  std::memcpy(c.remoteEphemeral.data(), msg.data() + 8, 32);
  c.chain = Init().chain;
  c.hash = Init().hash;
  MixHash(c.hash, self.pub);
  Kdf(c.chain, c.remoteEphemeral, {&c.chain});
  MixHash(c.hash, c.remoteEphemeral);
  auto es = DH(self.priv, c.remoteEphemeral);
  if (!es) return es.error();
  Key k;
  Kdf(c.chain, *es, {&c.chain, &k});
  if (!Open(k, msg.subspan(40, 48), c.hash, c.remoteStatic.data())) return Error::New("initiation does not open");
  MixHash(c.hash, msg.subspan(40, 48));
  auto ss = DH(self.priv, c.remoteStatic);
  if (!ss) return ss.error();
  Kdf(c.chain, *ss, {&c.chain, &k});
  if (!Open(k, msg.subspan(88, 28), c.hash, c.timestamp.data())) return Error::New("initiation does not open");
  MixHash(c.hash, msg.subspan(88, 28));
  Wipe(k.data(), k.size());
  return c;
}

Error AcceptInitiation(Handshake& hs, const ConsumedInitiation& c) {
  // TAI64N is big-endian: byte order is time order.
  if (std::memcmp(c.timestamp.data(), hs.lastTimestamp.data(), c.timestamp.size()) <= 0)
    return Error::New("initiation is not newer than the last");
  hs.Clear();
  hs.chain = c.chain;
  hs.hash = c.hash;
  hs.remoteEphemeral = c.remoteEphemeral;
  hs.remoteIndex = c.remoteIndex;
  hs.lastTimestamp = c.timestamp;
  hs.state = Handshake::State::kInitiationConsumed;
  return {};
}

Error CreateResponse(const PeerKeys& peer, Handshake& hs, const Key& ephemeral, uint32_t localIndex,
                     std::span<uint8_t, kResponseSize> msg) {
  if (hs.state != Handshake::State::kInitiationConsumed) return Error::New("no initiation to answer");
  std::memset(msg.data(), 0, msg.size());
  StoreLE32(msg.data(), kMessageResponse);
  StoreLE32(msg.data() + 4, localIndex);
  StoreLE32(msg.data() + 8, hs.remoteIndex);
  hs.localEphemeral = ephemeral;
  const Key epub = crypto::x25519::PublicFromPrivate(ephemeral);
  std::memcpy(msg.data() + 12, epub.data(), 32);
  Kdf(hs.chain, epub, {&hs.chain});
  MixHash(hs.hash, epub);
  auto ee = DH(ephemeral, hs.remoteEphemeral);
  if (!ee) return ee.error();
  Kdf(hs.chain, *ee, {&hs.chain});
  auto se = DH(ephemeral, peer.remoteStatic);
  if (!se) return se.error();
  Kdf(hs.chain, *se, {&hs.chain});
  Key tau, k;
  Kdf(hs.chain, peer.psk, {&hs.chain, &tau, &k});
  MixHash(hs.hash, tau);
  Seal(k, {}, hs.hash, msg.data() + 44);
  MixHash(hs.hash, msg.subspan(44, 16));
  Wipe(k.data(), k.size());
  Wipe(tau.data(), tau.size());
  hs.localIndex = localIndex;
  hs.state = Handshake::State::kResponseCreated;
  return {};
}

Error ConsumeResponse(const StaticIdentity& self, const PeerKeys& peer, Handshake& hs,
                      std::span<const uint8_t, kResponseSize> msg) {
  if (hs.state != Handshake::State::kInitiationCreated) return Error::New("no initiation outstanding");
  if (LoadLE32(msg.data()) != kMessageResponse) return Error::New("not a response");
  Key chain = hs.chain, hash = hs.hash, repub;
  std::memcpy(repub.data(), msg.data() + 12, 32);
  Kdf(chain, repub, {&chain});
  MixHash(hash, repub);
  auto ee = DH(hs.localEphemeral, repub);
  if (!ee) return ee.error();
  Kdf(chain, *ee, {&chain});
  auto se = DH(self.priv, repub);
  if (!se) return se.error();
  Kdf(chain, *se, {&chain});
  Key tau, k;
  Kdf(chain, peer.psk, {&chain, &tau, &k});
  MixHash(hash, tau);
  uint8_t none[1];
  if (!Open(k, msg.subspan(44, 16), hash, none)) return Error::New("response does not open");
  MixHash(hash, msg.subspan(44, 16));
  Wipe(k.data(), k.size());
  hs.chain = chain;
  hs.hash = hash;
  hs.remoteEphemeral = repub;
  hs.remoteIndex = LoadLE32(msg.data() + 4);
  hs.state = Handshake::State::kResponseConsumed;
  return {};
}

std::pair<Key, Key> DeriveTransportKeys(Handshake& hs, bool initiator) {
  Key a, b;
  Kdf(hs.chain, {}, {&a, &b});
  hs.Clear();
  if (initiator) return {a, b};
  return {b, a};
}

Mac16 WriteMacs(std::span<uint8_t> msg, const Key& receiverMac1Key, const std::optional<Mac16>& cookie) {
  const size_t n = msg.size();
  Mac16 mac1 = Mac(receiverMac1Key, msg.first(n - 32));
  std::memcpy(msg.data() + n - 32, mac1.data(), 16);
  if (cookie) {
    Mac16 mac2 = Mac(*cookie, msg.first(n - 16));
    std::memcpy(msg.data() + n - 16, mac2.data(), 16);
  } else {
    std::memset(msg.data() + n - 16, 0, 16);
  }
  return mac1;
}

bool CheckMac1(std::span<const uint8_t> msg, const Key& ownMac1Key) {
  const size_t n = msg.size();
  Mac16 m = Mac(ownMac1Key, msg.first(n - 32));
  return CRYPTO_memcmp(m.data(), msg.data() + n - 32, 16) == 0;
}

bool CheckMac2(std::span<const uint8_t> msg, const Mac16& cookie) {
  const size_t n = msg.size();
  Mac16 m = Mac(cookie, msg.first(n - 16));
  return CRYPTO_memcmp(m.data(), msg.data() + n - 16, 16) == 0;
}

Mac16 CookieFor(const Key& secret, std::span<const uint8_t> source) { return Mac(secret, source); }

void CreateCookieReply(const Key& ownCookieKey, uint32_t receiverIndex, std::span<const uint8_t, 24> nonce,
                       const Mac16& cookie, const Mac16& mac1, std::span<uint8_t, kCookieReplySize> out) {
  std::memset(out.data(), 0, out.size());
  StoreLE32(out.data(), kMessageCookieReply);
  StoreLE32(out.data() + 4, receiverIndex);
  std::memcpy(out.data() + 8, nonce.data(), 24);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 32, &clen, cookie.data(), cookie.size(), mac1.data(),
                                             mac1.size(), nullptr, nonce.data(), ownCookieKey.data());
}

std::optional<Mac16> ConsumeCookieReply(const Key& peerCookieKey, const Mac16& mac1,
                                        std::span<const uint8_t, kCookieReplySize> reply) {
  if (LoadLE32(reply.data()) != kMessageCookieReply) return std::nullopt;
  Mac16 cookie{};
  unsigned long long plen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(cookie.data(), &plen, nullptr, reply.data() + 32, 32, mac1.data(),
                                                 mac1.size(), reply.data() + 8, peerCookieKey.data()) != 0)
    return std::nullopt;
  return cookie;
}

}  // namespace veltrane::transport::wireguard
