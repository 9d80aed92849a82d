#include "core/transport/snell/v4.h"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace veltrane::transport::snell {
namespace {

using shadowsocks::shadowaead::ErrOpen;
using shadowsocks::shadowaead::Increment;

std::error_code Code(Errc e) { return make_error_code(e); }

std::vector<uint8_t> randomPadding(size_t p, const Random& rnd) {
  std::vector<uint8_t> out(p);
  rnd.Bytes(out);
  return out;
}

}  // namespace

Result<std::unique_ptr<crypto::SessionAead>> V4AEAD(std::span<const uint8_t> psk, std::span<const uint8_t> salt) {
  auto key = DeriveKey(psk, salt);
  if (!key) return key.error();
  auto a = crypto::NewSessionAead(crypto::AeadAlg::kAESGCM, std::span<const uint8_t>(key->data(), 16));
  sodium_memzero(key->data(), key->size());
  return a;
}

Result<std::vector<uint8_t>> MakeV4BitCountPadding(size_t n, int64_t k, const Random& rnd) {
  if (k < 0 || k > int64_t(8 * n)) return Error(Code(Errc::v4_padding_bit_count));
  const size_t bits = 8 * n;
  std::vector<uint8_t> slot(bits, 0);
  std::fill(slot.begin(), slot.begin() + k, 1);
  for (size_t i = bits; i-- > 1;) std::swap(slot[i], slot[rnd.Int(i + 1)]);
  std::vector<uint8_t> out(n, 0);
  for (size_t i = 0; i < bits; i++)
    if (slot[i]) out[i / 8] |= uint8_t(1u << (i % 8));
  return out;
}

std::vector<uint8_t> MakeV4Padding(std::span<const uint8_t> sealed, size_t p, const Random& rnd) {
  if (p == 0) return {};
  int64_t ones = 0;
  const size_t whole = sealed.size() / 4 * 4;
  for (size_t i = 0; i < whole; i++) ones += std::popcount(sealed[i]);
  const int64_t zeros = int64_t(8 * sealed.size()) - ones;
  if (zeros <= 0) return randomPadding(p, rnd);
  const double ratio = double(ones) / double(zeros);
  if (ratio <= 0.5 || ratio >= 1.6) return randomPadding(p, rnd);
  const double target = (ones > zeros ? 0.4 : 1.6) + rnd.Unit() / 10;
  const auto k = int64_t(double(8 * (sealed.size() + p)) * target / (1 + target) - double(ones));
  if (k >= 0 && k <= int64_t(8 * p)) {
    auto out = MakeV4BitCountPadding(p, k, rnd);
    if (out) return std::move(*out);
  }
  return randomPadding(p, rnd);
}

void V4Interleave(std::span<uint8_t> padding, std::span<uint8_t> sealed) {
  const size_t n = std::min(padding.size(), sealed.size());
  for (size_t j = 0; j < n; j += 2) std::swap(padding[j], sealed[j]);
}

asio::awaitable<std::error_code> V4Reader::fill(size_t n) {
  if (end_ - start_ >= n) co_return std::error_code{};
  if (in_.size() - start_ < n) {
    // Too little room behind the frame's first byte: what is there moves
    // to the front (a frame larger than the read-ahead grows the buffer).
    if (start_ > 0 && end_ > start_) std::memmove(in_.data(), in_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (in_.size() < std::max(n, kV4ReadAhead)) in_.resize(std::max(n, kV4ReadAhead));
  while (end_ - start_ < n) {
    auto r = co_await r_->Read(std::span(in_).subspan(end_));
    end_ += r.n;
    if (end_ - start_ >= n) break;
    if (r.ec) {
      if (IsEOFCode(r.ec) && (end_ > start_ || headerOpen_)) co_return make_error_code(NetErrc::unexpected_eof);
      co_return r.ec;
    }
  }
  co_return std::error_code{};
}

// Takes n bytes off the front; an emptied buffer starts again at the front
// and does not keep a big frame's size.
void V4Reader::take(size_t n) {
  start_ += n;
  if (start_ < end_) return;
  start_ = end_ = 0;
  if (in_.size() > kV4ReadAhead) in_ = {};
}

asio::awaitable<std::error_code> V4Reader::ReadFrame(std::vector<uint8_t>& out) {
  if (failed_) co_return ErrOpen;
  if (!headerOpen_) {
    if (auto ec = co_await fill(kV4SealedHeaderSize)) co_return ec;
    uint8_t* h = in_.data() + start_;
    const bool ok = aead_->Open(nonce_, {h, kV4SealedHeaderSize}, h);
    Increment(nonce_, sizeof nonce_);
    take(kV4SealedHeaderSize);
    if (!ok) {
      failed_ = true;
      co_return ErrOpen;
    }
    if (h[0] != 4) {
      failed_ = true;
      co_return Code(Errc::v4_invalid_header);
    }
    padding_ = size_t(h[3]) << 8 | h[4];
    payload_ = size_t(h[5]) << 8 | h[6];
    if (payload_ == 0) {
      if (padding_ == 0) co_return ErrChunkLengthZero;
      failed_ = true;
      co_return Code(Errc::v4_zero_chunk_padding);
    }
    if (payload_ > kMaxPayload || padding_ > kMaxPayload) {
      failed_ = true;
      co_return Code(Errc::v4_frame_too_large);
    }
    headerOpen_ = true;
  }
  const size_t sealedLen = payload_ + crypto::kTagSize;
  if (auto ec = co_await fill(padding_ + sealedLen)) co_return ec;
  std::span<uint8_t> pad(in_.data() + start_, padding_), sealed(in_.data() + start_ + padding_, sealedLen);
  if (padding_ > 0) V4Interleave(pad, sealed);
  out.resize(payload_);
  const bool ok = aead_->Open(nonce_, sealed, out.data());
  Increment(nonce_, sizeof nonce_);
  take(padding_ + sealedLen);
  headerOpen_ = false;
  if (!ok) {
    failed_ = true;
    out.clear();
    co_return ErrOpen;
  }
  co_return std::error_code{};
}

asio::awaitable<net::IoResult> V4Reader::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  if (plainOff_ >= plain_.size()) {
    plainOff_ = 0;
    plain_.clear();
    if (auto ec = co_await ReadFrame(plain_)) {
      plain_.clear();
      co_return net::IoResult{0, ec};
    }
  }
  const size_t n = std::min(b.size(), plain_.size() - plainOff_);
  std::memcpy(b.data(), plain_.data() + plainOff_, n);
  plainOff_ += n;
  co_return net::IoResult{n, {}};
}

uint16_t V4Writer::NextPayloadLimit() {
  const auto now = now_();
  uint16_t limit = 0;
  if (!lastWrite_) {
    limit = uint16_t(kV4FirstLimitBase - initialPadding_);
  } else if (now - *lastWrite_ > kV4IdleGap) {
    limit = kV4LimitStep;
  } else {
    limit = payloadLimit_;
  }
  lastWrite_ = now;
  payloadLimit_ = limit > kMaxPayload - 1 ? uint16_t(kMaxPayload)
                                          : uint16_t(std::min<size_t>(size_t(limit) + kV4LimitStep, kMaxPayload));
  return limit;
}

std::error_code V4Writer::seal(std::span<const uint8_t> payload, size_t padding) {
  if (payload.size() > kMaxPayload || padding > kMaxPayload) return Code(Errc::v4_frame_too_large);
  if (payload.empty() && padding > 0) return Code(Errc::v4_zero_chunk_padding);
  const size_t n = payload.size();
  const size_t saltLen = saltSent_ ? 0 : kSaltSize;
  const size_t sealedLen = n ? n + crypto::kTagSize : 0;
  const size_t at = held_.size();
  held_.resize(at + saltLen + kV4SealedHeaderSize + padding + sealedLen);
  uint8_t* p = held_.data() + at;
  if (saltLen) std::memcpy(p, salt_.data(), saltLen);
  saltSent_ = true;
  uint8_t* h = p + saltLen;
  const uint8_t hdr[kV4HeaderSize] = {4, 0, 0, uint8_t(padding >> 8), uint8_t(padding), uint8_t(n >> 8), uint8_t(n)};
  aead_->Seal(nonce_, hdr, h);
  Increment(nonce_, sizeof nonce_);
  uint8_t* pad = h + kV4SealedHeaderSize;
  uint8_t* sealed = pad + padding;
  if (n) {
    aead_->Seal(nonce_, payload, sealed);
    Increment(nonce_, sizeof nonce_);
  }
  if (padding) {
    auto bytes = MakeV4Padding({sealed, sealedLen}, padding, rnd_);
    std::memcpy(pad, bytes.data(), padding);
    V4Interleave({pad, padding}, {sealed, sealedLen});
  }
  return {};
}

asio::awaitable<std::error_code> V4Writer::sendHeld() {
  if (held_.empty()) co_return std::error_code{};
  sending_.swap(held_);
  held_.clear();
  auto r = co_await w_->Write(sending_);
  sending_.clear();
  if (sending_.capacity() > 2 * kV4GatherLimit) sending_ = {};
  co_return r.ec;
}

asio::awaitable<std::error_code> V4Writer::WriteFrame(std::span<const uint8_t> payload, size_t padding) {
  if (auto ec = seal(payload, padding)) co_return ec;
  if (hold_) co_return std::error_code{};
  co_return co_await sendHeld();
}

asio::awaitable<std::error_code> V4Writer::Flush() {
  if (auto ec = co_await mu_.Lock()) co_return ec;
  hold_ = false;
  auto ec = co_await sendHeld();
  mu_.Unlock();
  co_return ec;
}

asio::awaitable<net::IoResult> V4Writer::Write(std::span<const uint8_t> b) {
  if (auto ec = co_await mu_.Lock()) co_return net::IoResult{0, ec};
  // The frames of one write leave together (up to kV4GatherLimit bytes a
  // write below); a held write leaves them in held_ for the next one.
  const bool held = hold_;
  net::IoResult res;
  if (b.empty()) {
    res.ec = co_await WriteFrame({}, 0);
  } else {
    size_t off = 0, sent = 0;
    while (off < b.size()) {
      size_t limit = NextPayloadLimit();
      if (limit == 0 || limit > kMaxPayload) limit = kMaxPayload;
      const size_t end = std::min(off + limit, b.size());
      const size_t pad = saltSent_ ? 0 : initialPadding_;
      if (auto ec = seal(b.subspan(off, end - off), pad)) {
        res = {sent, ec};
        break;
      }
      off = end;
      if (!hold_ && (off == b.size() || held_.size() >= kV4GatherLimit)) {
        if (auto ec = co_await sendHeld()) {
          res = {sent, ec};
          break;
        }
        sent = off;
      }
    }
    if (!res.ec) res.n = b.size();
  }
  if (held) hold_ = false;
  mu_.Unlock();
  co_return res;
}

asio::awaitable<net::IoResult> V4Writer::WritePacketFrame(std::span<const uint8_t> packet) {
  if (auto ec = co_await mu_.Lock()) co_return net::IoResult{0, ec};
  const size_t pad = !saltSent_ && !packet.empty() ? initialPadding_ : 0;
  auto ec = co_await WriteFrame(packet, pad);
  hold_ = false;
  mu_.Unlock();
  co_return ec ? net::IoResult{0, ec} : net::IoResult{packet.size(), {}};
}

V4Conn::V4Conn(net::ConnPtr c, std::span<const uint8_t> psk, const StreamOptions& opt)
    : net::WrapperConn(std::move(c)),
      psk_(psk.begin(), psk.end()),
      rnd_(opt.random ? *opt.random : SecureRandom()),
      now_(opt.now ? opt.now : SteadyClock([] { return std::chrono::steady_clock::now(); })) {}

V4Conn::~V4Conn() { sodium_memzero(psk_.data(), psk_.size()); }

asio::awaitable<std::error_code> V4Conn::initReader() {
  // The read that brings the salt may bring the first frames too: they go
  // to the reader's buffer.
  size_t have = salt_.size();
  salt_.resize(kV4ReadAhead);
  while (have < kSaltSize) {
    auto r = co_await conn_->Read(std::span(salt_).subspan(have));
    have += r.n;
    if (r.ec && have < kSaltSize) {
      salt_.resize(have);
      if (IsEOFCode(r.ec) && have > 0) co_return make_error_code(NetErrc::unexpected_eof);
      co_return r.ec;
    }
  }
  salt_.resize(have);
  auto aead = V4AEAD(psk_, std::span(salt_).first(kSaltSize));
  if (!aead) {
    salt_.clear();
    co_return aead.error().Code() ? aead.error().Code() : std::make_error_code(std::errc::not_enough_memory);
  }
  salt_.erase(salt_.begin(), salt_.begin() + kSaltSize);
  r_ = std::make_unique<V4Reader>(conn_, std::move(*aead), std::move(salt_));
  salt_ = {};
  co_return std::error_code{};
}

std::error_code V4Conn::initWriter() {
  std::array<uint8_t, kSaltSize> salt{};
  rnd_.Bytes(salt);
  auto aead = V4AEAD(psk_, salt);
  if (!aead) return aead.error().Code() ? aead.error().Code() : std::make_error_code(std::errc::not_enough_memory);
  const auto initial = uint16_t(256 + rnd_.Int(256));
  w_ = std::make_unique<V4Writer>(conn_, std::move(*aead), salt, initial, rnd_, now_);
  return {};
}

void V4Conn::HoldNextWrite() {
  if (!w_ && initWriter()) return;  // the write itself reports the failure
  w_->HoldNextWrite();
}

asio::awaitable<net::IoResult> V4Conn::Read(std::span<uint8_t> b) {
  if (w_ && w_->Holding()) {
    if (auto ec = co_await w_->Flush()) co_return net::IoResult{0, ec};
  }
  if (!r_) {
    if (auto ec = co_await initReader()) co_return net::IoResult{0, ec};
  }
  co_return co_await r_->Read(b);
}

asio::awaitable<net::IoResult> V4Conn::Write(std::span<const uint8_t> b) {
  if (!w_) {
    if (auto ec = initWriter()) co_return net::IoResult{0, ec};
  }
  co_return co_await w_->Write(b);
}

asio::awaitable<net::IoResult> V4Conn::WritePacketFrame(std::span<const uint8_t> packet) {
  if (packet.size() > kMaxPayload) co_return net::IoResult{0, Code(Errc::v4_frame_too_large)};
  if (!w_) {
    if (auto ec = initWriter()) co_return net::IoResult{0, ec};
  }
  co_return co_await w_->WritePacketFrame(packet);
}

asio::awaitable<net::IoResult> V4Conn::WriteTo(net::Conn& dst) {
  std::vector<uint8_t> b(kMaxPayload);
  size_t total = 0;
  for (;;) {
    auto r = co_await Read(b);
    if (r.n) {
      auto w = co_await dst.Write(std::span(b).first(r.n));
      total += w.n;
      if (w.ec) co_return net::IoResult{total, w.ec};
      if (w.n < r.n) co_return net::IoResult{total, Code(Errc::short_write)};
    }
    if (r.ec) co_return net::IoResult{total, IsEOFCode(r.ec) ? std::error_code{} : r.ec};
  }
}

asio::awaitable<net::IoResult> V4Conn::ReadFrom(net::Conn& src) {
  std::vector<uint8_t> b(kMaxPayload);
  size_t total = 0;
  for (;;) {
    auto r = co_await src.Read(b);
    total += r.n;
    if (r.n) {
      auto w = co_await Write(std::span(b).first(r.n));
      if (w.ec) co_return net::IoResult{total, w.ec};
    }
    if (r.ec) co_return net::IoResult{total, IsEOFCode(r.ec) ? std::error_code{} : r.ec};
  }
}

}  // namespace veltrane::transport::snell
