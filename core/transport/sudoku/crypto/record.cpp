#include "core/transport/sudoku/crypto/record.h"

#include "core/common/crypto/aead.h"
#include "core/common/crypto/hash.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

namespace veltrane::sudoku {

namespace {

class RecordCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sudoku-record"; }
  std::string message(int c) const override {
    switch (static_cast<RecordErrc>(c)) {
      case RecordErrc::frame_too_short:
        return "frame too short";
      case RecordErrc::replayed_epoch:
        return "replayed epoch";
      case RecordErrc::out_of_order:
        return "out of order";
      case RecordErrc::epoch_jump:
        return "epoch jump too large";
      case RecordErrc::decryption_failed:
        return "decryption failed";
      case RecordErrc::unsupported_cipher:
        return "unsupported cipher";
      case RecordErrc::random_failed:
        return "random source failed";
    }
    return "record error";
  }
};

void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void PutBE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
uint32_t BE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint64_t BE64(const uint8_t* p) { return static_cast<uint64_t>(BE32(p)) << 32 | BE32(p + 4); }

Error ValidateBaseKey(std::span<const uint8_t> k) {
  if (k.size() < 32) return Error::Format("need at least 32 bytes, got {}", k.size());
  return {};
}

Error CheckBases(const std::string& method, std::span<const uint8_t> send, std::span<const uint8_t> recv) {
  if (method == "none") return {};
  if (auto e = ValidateBaseKey(send)) return Error::Wrap("invalid send base key", e);
  if (auto e = ValidateBaseKey(recv)) return Error::Wrap("invalid recv base key", e);
  return {};
}

// A number drawn again while it is 0 or all ones.
template <typename T>
bool RandomNonZero(const RandomSource& rnd, T& out) {
  uint8_t b[sizeof(T)];
  for (;;) {
    if (!rnd(b)) return false;
    T v = 0;
    for (uint8_t x : b) v = static_cast<T>(v << 8 | x);
    if (v != 0 && v != static_cast<T>(~T{0})) {
      out = v;
      return true;
    }
  }
}

}  // namespace

std::error_code make_error_code(RecordErrc e) noexcept {
  static const RecordCategory c;
  return {static_cast<int>(e), c};
}

RandomSource SystemRandom() {
  return [](std::span<uint8_t> b) { return RAND_bytes(b.data(), static_cast<int>(b.size())) == 1; };
}

std::vector<uint8_t> DeriveEpochKey(std::span<const uint8_t> base, std::string_view method, uint32_t epoch) {
  std::vector<uint8_t> in(kRecordKeyLabel.begin(), kRecordKeyLabel.end());
  in.insert(in.end(), method.begin(), method.end());
  uint8_t e[4];
  PutBE32(e, epoch);
  in.insert(in.end(), e, e + 4);
  return crypto::HMAC(crypto::Hash::kSHA256, base, in);
}

Result<std::shared_ptr<RecordConn>> RecordConn::New(net::ConnPtr inner, std::string method,
                                                    std::span<const uint8_t> sendBase,
                                                    std::span<const uint8_t> recvBase, RandomSource rnd) {
  if (!inner) return Error::New("nil conn");
  if (method.empty()) method = "chacha20-poly1305";
  if (auto e = CheckBases(method, sendBase, recvBase)) return e;
  auto c = std::make_shared<RecordConn>(std::move(inner), std::move(method), std::move(rnd));
  c->baseSend_.assign(sendBase.begin(), sendBase.end());
  c->baseRecv_.assign(recvBase.begin(), recvBase.end());
  if (auto e = c->ResetTrafficState()) return e;
  return c;
}

RecordConn::RecordConn(net::ConnPtr inner, std::string method, RandomSource rnd)
    : net::WrapperConn(std::move(inner)), method_(std::move(method)), rnd_(std::move(rnd)) {}

RecordConn::~RecordConn() {
  OPENSSL_cleanse(baseSend_.data(), baseSend_.size());
  OPENSSL_cleanse(baseRecv_.data(), baseRecv_.size());
}

Error RecordConn::ResetTrafficState() {
  uint32_t epoch = 0;
  uint64_t seq = 0;
  if (!RandomNonZero(rnd_, epoch) || !RandomNonZero(rnd_, seq)) {
    return Error::Wrap("initialize record counters", Error(make_error_code(RecordErrc::random_failed)));
  }
  sendEpoch_ = epoch;
  sendSeq_ = seq;
  sendBytes_ = 0;
  sendEpochUpdates_ = 0;
  recvEpoch_ = 0;
  recvSeq_ = 0;
  recvInitialized_ = false;
  return {};
}

namespace {

Result<std::unique_ptr<crypto::Aead>> NewAEADFor(const std::string& method, std::span<const uint8_t> base,
                                                 uint32_t epoch) {
  auto key = DeriveEpochKey(base, method, epoch);
  std::unique_ptr<crypto::Aead> a;
  if (method == "aes-128-gcm") {
    a = std::make_unique<crypto::Aead>(crypto::AeadKind::kAES128GCM, std::span<const uint8_t>(key.data(), 16));
  } else if (method == "chacha20-poly1305") {
    a = std::make_unique<crypto::Aead>(crypto::AeadKind::kChaCha20Poly1305, key);
  } else {
    OPENSSL_cleanse(key.data(), key.size());
    return Error::Format("unsupported cipher: {}", method);
  }
  OPENSSL_cleanse(key.data(), key.size());
  return a;
}

}  // namespace

Error RecordConn::EnsureSend() {
  if (sendAEAD_ && sendAEADEpoch_ == sendEpoch_) return {};
  auto a = NewAEADFor(method_, baseSend_, sendEpoch_);
  if (!a) return a.error();
  sendAEAD_ = std::move(*a);
  sendAEADEpoch_ = sendEpoch_;
  return {};
}

Error RecordConn::EnsureRecv(uint32_t epoch) {
  if (recvAEAD_ && recvAEADEpoch_ == epoch) return {};
  auto a = NewAEADFor(method_, baseRecv_, epoch);
  if (!a) return a.error();
  recvAEAD_ = std::move(*a);
  recvAEADEpoch_ = epoch;
  return {};
}

Error RecordConn::ValidateRecvPosition(uint32_t epoch, uint64_t seq) const {
  if (!recvInitialized_) return {};
  // Epochs advance modulo 2^32: a wrapped epoch is a forward step.
  uint32_t ahead = epoch - recvEpoch_;
  if (ahead == 0) {
    if (seq != recvSeq_) return Error::Format("out of order: epoch={} got={} want={}", epoch, seq, recvSeq_);
    return {};
  }
  if (ahead > 0x80000000u) return Error::Format("replayed epoch: got {} want >={}", epoch, recvEpoch_);
  if (ahead > kMaxEpochJump) return Error::Format("epoch jump too large: got={} want<={}", ahead, kMaxEpochJump);
  return {};
}

std::error_code RecordConn::Fail(RecordErrc code, Error text) {
  std::lock_guard lk(errMu_);
  lastErr_ = std::move(text);
  return make_error_code(code);
}

Error RecordConn::LastError() const {
  std::lock_guard lk(errMu_);
  return lastErr_;
}

asio::awaitable<net::IoResult> RecordConn::Write(std::span<const uint8_t> p) {
  if (method_ == "none") co_return co_await conn_->Write(p);
  if (p.empty()) co_return net::IoResult{};
  if (auto ec = co_await writeMu_.Lock()) co_return net::IoResult{0, ec};
  runtime::AsyncLockGuard guard(writeMu_);
  size_t written = 0;
  while (written < p.size()) {
    if (auto e = EnsureSend()) co_return net::IoResult{written, Fail(RecordErrc::unsupported_cipher, e)};
    size_t chunk = std::min(p.size() - written, kMaxRecordPayload);
    size_t total = 2 + kRecordHeaderSize + chunk + crypto::kAeadTagSize;
    if (writeFrame_.size() < total) writeFrame_.resize(total);
    uint8_t* f = writeFrame_.data();
    size_t len = kRecordHeaderSize + chunk + crypto::kAeadTagSize;
    f[0] = static_cast<uint8_t>(len >> 8);
    f[1] = static_cast<uint8_t>(len);
    PutBE32(f + 2, sendEpoch_);
    PutBE64(f + 6, sendSeq_);
    ++sendSeq_;
    std::span<const uint8_t, 12> hdr(f + 2, 12);
    sendAEAD_->Seal(hdr, hdr, p.subspan(written, chunk), f + 14);
    auto r = co_await conn_->Write(std::span<const uint8_t>(f, total));
    if (r.ec) co_return net::IoResult{written, r.ec};
    written += chunk;
    sendBytes_ += static_cast<int64_t>(chunk);
    if (sendBytes_ >= kEpochBytes * (static_cast<int64_t>(sendEpochUpdates_) + 1)) {
      ++sendEpoch_;
      ++sendEpochUpdates_;
      uint64_t seq = 0;
      if (!RandomNonZero(rnd_, seq)) {
        co_return net::IoResult{written, Fail(RecordErrc::random_failed,
                                              Error::Wrap("rotate record seq",
                                                          Error(make_error_code(RecordErrc::random_failed))))};
      }
      sendSeq_ = seq;
    }
  }
  co_return net::IoResult{written, {}};
}

asio::awaitable<net::IoResult> RecordConn::Read(std::span<uint8_t> b) {
  if (method_ == "none") co_return co_await conn_->Read(b);
  if (b.empty()) co_return net::IoResult{};
  if (auto ec = co_await readMu_.Lock()) co_return net::IoResult{0, ec};
  runtime::AsyncLockGuard guard(readMu_);
  for (;;) {
    if (readOff_ < readBuf_.size()) {
      size_t n = std::min(b.size(), readBuf_.size() - readOff_);
      std::memcpy(b.data(), readBuf_.data() + readOff_, n);
      readOff_ += n;
      if (readOff_ == readBuf_.size()) {
        readBuf_.clear();
        readOff_ = 0;
      }
      co_return net::IoResult{n, {}};
    }
    // The length, then the record; what arrived stays in in_.
    size_t want = 2;
    if (inLen_ >= 2) want = 2 + (static_cast<size_t>(in_[0]) << 8 | in_[1]);
    if (in_.size() < 2 + 65535) in_.resize(2 + 65535);
    while (inLen_ < want) {
      auto r = co_await conn_->Read(std::span<uint8_t>(in_.data() + inLen_, want - inLen_));
      inLen_ += r.n;
      if (r.ec) {
        if (IsEOFCode(r.ec) && inLen_ != 0 && inLen_ != 2) co_return net::IoResult{0, make_error_code(NetErrc::unexpected_eof)};
        co_return net::IoResult{0, r.ec};
      }
      if (inLen_ >= 2 && want == 2) {
        size_t l = static_cast<size_t>(in_[0]) << 8 | in_[1];
        if (l < kRecordHeaderSize) {
          inLen_ = 0;
          co_return net::IoResult{0, Fail(RecordErrc::frame_too_short, Error::New("frame too short"))};
        }
        want = 2 + l;
      }
    }
    inLen_ = 0;
    const uint8_t* rec = in_.data() + 2;
    size_t l = want - 2;
    uint32_t epoch = BE32(rec);
    uint64_t seq = BE64(rec + 4);
    if (auto e = ValidateRecvPosition(epoch, seq)) {
      RecordErrc code = RecordErrc::out_of_order;
      if (e.Message().starts_with("replayed")) code = RecordErrc::replayed_epoch;
      if (e.Message().starts_with("epoch jump")) code = RecordErrc::epoch_jump;
      co_return net::IoResult{0, Fail(code, e)};
    }
    if (auto e = EnsureRecv(epoch)) co_return net::IoResult{0, Fail(RecordErrc::unsupported_cipher, e)};
    std::span<const uint8_t, 12> hdr(rec, 12);
    std::span<const uint8_t> ct(rec + 12, l - 12);
    if (ct.size() < crypto::kAeadTagSize) {
      co_return net::IoResult{
          0, Fail(RecordErrc::decryption_failed,
                  Error::Format("decryption failed: epoch={} seq={}: message authentication failed", epoch, seq))};
    }
    readBuf_.resize(ct.size() - crypto::kAeadTagSize);
    readOff_ = 0;
    if (!recvAEAD_->Open(hdr, hdr, ct, readBuf_.data())) {
      readBuf_.clear();
      co_return net::IoResult{
          0, Fail(RecordErrc::decryption_failed,
                  Error::Format("decryption failed: epoch={} seq={}: message authentication failed", epoch, seq))};
    }
    recvEpoch_ = epoch;
    recvSeq_ = seq + 1;
    recvInitialized_ = true;
    // An empty record carries nothing: go on to the next one rather than
    // return a 0-byte read, which callers take for the end.
  }
}

asio::awaitable<Error> RecordConn::Rekey(std::span<const uint8_t> sendBase, std::span<const uint8_t> recvBase) {
  if (auto e = CheckBases(method_, sendBase, recvBase)) co_return e;
  if (auto ec = co_await writeMu_.Lock()) co_return Error(ec);
  runtime::AsyncLockGuard wg(writeMu_);
  if (auto ec = co_await readMu_.Lock()) co_return Error(ec);
  runtime::AsyncLockGuard rg(readMu_);
  OPENSSL_cleanse(baseSend_.data(), baseSend_.size());
  OPENSSL_cleanse(baseRecv_.data(), baseRecv_.size());
  baseSend_.assign(sendBase.begin(), sendBase.end());
  baseRecv_.assign(recvBase.begin(), recvBase.end());
  if (auto e = ResetTrafficState()) co_return e;
  readBuf_.clear();
  readOff_ = 0;
  sendAEAD_.reset();
  recvAEAD_.reset();
  sendAEADEpoch_ = 0;
  recvAEADEpoch_ = 0;
  co_return Error{};
}

}  // namespace veltrane::sudoku
