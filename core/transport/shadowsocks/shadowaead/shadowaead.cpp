#include "core/transport/shadowsocks/shadowaead/shadowaead.h"

#include <cstring>

namespace veltrane::transport::shadowsocks::shadowaead {
namespace {

class CategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "shadowaead"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::zero_chunk: return "zero chunk";
      case Errc::packet_too_short: return "short packet";
      case Errc::open_failed: return "cipher: message authentication failed";
    }
    return "shadowaead error";
  }
};

// Room for three whole chunks and a part, the pool's largest class, so
// a read of the socket brings several chunks for one read of ours.
constexpr size_t kReadBufferSize = 65535;

class MetaCipher final : public Cipher {
 public:
  MetaCipher(std::span<const uint8_t> psk, crypto::AeadAlg alg) : psk_(psk.begin(), psk.end()), alg_(alg) {}
  ~MetaCipher() override { std::fill(psk_.begin(), psk_.end(), 0); }
  Result<std::unique_ptr<AEAD>> Decrypter(std::span<const uint8_t> salt) const override { return make(salt); }
  Result<std::unique_ptr<AEAD>> Encrypter(std::span<const uint8_t> salt) const override { return make(salt); }
  size_t KeySize() const override { return psk_.size(); }
  size_t SaltSize() const override { return psk_.size() < 16 ? 16 : psk_.size(); }

 private:
  Result<std::unique_ptr<AEAD>> make(std::span<const uint8_t> salt) const {
    static const uint8_t kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
    std::vector<uint8_t> sub(psk_.size());
    crypto::HKDFSHA1(psk_, salt, kInfo, sub);
    auto a = crypto::NewSessionAead(alg_, sub);
    std::fill(sub.begin(), sub.end(), 0);
    return a;
  }
  std::vector<uint8_t> psk_;
  crypto::AeadAlg alg_;
};

Result<CipherPtr> Make(std::span<const uint8_t> psk, crypto::AeadAlg alg) {
  if (!crypto::AeadKeySizeValid(alg, psk.size())) {
    if (alg == crypto::AeadAlg::kAESGCM || alg == crypto::AeadAlg::kAESCCM || alg == crypto::AeadAlg::kAESGCMSIV)
      return Error::Format("crypto/aes: invalid key size {}", psk.size());
    if (alg == crypto::AeadAlg::kLEAGCM) return Error::Format("lea: invalid key size {}", psk.size());
    bool k16 = alg == crypto::AeadAlg::kAEGIS128L || alg == crypto::AeadAlg::kAscon128 ||
               alg == crypto::AeadAlg::kAscon128a || alg == crypto::AeadAlg::kRabbitPoly1305;
    if (alg == crypto::AeadAlg::kAEZ384) return KeySizeError(48);
    return KeySizeError(k16 ? 16 : 32);
  }
  return CipherPtr(std::make_shared<MetaCipher>(psk, alg));
}

// A pooled 64 KiB block for one datagram.
struct PacketBlock {
  pool::Slice s = pool::Get(int64_t(kPacketBufferSize));
  ~PacketBlock() { (void)pool::Put(s); }
  std::span<uint8_t> Span() const { return {s.data, kPacketBufferSize}; }
};

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  static const CategoryImpl cat;
  return cat;
}
std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), ErrorCategory()}; }

Error KeySizeError(size_t n) { return Error::Format("key size error: need {} bytes", n); }

Result<CipherPtr> AESGCM(std::span<const uint8_t> psk) { return Make(psk, crypto::AeadAlg::kAESGCM); }
Result<CipherPtr> AESCCM(std::span<const uint8_t> psk) { return Make(psk, crypto::AeadAlg::kAESCCM); }
Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk) { return Make(psk, crypto::AeadAlg::kChaCha20Poly1305); }
Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk) { return Make(psk, crypto::AeadAlg::kXChaCha20Poly1305); }
Result<CipherPtr> Chacha8Poly1305(std::span<const uint8_t> psk) { return Make(psk, crypto::AeadAlg::kChaCha8Poly1305); }
Result<CipherPtr> XChacha8Poly1305(std::span<const uint8_t> psk) { return Make(psk, crypto::AeadAlg::kXChaCha8Poly1305); }
Result<CipherPtr> AESGCMSIV(std::span<const uint8_t> psk) { return Make(psk, crypto::AeadAlg::kAESGCMSIV); }
Result<CipherPtr> DeoxysII256128(std::span<const uint8_t> psk) { return Make(psk, crypto::AeadAlg::kDeoxysII256); }
Result<CipherPtr> AEGIS128L(std::span<const uint8_t> psk) { return Make(psk, crypto::AeadAlg::kAEGIS128L); }
Result<CipherPtr> AEGIS256(std::span<const uint8_t> psk) { return Make(psk, crypto::AeadAlg::kAEGIS256); }
Result<CipherPtr> Ascon128(std::span<const uint8_t> psk) { return Make(psk, crypto::AeadAlg::kAscon128); }
Result<CipherPtr> Ascon128a(std::span<const uint8_t> psk) { return Make(psk, crypto::AeadAlg::kAscon128a); }
Result<CipherPtr> LEAGCM(std::span<const uint8_t> psk) { return Make(psk, crypto::AeadAlg::kLEAGCM); }
Result<CipherPtr> Rabbit128Poly1305(std::span<const uint8_t> psk) { return Make(psk, crypto::AeadAlg::kRabbitPoly1305); }
Result<CipherPtr> AEZ384(std::span<const uint8_t> psk) { return Make(psk, crypto::AeadAlg::kAEZ384); }

size_t Writer::seal(uint8_t* chunk, size_t n) {
  size_t tag = aead_->Overhead(), ns = aead_->NonceSize();
  chunk[0] = uint8_t(n >> 8);
  chunk[1] = uint8_t(n);
  aead_->Seal(nonce_, {chunk, 2}, chunk);
  Increment(nonce_, ns);
  aead_->Seal(nonce_, {chunk + 2 + tag, n}, chunk + 2 + tag);
  Increment(nonce_, ns);
  return 2 + tag + n + tag;
}

asio::awaitable<net::IoResult> Writer::Write(std::span<const uint8_t> b) {
  size_t tag = aead_->Overhead();
  if (b.empty()) {
    auto chunk = buf::Buffer::NewSize(2 + tag);
    uint8_t* p = chunk.FreeBytes().data();
    p[0] = p[1] = 0;
    aead_->Seal(nonce_, {p, 2}, p);
    Increment(nonce_, aead_->NonceSize());
    auto r = co_await w_->Write({p, 2 + tag});
    co_return net::IoResult{0, r.ec};
  }
  // Up to three chunks are sealed into one buffer and leave in one write:
  // here a syscall costs more than sealing, and the pool serves the size.
  constexpr size_t kBatch = 3 * kPayloadSizeMask;
  size_t done = 0;
  while (done < b.size()) {
    const size_t batch = std::min(b.size() - done, kBatch);
    const size_t chunks = (batch + kPayloadSizeMask - 1) / kPayloadSizeMask;
    auto out = buf::Buffer::NewSize(batch + chunks * (2 + 2 * tag));
    uint8_t* p = out.FreeBytes().data();
    size_t len = 0;
    for (size_t at = 0; at < batch;) {
      const size_t n = std::min(batch - at, kPayloadSizeMask);
      std::memcpy(p + len + 2 + tag, b.data() + done + at, n);
      len += seal(p + len, n);
      at += n;
    }
    auto r = co_await w_->Write({p, len});
    if (r.ec) co_return net::IoResult{done, r.ec};
    done += batch;
  }
  co_return net::IoResult{done, {}};
}

asio::awaitable<net::IoResult> Writer::ReadFrom(net::Conn& src) {
  size_t tag = aead_->Overhead();
  auto chunk = buf::Buffer::NewSize(kChunkBufferSize);
  uint8_t* p = chunk.FreeBytes().data();
  size_t total = 0;
  for (;;) {
    auto rr = co_await src.Read({p + 2 + tag, kPayloadSizeMask});
    size_t len = seal(p, rr.n);
    auto wr = co_await w_->Write({p, len});
    total += rr.n;
    if (wr.ec) co_return net::IoResult{total, wr.ec};
    if (rr.ec) co_return net::IoResult{total, IsEOFCode(rr.ec) ? std::error_code{} : rr.ec};
  }
}

asio::awaitable<std::error_code> Reader::fill(size_t n) {
  if (!in_.Cap()) {
    // The buffer is taken once bytes are there, so an idle reader waits
    // without one.
    if (r_->WaitsReadable()) {
      if (auto ec = co_await r_->WaitReadable()) co_return ec;
    }
    in_ = buf::Buffer::NewSize(kReadBufferSize);
  }
  if (in_.Len() >= n) co_return std::error_code{};
  if (in_.Start() + n > in_.Cap()) {
    uint8_t* base = in_.Bytes().data() - in_.Start();
    size_t len = in_.Len();
    std::memmove(base, base + in_.Start(), len);
    in_.Resize(0, len);
  }
  while (in_.Len() < n) {
    auto r = co_await r_->Read(in_.FreeBytes());
    in_.Extend(r.n);
    if (in_.Len() >= n) break;
    if (r.ec) {
      if (IsEOFCode(r.ec) && (in_.Len() > 0 || payloadLen_ > 0)) co_return make_error_code(NetErrc::unexpected_eof);
      co_return r.ec;
    }
  }
  co_return std::error_code{};
}

std::error_code Reader::openLength() {
  const size_t tag = aead_->Overhead();
  uint8_t* p = in_.Bytes().data();
  bool ok = aead_->Open(nonce_, {p, 2 + tag}, p);
  Increment(nonce_, aead_->NonceSize());
  if (!ok) {
    failed_ = true;
    return ErrOpen;
  }
  size_t len = ((size_t(p[0]) << 8) | p[1]) & kPayloadSizeMask;
  in_.Advance(2 + tag);
  if (len == 0) return ErrChunkLengthZero;
  payloadLen_ = len;
  return {};
}

size_t Reader::openPayload(std::span<uint8_t> out) {
  const size_t tag = aead_->Overhead(), len = payloadLen_;
  uint8_t* p = in_.Bytes().data();
  const bool direct = out.size() >= len;
  bool ok = aead_->Open(nonce_, {p, len + tag}, direct ? out.data() : p);
  Increment(nonce_, aead_->NonceSize());
  if (!ok) {
    failed_ = true;
    return 0;
  }
  if (!direct) {
    pendOff_ = in_.Start();
    pendLen_ = len;
  }
  in_.Advance(len + tag);
  payloadLen_ = 0;
  return direct ? len : 0;
}

asio::awaitable<std::error_code> Reader::awaitChunk() {
  const size_t tag = aead_->Overhead();
  if (payloadLen_ == 0) {
    if (auto ec = co_await fill(2 + tag)) co_return ec;
    if (auto ec = openLength()) co_return ec;
  }
  co_return co_await fill(payloadLen_ + tag);
}

asio::awaitable<net::IoResult> Reader::Read(std::span<uint8_t> b) {
  if (failed_) co_return net::IoResult{0, ErrOpen};
  if (zeroHeld_) {
    zeroHeld_ = false;
    co_return net::IoResult{0, ErrChunkLengthZero};
  }
  if (b.empty()) co_return net::IoResult{};
  size_t n = 0;
  if (pendLen_ == 0) {
    if (auto ec = co_await awaitChunk()) co_return net::IoResult{0, ec};
    n = openPayload(b);
    if (failed_) co_return net::IoResult{0, ErrOpen};
  }
  if (pendLen_ > 0) {
    // A chunk larger than the reader's buffer goes out over several reads,
    // and the next read starts the next chunk.
    n = std::min(b.size(), pendLen_);
    const uint8_t* base = in_.Bytes().data() - in_.Start();
    std::memcpy(b.data(), base + pendOff_, n);
    pendOff_ += n;
    pendLen_ -= n;
    if (pendLen_ == 0 && in_.IsEmpty()) in_.Release();
    co_return net::IoResult{n, {}};
  }
  // The chunks already here whole go out with this read as far as they fit
  // (a write per chunk cost more than the chunk's sealing). A failure or a
  // zero chunk among them waits for the next read, behind the bytes before it.
  const size_t tag = aead_->Overhead();
  while (n < b.size()) {
    if (payloadLen_ == 0) {
      if (in_.Len() < 2 + tag) break;
      if (auto ec = openLength()) {
        zeroHeld_ = ec == ErrChunkLengthZero;
        break;
      }
    }
    if (in_.Len() < payloadLen_ + tag || b.size() - n < payloadLen_) break;
    n += openPayload(b.subspan(n));
    if (failed_) break;
  }
  if (in_.IsEmpty()) in_.Release();  // an idle reader holds no buffer
  co_return net::IoResult{n, {}};
}

asio::awaitable<std::error_code> Conn::initReader() {
  size_t ss = cipher_->SaltSize();
  size_t have = salt_.size();
  salt_.resize(ss);
  while (have < ss) {
    auto r = co_await conn_->Read({salt_.data() + have, ss - have});
    have += r.n;
    if (r.ec && have < ss) {
      salt_.resize(have);
      if (IsEOFCode(r.ec) && have > 0) co_return make_error_code(NetErrc::unexpected_eof);
      co_return r.ec;
    }
  }
  auto aead = cipher_->Decrypter(salt_);
  if (!aead) {
    salt_.clear();
    co_return aead.error().Code() ? aead.error().Code() : ErrOpen;
  }
  r_ = std::make_unique<Reader>(conn_, std::move(*aead));
  co_return std::error_code{};
}

asio::awaitable<std::error_code> Conn::initWriter() {
  std::vector<uint8_t> salt(cipher_->SaltSize());
  crypto::RandomBytes(salt);
  auto aead = cipher_->Encrypter(salt);
  if (!aead) co_return aead.error().Code() ? aead.error().Code() : ErrOpen;
  auto r = co_await conn_->Write(salt);
  if (r.ec) co_return r.ec;
  w_ = std::make_unique<Writer>(conn_, std::move(*aead));
  co_return std::error_code{};
}

bool Conn::WaitsReadable() const { return conn_->WaitsReadable(); }

asio::awaitable<std::error_code> Conn::WaitReadable() {
  if (r_ && r_->Holds()) co_return std::error_code{};
  co_return co_await conn_->WaitReadable();
}

asio::awaitable<net::IoResult> Conn::Read(std::span<uint8_t> b) {
  if (!r_) {
    if (auto ec = co_await initReader()) co_return net::IoResult{0, ec};
  }
  co_return co_await r_->Read(b);
}

asio::awaitable<net::IoResult> Conn::Write(std::span<const uint8_t> b) {
  if (!w_) {
    if (auto ec = co_await initWriter()) co_return net::IoResult{0, ec};
  }
  co_return co_await w_->Write(b);
}

asio::awaitable<net::IoResult> Conn::ReadFrom(net::Conn& src) {
  if (!w_) {
    if (auto ec = co_await initWriter()) co_return net::IoResult{0, ec};
  }
  co_return co_await w_->ReadFrom(src);
}

net::ConnPtr NewConn(net::ConnPtr c, CipherPtr cipher) { return std::make_shared<Conn>(std::move(c), std::move(cipher)); }

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const Cipher& c) {
  size_t ss = c.SaltSize();
  // The size is checked first, so a short destination is never written.
  if (dst.size() < ss + plaintext.size() + crypto::kTagSize) return Error(NetErrc::short_buffer);
  crypto::RandomBytes(dst.first(ss));
  auto aead = c.Encrypter(dst.first(ss));
  if (!aead) return aead.error();
  static const uint8_t kZero[128] = {};
  (*aead)->Seal(kZero, plaintext, dst.data() + ss);
  return dst.first(ss + plaintext.size() + crypto::kTagSize);
}

Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> pkt, const Cipher& c) {
  size_t ss = c.SaltSize(), tag = crypto::kTagSize;
  if (pkt.size() < ss + tag) return Error(ErrPacketTooShort);
  if (pkt.size() > ss + dst.size() + tag) return Error(NetErrc::short_buffer);
  auto aead = c.Decrypter(pkt.first(ss));
  if (!aead) return aead.error();
  static const uint8_t kZero[128] = {};
  if (!(*aead)->Open(kZero, pkt.subspan(ss), dst.data())) return Error(ErrOpen);
  return dst.first(pkt.size() - ss - tag);
}

asio::awaitable<net::PacketResult> PacketConn::ReadFrom(std::span<uint8_t> b) {
  auto r = co_await conn_->ReadFrom(b);
  if (r.ec) co_return r;
  size_t ss = cipher_->SaltSize();
  auto pkt = b.first(r.n);
  auto pt = Unpack(b.size() > ss ? b.subspan(ss) : std::span<uint8_t>{}, pkt, *cipher_);
  if (!pt) co_return net::PacketResult{r.n, r.from, pt.error().Code()};
  std::memmove(b.data(), pt->data(), pt->size());
  co_return net::PacketResult{pt->size(), r.from, {}};
}

asio::awaitable<net::Datagram> PacketConn::WaitReadFrom() {
  auto d = co_await conn_->WaitReadFrom();
  if (d.ec) co_return d;
  size_t ss = cipher_->SaltSize();
  auto bytes = d.payload.Bytes();
  auto pt = Unpack(bytes.size() > ss ? bytes.subspan(ss) : std::span<uint8_t>{}, bytes, *cipher_);
  if (!pt) {
    d.payload.Release();
    co_return net::Datagram{{}, d.from, pt.error().Code()};
  }
  size_t start = d.payload.Start() + ss;
  d.payload.Resize(start, start + pt->size());
  co_return d;
}

asio::awaitable<std::error_code> PacketConn::WriteTo(std::span<const uint8_t> b, const net::Address& to) {
  PacketBlock block;
  auto pkt = Pack(block.Span(), b, *cipher_);
  if (!pkt) co_return pkt.error().Code();
  co_return co_await conn_->WriteTo(*pkt, to);
}

net::PacketConnPtr NewPacketConn(net::PacketConnPtr c, CipherPtr cipher) {
  return std::make_shared<PacketConn>(std::move(c), std::move(cipher));
}

}  // namespace veltrane::transport::shadowsocks::shadowaead
