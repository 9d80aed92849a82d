#include "core/component/tls/session.h"

#include "core/common/binio/wire.h"
#include "core/common/crypto/aead.h"
#include "core/common/crypto/hash.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

namespace veltrane::tls {

ClientSessionState::~ClientSessionState() { OPENSSL_cleanse(Secret.data(), Secret.size()); }

std::shared_ptr<const ClientSessionState> ClientSessionCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void ClientSessionCache::Put(const std::string& key, std::shared_ptr<const ClientSessionState> s) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
  if (!s) return;
  order_.emplace_front(key, std::move(s));
  index_[key] = order_.begin();
  while (order_.size() > capacity_) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

size_t ClientSessionCache::Size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

namespace own {
namespace {

constexpr size_t kKeyNameSize = 4;

const TicketKey& ProcessKey() {
  static const TicketKey key = [] {
    TicketKey k;
    if (RAND_bytes(k.data(), int(k.size())) != 1) std::abort();
    return k;
  }();
  return key;
}

// The name of a key in its tickets: the first bytes of its hash, so a
// ticket of another key is set aside without an attempt to open it.
std::array<uint8_t, kKeyNameSize> KeyName(const TicketKey& k) {
  auto d = crypto::Digest(crypto::Hash::kSHA256, k);
  std::array<uint8_t, kKeyNameSize> n;
  std::copy_n(d.begin(), kKeyNameSize, n.begin());
  return n;
}

}  // namespace

std::vector<uint8_t> SealTicket(std::span<const TicketKey> keys, std::span<const uint8_t> plain) {
  const TicketKey& k = keys.empty() ? ProcessKey() : keys.front();
  std::vector<uint8_t> out;
  auto name = KeyName(k);
  out.insert(out.end(), name.begin(), name.end());
  std::array<uint8_t, crypto::kAeadNonceSize> nonce;
  if (RAND_bytes(nonce.data(), int(nonce.size())) != 1) std::abort();
  out.insert(out.end(), nonce.begin(), nonce.end());
  size_t at = out.size();
  out.resize(at + plain.size() + crypto::kAeadTagSize);
  crypto::Aead aead(crypto::AeadKind::kAES256GCM, k);
  aead.Seal(nonce, std::span<const uint8_t>(out.data(), kKeyNameSize), plain, out.data() + at);
  return out;
}

std::optional<std::vector<uint8_t>> OpenTicket(std::span<const TicketKey> keys, std::span<const uint8_t> ticket) {
  // Our tickets always hold something.
  if (ticket.size() <= kKeyNameSize + crypto::kAeadNonceSize + crypto::kAeadTagSize) return std::nullopt;
  std::span<const TicketKey> ring = keys.empty() ? std::span<const TicketKey>(&ProcessKey(), 1) : keys;
  for (const auto& k : ring) {
    auto name = KeyName(k);
    if (!std::equal(name.begin(), name.end(), ticket.begin())) continue;
    auto nonce = std::span<const uint8_t, crypto::kAeadNonceSize>(ticket.data() + kKeyNameSize, crypto::kAeadNonceSize);
    auto ct = ticket.subspan(kKeyNameSize + crypto::kAeadNonceSize);
    std::vector<uint8_t> plain(ct.size() - crypto::kAeadTagSize);
    crypto::Aead aead(crypto::AeadKind::kAES256GCM, k);
    if (aead.Open(nonce, ticket.first(kKeyNameSize), ct, plain.data())) return plain;
  }
  return std::nullopt;
}

TicketContents::~TicketContents() { OPENSSL_cleanse(Secret.data(), Secret.size()); }

std::vector<uint8_t> TicketContents::Encode() const {
  std::vector<uint8_t> b;
  auto put = [&b](uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
  };
  auto var = [&](std::span<const uint8_t> s, int n) {
    put(s.size(), n);
    b.insert(b.end(), s.begin(), s.end());
  };
  put(Version, 2);
  put(CipherSuite, 2);
  put(Created, 8);
  var(Secret, 1);
  var(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ServerName.data()), ServerName.size()), 2);
  var(LeafHash, 1);
  size_t total = 0;
  for (const auto& c : ClientCertificates) total += 3 + c.size();
  put(total, 3);
  for (const auto& c : ClientCertificates) var(c, 3);
  put(ExtendedMasterSecret ? 1 : 0, 1);
  return b;
}

std::optional<TicketContents> TicketContents::Decode(std::span<const uint8_t> b) {
  binio::WireReader r(b);
  TicketContents t;
  uint16_t hi, mid, lo, lo2;
  std::span<const uint8_t> secret, name, leaf, certs;
  uint8_t ems;
  if (!r.U16(t.Version) || !r.U16(t.CipherSuite) || !r.U16(hi) || !r.U16(mid) || !r.U16(lo) || !r.U16(lo2) ||
      !r.V8(secret) || !r.V16(name) || !r.V8(leaf) || !r.V24(certs) || !r.U8(ems) || !r.Empty() || ems > 1)
    return std::nullopt;
  t.Created = uint64_t(hi) << 48 | uint64_t(mid) << 32 | uint64_t(lo) << 16 | lo2;
  t.Secret.assign(secret.begin(), secret.end());
  t.ServerName.assign(name.begin(), name.end());
  t.LeafHash.assign(leaf.begin(), leaf.end());
  for (binio::WireReader l(certs); !l.Empty();) {
    std::span<const uint8_t> c;
    if (!l.V24(c)) return std::nullopt;
    t.ClientCertificates.emplace_back(c.begin(), c.end());
  }
  t.ExtendedMasterSecret = ems == 1;
  return t;
}

}  // namespace own
}  // namespace veltrane::tls
