#include "core/transport/shadowtls/record.h"

#include "core/common/crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace veltrane::transport::shadowtls {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "shadowtls"; }
  std::string message(int e) const override {
    if (e >= int(Errc::unexpected_type_base) && e < int(Errc::unexpected_type_base) + 256)
      return "shadow-tls: unexpected TLS record type: " + std::to_string(e - int(Errc::unexpected_type_base));
    switch (Errc(e)) {
      case Errc::hmac_mismatch: return "shadow-tls v3: HMAC mismatch, possible data corruption";
      case Errc::verify_failed: return "shadow-tls: application data verification failed";
      case Errc::remote_alert: return "shadow-tls: remote alert: use of closed network connection";
      default: break;
    }
    return "shadow-tls: unknown error";
  }
};

EVP_MAC* Sha1Mac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return m;
}

uint16_t Be16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

void PutHeader(uint8_t* h, uint8_t type, size_t len) {
  h[0] = type;
  h[1] = 0x03;
  h[2] = 0x03;
  h[3] = uint8_t(len >> 8);
  h[4] = uint8_t(len);
}

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  static const Category c;
  return c;
}
std::error_code make_error_code(Errc e) noexcept { return {int(e), ErrorCategory()}; }
std::error_code UnexpectedRecordType(uint8_t type) {
  return {int(Errc::unexpected_type_base) + type, ErrorCategory()};
}

Error checkVersion(int version) {
  if (version < 1 || version > 3) return Error::Format("shadow-tls: unknown protocol version: {}", version);
  return {};
}

// ---- Mac ----

Mac::Mac(std::span<const uint8_t> key) {
  keyed_ = EVP_MAC_CTX_new(Sha1Mac());
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  static const uint8_t kEmpty = 0;
  if (!keyed_ || EVP_MAC_init(keyed_, key.empty() ? &kEmpty : key.data(), key.size(), params) != 1)
    throw std::runtime_error("shadow-tls: HMAC-SHA1 unavailable");
  ctx_ = EVP_MAC_CTX_dup(keyed_);
  if (!ctx_) throw std::bad_alloc();
}
Mac::Mac(const std::string& key) : Mac(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size())) {}
Mac::Mac(const Mac& o) : keyed_(EVP_MAC_CTX_dup(o.keyed_)), ctx_(EVP_MAC_CTX_dup(o.ctx_)) {
  if (!keyed_ || !ctx_) throw std::bad_alloc();
}
Mac& Mac::operator=(const Mac& o) {
  if (this != &o) {
    Mac copy(o);
    std::swap(keyed_, copy.keyed_);
    std::swap(ctx_, copy.ctx_);
  }
  return *this;
}
Mac::~Mac() {
  EVP_MAC_CTX_free(ctx_);
  EVP_MAC_CTX_free(keyed_);
}
void Mac::Update(std::span<const uint8_t> b) {
  if (!b.empty()) EVP_MAC_update(ctx_, b.data(), b.size());
}
std::array<uint8_t, 20> Mac::Sum() const {
  std::array<uint8_t, 20> out{};
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(ctx_);
  if (!c) throw std::bad_alloc();
  size_t n = 0;
  EVP_MAC_final(c, out.data(), &n, out.size());
  EVP_MAC_CTX_free(c);
  return out;
}
void Mac::Reset() {
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(keyed_);
  if (!c) throw std::bad_alloc();
  EVP_MAC_CTX_free(ctx_);
  ctx_ = c;
}

void hmacReset(Mac& mac, std::span<const uint8_t> server_random, uint8_t label) {
  mac.Reset();
  mac.Update(server_random);
  mac.Update(label);
}

std::array<uint8_t, 32> kdf(const std::string& password, std::span<const uint8_t> server_random) {
  std::array<uint8_t, 32> out{};
  crypto::DigestTo(crypto::Hash::kSHA256,
                   {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()), password.size()),
                    server_random},
                   out);
  return out;
}

void xorMask(std::span<uint8_t> b, const std::array<uint8_t, 32>& key) {
  for (size_t i = 0; i < b.size(); ++i) b[i] ^= key[i % 32];
}

std::array<uint8_t, 4> sessionIDTag(const std::string& password, std::span<const uint8_t> h,
                                    std::span<const uint8_t> session_id) {
  Mac mac(password);
  mac.Update(h.first(39));
  uint8_t sid[32];
  std::copy_n(session_id.begin(), 28, sid);
  std::fill(sid + 28, sid + 32, 0);
  mac.Update(sid);
  mac.Update(h.subspan(71));
  auto sum = mac.Sum();
  return {sum[0], sum[1], sum[2], sum[3]};
}

// ---- records ----

asio::awaitable<Result<Bytes>> readFrame(net::Conn& c) {
  Bytes rec(kHeaderLen);
  if (auto ec = co_await net::ReadFull(c, rec)) co_return Error(ec);
  const size_t len = Be16(rec, 3);
  rec.resize(kHeaderLen + len);
  if (len) {
    auto ec = co_await net::ReadFull(c, std::span<uint8_t>(rec).subspan(kHeaderLen));
    if (IsEOFCode(ec)) ec = make_error_code(NetErrc::unexpected_eof);
    if (ec) co_return Error(ec);
  }
  co_return rec;
}

bool isServerHelloSupportTLS13(std::span<const uint8_t> r) {
  const size_t n = r.size();
  if (n <= 43 || r[0] != kHandshake || r[5] != 2) return false;
  const size_t s = r[43];
  if (n < s + 49) return false;
  const size_t e = Be16(r, s + 47);
  if (n < s + 49 + e) return false;
  auto ext = r.subspan(s + 49, e);
  while (ext.size() >= 4) {
    const uint16_t type = Be16(ext, 0);
    const size_t l = Be16(ext, 2);
    ext = ext.subspan(4);
    if (ext.size() < l) return false;
    if (type == 43) return l == 2 && ext[0] == 0x03 && ext[1] == 0x04;
    ext = ext.subspan(l);
  }
  return false;
}

std::optional<std::array<uint8_t, 32>> serverRandom(std::span<const uint8_t> r) {
  if (r.size() < 43 || r[0] != kHandshake || r[5] != 2) return std::nullopt;
  std::array<uint8_t, 32> sr{};
  std::copy_n(r.begin() + 11, 32, sr.begin());
  return sr;
}

bool verifyApplicationData(std::span<const uint8_t> r, Mac& mac, bool chain) {
  if (r.size() < kTaggedHeaderLen || r[0] != kApplicationData || r[1] != 3 || r[2] != 3) return false;
  mac.Update(r.subspan(kTaggedHeaderLen));
  auto sum = mac.Sum();
  if (chain) mac.Update(std::span<const uint8_t>(sum.data(), kTagLen));
  return CRYPTO_memcmp(sum.data(), r.data() + kHeaderLen, kTagLen) == 0;
}

asio::awaitable<void> sendAlert(net::Conn& c) {
  uint8_t rec[31] = {0x15, 0x03, 0x03, 0x00, 0x1A};
  if (RAND_bytes(rec + 5, 26) != 1) co_return;
  co_await c.Write(rec);
}

// ---- hashReadConn / hashWriteConn ----

asio::awaitable<net::IoResult> HashReadConn::Read(std::span<uint8_t> b) {
  auto r = co_await conn_->Read(b);
  mac_.Update(b.first(r.n));
  co_return r;
}

std::array<uint8_t, kHashLen> HashReadConn::HashCode() const {
  auto s = mac_.Sum();
  std::array<uint8_t, kHashLen> out{};
  std::copy_n(s.begin(), kHashLen, out.begin());
  return out;
}

asio::awaitable<net::IoResult> HashWriteConn::Write(std::span<const uint8_t> b) {
  auto r = co_await conn_->Write(b);
  std::lock_guard lock(mu_);
  if (hmac_ && r.n > 0) {
    if (hasContent_) {
      auto s = hmac_->Sum();
      lastSum_.assign(s.begin(), s.begin() + kHashLen);
    }
    hmac_->Update(b.first(r.n));
    hasContent_ = true;
  }
  co_return r;
}

HashWriteConn::Sums HashWriteConn::sums() const {
  std::lock_guard lock(mu_);
  Sums s;
  if (hmac_) {
    auto sum = hmac_->Sum();
    s.current.emplace();
    std::copy_n(sum.begin(), kHashLen, s.current->begin());
  }
  s.last = lastSum_;
  s.hasContent = hasContent_;
  return s;
}

void HashWriteConn::Fallback() {
  std::lock_guard lock(mu_);
  hmac_.reset();
}

// ---- shadowConn (version 2) ----

asio::awaitable<net::IoResult> ShadowConn::Read(std::span<uint8_t> b) {
  if (readRemaining_ > 0) {
    auto r = co_await conn_->Read(b.first(std::min(b.size(), readRemaining_)));
    readRemaining_ -= r.n;
    co_return r;
  }
  while (readHeaderOffset_ < kHeaderLen) {
    auto r = co_await conn_->Read(std::span<uint8_t>(readHeader_).subspan(readHeaderOffset_));
    readHeaderOffset_ += r.n;
    if (r.ec) {
      if (IsEOFCode(r.ec) && readHeaderOffset_ > 0) r.ec = make_error_code(NetErrc::unexpected_eof);
      co_return net::IoResult{0, r.ec};
    }
  }
  readHeaderOffset_ = 0;
  if (readHeader_[0] != kApplicationData) co_return net::IoResult{0, UnexpectedRecordType(readHeader_[0])};
  const size_t len = Be16(readHeader_, 3);
  if (len == 0) co_return net::IoResult{};
  auto r = co_await conn_->Read(b.first(std::min(b.size(), len)));
  readRemaining_ = len - r.n;
  if (r.ec && IsEOFCode(r.ec)) r.ec = make_error_code(NetErrc::unexpected_eof);
  co_return r;
}

asio::awaitable<net::IoResult> ShadowConn::Write(std::span<const uint8_t> b) {
  if (auto ec = co_await writeMu_.Lock()) co_return net::IoResult{0, ec};
  net::AsyncLockGuard guard(writeMu_);
  // The records go out in one write; a failure counts the pieces before it
  // as unwritten too, which a caller that closes on error cannot tell apart.
  out_.clear();
  size_t at = 0;
  do {
    const size_t n = std::min(kMaxPiece, b.size() - at);
    const size_t h = out_.size();
    out_.resize(h + kHeaderLen);
    PutHeader(out_.data() + h, kApplicationData, n);
    out_.insert(out_.end(), b.begin() + long(at), b.begin() + long(at + n));
    at += n;
  } while (at < b.size());
  auto r = co_await conn_->Write(out_);
  if (r.ec) {
    // Whole pieces that reached the stream before the failure.
    size_t done = 0, wire = 0;
    while (done < b.size()) {
      const size_t n = std::min(kMaxPiece, b.size() - done);
      if (wire + kHeaderLen + n > r.n) break;
      wire += kHeaderLen + n;
      done += n;
    }
    co_return net::IoResult{done, r.ec};
  }
  co_return net::IoResult{b.size(), {}};
}

asio::awaitable<net::IoResult> ClientConn::Write(std::span<const uint8_t> b) {
  if (auto ec = co_await mu_.Lock()) co_return net::IoResult{0, ec};
  net::AsyncLockGuard guard(mu_);
  if (hashConn_) {
    auto code = hashConn_->HashCode();
    Bytes first(code.begin(), code.end());
    first.insert(first.end(), b.begin(), b.end());
    auto r = co_await ShadowConn::Write(first);
    if (r.ec) co_return net::IoResult{0, r.ec};
    hashConn_.reset();
    co_return net::IoResult{b.size(), {}};
  }
  co_return co_await ShadowConn::Write(b);
}

// ---- verifiedConn (version 3) ----

asio::awaitable<Result<std::span<const uint8_t>>> VerifiedConn::readRecord() {
  if (recordDone_) {
    readBuffer_.clear();
    readOffset_ = 0;
    recordDone_ = false;
  }
  if (readBuffer_.size() < kHeaderLen) readBuffer_.resize(kHeaderLen);
  while (readOffset_ < kHeaderLen) {
    auto r = co_await conn_->Read(std::span<uint8_t>(readBuffer_).subspan(readOffset_, kHeaderLen - readOffset_));
    readOffset_ += r.n;
    if (r.ec) {
      if (IsEOFCode(r.ec) && readOffset_ > 0) co_return Error(NetErrc::unexpected_eof);
      co_return Error(r.ec);
    }
  }
  const size_t total = kHeaderLen + Be16(readBuffer_, 3);
  readBuffer_.resize(total);
  while (readOffset_ < total) {
    auto r = co_await conn_->Read(std::span<uint8_t>(readBuffer_).subspan(readOffset_));
    readOffset_ += r.n;
    if (r.ec) {
      if (IsEOFCode(r.ec)) co_return Error(NetErrc::unexpected_eof);
      co_return Error(r.ec);
    }
  }
  recordDone_ = true;
  co_return std::span<const uint8_t>(readBuffer_);
}

asio::awaitable<net::IoResult> VerifiedConn::Read(std::span<uint8_t> b) {
  if (pendingOff_ < pending_.size()) {
    const size_t n = std::min(b.size(), pending_.size() - pendingOff_);
    std::copy_n(pending_.begin() + long(pendingOff_), n, b.begin());
    pendingOff_ += n;
    co_return net::IoResult{n, {}};
  }
  std::span<const uint8_t> rec;
  for (;;) {
    auto got = co_await readRecord();
    if (!got) {
      std::error_code ec = got.error().Code();
      if (!ec) ec = make_error_code(NetErrc::unexpected_eof);
      if (!IsTimeoutCode(ec)) co_await sendAlert(*conn_);
      co_return net::IoResult{0, ec};
    }
    rec = *got;
    if (rec[0] == kAlert) co_return net::IoResult{0, make_error_code(Errc::remote_alert)};
    if (rec[0] == kApplicationData && hmacIgnore_) {
      if (verifyApplicationData(rec, *hmacIgnore_, false)) continue;
      hmacIgnore_.reset();
    }
    if (rec[0] == kApplicationData) break;
    co_await sendAlert(*conn_);
    co_return net::IoResult{0, UnexpectedRecordType(rec[0])};
  }
  if (!verifyApplicationData(rec, hmacVerify_, true)) {
    co_await sendAlert(*conn_);
    co_return net::IoResult{0, make_error_code(Errc::verify_failed)};
  }
  auto payload = rec.subspan(kTaggedHeaderLen);
  const size_t n = std::min(b.size(), payload.size());
  std::copy_n(payload.begin(), n, b.begin());
  if (n < payload.size()) {
    pending_.assign(payload.begin() + long(n), payload.end());
    pendingOff_ = 0;
  }
  co_return net::IoResult{n, {}};
}

asio::awaitable<net::IoResult> VerifiedConn::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  if (auto ec = co_await writeMu_.Lock()) co_return net::IoResult{0, ec};
  net::AsyncLockGuard guard(writeMu_);
  out_.clear();
  for (size_t at = 0; at < b.size();) {
    const size_t n = std::min(kMaxPiece, b.size() - at);
    auto piece = b.subspan(at, n);
    hmacAdd_.Update(piece);
    auto sum = hmacAdd_.Sum();
    hmacAdd_.Update(std::span<const uint8_t>(sum.data(), kTagLen));
    const size_t h = out_.size();
    out_.resize(h + kTaggedHeaderLen);
    PutHeader(out_.data() + h, kApplicationData, n + kTagLen);
    std::copy_n(sum.begin(), kTagLen, out_.begin() + long(h + kHeaderLen));
    out_.insert(out_.end(), piece.begin(), piece.end());
    at += n;
  }
  auto r = co_await conn_->Write(out_);
  if (r.ec) {
    size_t done = 0, wire = 0;
    while (done < b.size()) {
      const size_t n = std::min(kMaxPiece, b.size() - done);
      if (wire + kTaggedHeaderLen + n > r.n) break;
      wire += kTaggedHeaderLen + n;
      done += n;
    }
    co_return net::IoResult{done, r.ec};
  }
  co_return net::IoResult{b.size(), {}};
}

}  // namespace veltrane::transport::shadowtls
