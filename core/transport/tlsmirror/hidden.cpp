#include "core/transport/tlsmirror/hidden.h"

#include "core/common/http2/http2.h"

#include <algorithm>
#include <chrono>

namespace veltrane::transport::tlsmirror {
namespace {

void XorTail(crypto::Keystream& ks, Bytes& fragment) {
  uint8_t* p = fragment.data() + fragment.size() - 16;
  ks.Xor(p, p, 16);
}

bool Watermarked(const Record& r) {
  return (r.recordType == kAlert || r.recordType == kApplicationData) && r.fragment.size() >= 16;
}

std::span<const uint8_t, 32> R32(const std::array<uint8_t, 32>& a) { return std::span<const uint8_t, 32>(a); }

}  // namespace

bool StripPadding(Bytes& plain) {
  if (plain.size() < 4) return false;
  const size_t at = plain.size() - 4;
  const size_t n = size_t(plain[at]) << 24 | size_t(plain[at + 1]) << 16 | size_t(plain[at + 2]) << 8 | plain[at + 3];
  if (n > at) return false;
  plain.resize(n);
  return true;
}

HiddenConn::HiddenConn(std::shared_ptr<MirrorConn> mirror, std::span<const uint8_t, 32> key, bool isServer,
                       const Config& cfg)
    : mirror_(std::move(mirror)), isServer_(isServer), config_(cfg) {
  std::copy(key.begin(), key.end(), primaryKey_.begin());
}

Result<std::shared_ptr<HiddenConn>> HiddenConn::New(const Context::Ptr& ctx, std::shared_ptr<MirrorConn> mirror,
                                                    std::span<const uint8_t, 32> primaryKey, bool isServer,
                                                    const Config& cfg) {
  auto delay = Duration(cfg.DeferInstanceDerivedWrite);
  if (!delay) return delay.error();
  std::shared_ptr<HiddenConn> c(new HiddenConn(std::move(mirror), primaryKey, isServer, cfg));
  c->firstWriteDelay_ = *delay;
  std::tie(c->ctx_, c->cancel_) = Context::WithCancel(ctx);
  std::weak_ptr<HiddenConn> weak = c;
  c->parentEnd_ = c->ctx_->AfterFunc(c->GetExecutor(), [weak] {
    if (auto self = weak.lock()) self->End();
  });
  return c;
}

HiddenConn::~HiddenConn() {
  if (parentEnd_) parentEnd_->Stop();
  if (cancel_) cancel_();
}

void HiddenConn::End() {
  done_->Fire();
  if (cancel_) cancel_();
}

asio::any_io_executor HiddenConn::GetExecutor() const { return mirror_->ClientConn()->GetExecutor(); }

net::Address HiddenConn::LocalAddr() const {
  return isServer_ ? mirror_->ClientConn()->LocalAddr() : mirror_->ServerConn()->LocalAddr();
}
net::Address HiddenConn::RemoteAddr() const {
  return isServer_ ? mirror_->ClientConn()->RemoteAddr() : mirror_->ServerConn()->RemoteAddr();
}

MirrorConn::Hook HiddenConn::InboundHook(const std::shared_ptr<HiddenConn>& c) {
  std::weak_ptr<HiddenConn> weak = c;
  return [weak](Record& r) -> asio::awaitable<Result<bool>> { return Inbound(weak.lock(), r); };
}

MirrorConn::Hook HiddenConn::OutboundHook(const std::shared_ptr<HiddenConn>& c) {
  std::weak_ptr<HiddenConn> weak = c;
  return [weak](Record& r) -> asio::awaitable<Result<bool>> { return Outbound(weak.lock(), r); };
}

asio::awaitable<Result<bool>> HiddenConn::Inbound(std::shared_ptr<HiddenConn> self, Record& r) {
  if (!self) co_return false;
  co_return co_await self->handleInboundRecord(r);
}

asio::awaitable<Result<bool>> HiddenConn::Outbound(std::shared_ptr<HiddenConn> self, Record& r) {
  if (!self) co_return false;
  co_return co_await self->handleOutboundRecordTx(r);
}

Error HiddenConn::ensureCryptoLocked(std::array<uint8_t, 2> version) {
  if (encryptor_ && decryptor_) return {};
  auto randoms = mirror_->handshakeRandom();
  if (!randoms) return randoms.error();
  std::string_view tx = isServer_ ? kServerToClient : kClientToServer;
  std::string_view rx = isServer_ ? kClientToServer : kServerToClient;
  auto txKey = deriveEncryptionKey(primaryKey_, tx, R32(randoms->client), R32(randoms->server));
  if (!txKey) return txKey.error();
  auto rxKey = deriveEncryptionKey(primaryKey_, rx, R32(randoms->client), R32(randoms->server));
  if (!rxKey) return rxKey.error();
  auto txAead = XorNonceAead::New(txKey->key, txKey->nonceMask);
  if (!txAead) return txAead.error();
  auto rxAead = XorNonceAead::New(rxKey->key, rxKey->nonceMask);
  if (!rxAead) return rxAead.error();
  encryptor_ = std::make_unique<Encryptor>(*txAead);
  decryptor_ = std::make_unique<Decryptor>(*rxAead);
  protocolVersion_ = version;
  if (version == std::array<uint8_t, 2>{0, 0}) protocolVersion_ = {3, 3};
  return {};
}

asio::awaitable<Result<bool>> HiddenConn::handleInboundRecord(Record& r) {
  if (config_.SequenceWatermarkingEnabled && watermarkRx_ && Watermarked(r)) XorTail(*watermarkRx_, r.fragment);
  if (r.recordType != kApplicationData) co_return false;
  {
    std::lock_guard lock(mu_);
    if (Error err = ensureCryptoLocked(r.version)) co_return false;
  }
  const size_t e = co_await mirror_->explicitNonceOverhead();
  if (r.fragment.size() < e + 8) co_return false;
  Bytes plain;
  if (Error err = decryptor_->Open(plain, std::span<const uint8_t>(r.fragment).subspan(e))) co_return false;
  if (config_.SequenceWatermarkingEnabled && !watermarkRx_) {
    auto randoms = mirror_->handshakeRandom();
    if (randoms) {
      std::string_view rx = isServer_ ? kClientToServer : kServerToClient;
      auto ks = newSequenceWatermark(primaryKey_, rx, R32(randoms->client), R32(randoms->server));
      if (ks) watermarkRx_ = std::move(*ks);
    }
  }
  if (config_.TransportLayerPadding.Enabled && !StripPadding(plain)) co_return true;
  std::vector<SignalPtr> ends{done_};
  if (auto ended = co_await readCh_.Push(std::move(plain), ends)) co_return Error(http2::ErrorCode(ErrCanceled));
  co_return true;
}

asio::awaitable<Result<bool>> HiddenConn::handleOutboundRecordTx(Record& r) {
  if (!config_.SequenceWatermarkingEnabled) co_return false;
  if (watermarkTx_ && Watermarked(r)) XorTail(*watermarkTx_, r.fragment);
  if (r.inserted && !watermarkTx_) {
    auto randoms = mirror_->handshakeRandom();
    if (!randoms) co_return true;
    std::string_view tx = isServer_ ? kServerToClient : kClientToServer;
    auto ks = newSequenceWatermark(primaryKey_, tx, R32(randoms->client), R32(randoms->server));
    if (!ks) co_return true;
    watermarkTx_ = std::move(*ks);
  }
  co_return false;
}

std::error_code HiddenConn::WaitError(size_t i) const {
  if (i == 0) return make_error_code(NetErrc::timeout);
  return http2::ErrorCode(ErrCanceled);
}

asio::awaitable<net::IoResult> HiddenConn::Read(std::span<uint8_t> b) {
  if (auto ec = co_await readMu_.Lock()) co_return net::IoResult{0, ec};
  net::AsyncLockGuard guard(readMu_);
  for (;;) {
    if (readAt_ < readBuffer_.size()) {
      const size_t n = std::min(b.size(), readBuffer_.size() - readAt_);
      std::copy_n(readBuffer_.begin() + long(readAt_), n, b.begin());
      readAt_ += n;
      co_return net::IoResult{n, {}};
    }
    std::vector<SignalPtr> ends{readDeadline_.Wait(), mirror_->Done(), done_};
    auto [payload, ended] = co_await readCh_.Pop(ends);
    if (!payload) co_return net::IoResult{0, WaitError(ended)};
    readBuffer_ = std::move(*payload);
    readAt_ = 0;
  }
}

asio::awaitable<net::IoResult> HiddenConn::Write(std::span<const uint8_t> b) {
  if (auto ec = co_await writeMu_.Lock()) co_return net::IoResult{0, ec};
  net::AsyncLockGuard guard(writeMu_);
  const SignalPtr& ready = isServer_ ? mirror_->S2CReady() : mirror_->C2SReady();
  {
    std::vector<SignalPtr> sigs{writeDeadline_.Wait(), mirror_->Done(), done_, ready};
    const size_t i = co_await WaitAny(sigs);
    if (i != 3) co_return net::IoResult{0, WaitError(i)};
  }
  if (firstWrite_) {
    firstWrite_ = false;
    if (firstWriteDelay_ > 0) {
      net::deadline::PipeDeadline delay;
      delay.Set(net::Clock::now() + std::chrono::nanoseconds(firstWriteDelay_));
      std::vector<SignalPtr> sigs{writeDeadline_.Wait(), mirror_->Done(), done_, delay.Wait()};
      const size_t i = co_await WaitAny(sigs);
      if (i != 3) co_return net::IoResult{0, WaitError(i)};
    }
  }
  {
    std::lock_guard lock(mu_);
    if (Error err = ensureCryptoLocked(protocolVersion_)) co_return net::IoResult{0, http2::ErrorCode(err)};
  }
  const size_t e = co_await mirror_->explicitNonceOverhead();
  const size_t reserve = e + XorNonceAead::kOverhead + (config_.TransportLayerPadding.Enabled ? 4 : 0);
  if (reserve >= kMaxFragment) co_return net::IoResult{0, http2::ErrorCode(Error::New("tlsmirror: invalid tls record overhead"))};
  const size_t chunk = kMaxFragment - reserve;
  Bytes plain;
  size_t done = 0;
  while (done < b.size()) {
    const size_t n = std::min(chunk, b.size() - done);
    plain.assign(b.begin() + long(done), b.begin() + long(done + n));
    if (config_.TransportLayerPadding.Enabled) {
      for (int s = 24; s >= 0; s -= 8) plain.push_back(uint8_t(n >> s));
    }
    Record rec;
    rec.recordType = kApplicationData;
    rec.version = protocolVersion_;
    rec.inserted = true;
    rec.fragment.assign(e, 0);
    encryptor_->Seal(rec.fragment, plain);
    // Through the mirror's queue of the own direction, waiting for room.
    std::vector<SignalPtr> ends{writeDeadline_.Wait(), mirror_->Done(), done_};
    auto ended = co_await mirror_->Insert(!isServer_, std::move(rec), ends);
    if (ended) co_return net::IoResult{done, WaitError(*ended)};
    done += n;
  }
  co_return net::IoResult{b.size(), {}};
}

std::error_code HiddenConn::Close() {
  std::function<void()> recall;
  {
    std::lock_guard lock(recallMu_);
    recall = recall_;
  }
  if (recall) recall();
  removeEnrollment();
  End();
  mirror_->Close();
  return {};
}

void HiddenConn::setRecallTrafficGenerator(std::function<void()> f) {
  std::lock_guard lock(recallMu_);
  recall_ = std::move(f);
}

void HiddenConn::removeEnrollment() {
  std::function<void()> remove;
  {
    std::lock_guard lock(enrollmentMu_);
    if (enrollmentRemoved_) return;
    enrollmentRemoved_ = true;
    remove = std::move(enrollmentRemove_);
  }
  if (remove) remove();
}

void HiddenConn::setEnrollmentRemove(std::function<void()> remove) {
  {
    std::lock_guard lock(enrollmentMu_);
    if (!enrollmentRemoved_) {
      enrollmentRemove_ = std::move(remove);
      return;
    }
  }
  if (remove) remove();
}

}  // namespace veltrane::transport::tlsmirror
