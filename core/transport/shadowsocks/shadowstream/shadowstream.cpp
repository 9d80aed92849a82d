#include "core/transport/shadowsocks/shadowstream/shadowstream.h"

#include <cstring>

namespace veltrane::transport::shadowsocks::shadowstream {
namespace {

class KeyCipher final : public Cipher {
 public:
  KeyCipher(std::span<const uint8_t> key, crypto::StreamAlg alg, size_t ivSize)
      : key_(key.begin(), key.end()), alg_(alg), iv_(ivSize) {}
  ~KeyCipher() override { std::fill(key_.begin(), key_.end(), 0); }
  std::unique_ptr<Stream> Decrypter(std::span<const uint8_t> iv) const override { return make(iv, true); }
  std::unique_ptr<Stream> Encrypter(std::span<const uint8_t> iv) const override { return make(iv, false); }
  size_t IVSize() const override { return iv_; }

 private:
  std::unique_ptr<Stream> make(std::span<const uint8_t> iv, bool dec) const {
    if (alg_ != crypto::StreamAlg::kRC4) return crypto::NewKeystream(alg_, key_, iv, dec);
    // RC4 keyed with MD5(key || IV).
    std::vector<uint8_t> in(key_);
    in.insert(in.end(), iv.begin(), iv.end());
    uint8_t k[16];
    crypto::MD5(in, k);
    std::fill(in.begin(), in.end(), 0);
    auto s = crypto::NewKeystream(alg_, {k, 16}, {}, dec);
    std::memset(k, 0, sizeof k);
    return s;
  }
  std::vector<uint8_t> key_;
  crypto::StreamAlg alg_;
  size_t iv_;
};

Result<CipherPtr> AES(std::span<const uint8_t> key, crypto::StreamAlg alg) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Error::Format("crypto/aes: invalid key size {}", key.size());
  return CipherPtr(std::make_shared<KeyCipher>(key, alg, 16));
}

Result<CipherPtr> ChaCha(std::span<const uint8_t> key, crypto::StreamAlg alg, size_t iv) {
  if (key.size() != 32) return KeySizeError(32);
  return CipherPtr(std::make_shared<KeyCipher>(key, alg, iv));
}

struct PacketBlock {
  pool::Slice s = pool::Get(int64_t(shadowaead::kPacketBufferSize));
  ~PacketBlock() { (void)pool::Put(s); }
  std::span<uint8_t> Span() const { return {s.data, shadowaead::kPacketBufferSize}; }
};

}  // namespace

Result<CipherPtr> AESCTR(std::span<const uint8_t> key) { return AES(key, crypto::StreamAlg::kAESCTR); }
Result<CipherPtr> AESCFB(std::span<const uint8_t> key) { return AES(key, crypto::StreamAlg::kAESCFB); }
Result<CipherPtr> ChaCha20(std::span<const uint8_t> key) { return ChaCha(key, crypto::StreamAlg::kChaCha20, 8); }
Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key) { return ChaCha(key, crypto::StreamAlg::kChaCha20IETF, 12); }
Result<CipherPtr> Xchacha20(std::span<const uint8_t> key) { return ChaCha(key, crypto::StreamAlg::kXChaCha20, 24); }
Result<CipherPtr> RC4MD5(std::span<const uint8_t> key) {
  return CipherPtr(std::make_shared<KeyCipher>(key, crypto::StreamAlg::kRC4, 16));
}

Result<std::vector<uint8_t>> Conn::ObtainWriteIV() {
  if (writeIV_.size() == cipher_->IVSize()) return writeIV_;
  std::vector<uint8_t> iv(cipher_->IVSize());
  crypto::RandomBytes(iv);
  writeIV_ = iv;
  return iv;
}

asio::awaitable<Result<std::vector<uint8_t>>> Conn::ObtainReadIV() {
  size_t n = cipher_->IVSize();
  if (!readIVDone_) {
    size_t have = readIV_.size();
    readIV_.resize(n);
    while (have < n) {
      auto r = co_await conn_->Read({readIV_.data() + have, n - have});
      have += r.n;
      if (r.ec && have < n) {
        readIV_.resize(have);
        if (IsEOFCode(r.ec) && have > 0) co_return Error(NetErrc::unexpected_eof);
        co_return Error(r.ec);
      }
    }
    readIVDone_ = true;
  }
  co_return readIV_;
}

asio::awaitable<net::IoResult> Conn::Read(std::span<uint8_t> b) {
  if (!r_) {
    auto iv = co_await ObtainReadIV();
    if (!iv) co_return net::IoResult{0, iv.error().Code()};
    r_ = cipher_->Decrypter(*iv);
  }
  auto r = co_await conn_->Read(b);
  if (r.ec) co_return net::IoResult{0, r.ec};
  r_->Xor(b.data(), b.data(), r.n);
  co_return r;
}

asio::awaitable<net::IoResult> Conn::Write(std::span<const uint8_t> b) {
  size_t done = 0;
  if (buf_.empty()) buf_.resize(kBufferSize);
  if (!w_) {
    // The IV leaves with the first piece, so a layer below sees both in one write.
    auto iv = ObtainWriteIV();
    if (!iv) co_return net::IoResult{0, iv.error().Code()};
    w_ = cipher_->Encrypter(*iv);
    size_t n = std::min(b.size(), kBufferSize - iv->size());
    std::memcpy(buf_.data(), iv->data(), iv->size());
    w_->Xor(buf_.data() + iv->size(), b.data(), n);
    std::span<const uint8_t> first(buf_.data(), iv->size() + n);
    auto r = co_await conn_->Write(first);
    if (r.ec) co_return net::IoResult{r.n > iv->size() ? r.n - iv->size() : 0, r.ec};
    done = n;
  }
  while (done < b.size()) {
    size_t n = std::min(b.size() - done, kBufferSize);
    w_->Xor(buf_.data(), b.data() + done, n);
    auto r = co_await conn_->Write({buf_.data(), n});
    done += r.n;
    if (r.ec) co_return net::IoResult{done, r.ec};
  }
  co_return net::IoResult{done, {}};
}

net::ConnPtr NewConn(net::ConnPtr c, CipherPtr cipher) { return std::make_shared<Conn>(std::move(c), std::move(cipher)); }

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const Cipher& c) {
  size_t iv = c.IVSize();
  if (dst.size() < iv + plaintext.size()) return Error(NetErrc::short_buffer);
  crypto::RandomBytes(dst.first(iv));
  c.Encrypter(dst.first(iv))->Xor(dst.data() + iv, plaintext.data(), plaintext.size());
  return dst.first(iv + plaintext.size());
}

Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> pkt, const Cipher& c) {
  size_t iv = c.IVSize();
  if (pkt.size() < iv) return Error(ErrPacketTooShort);
  auto data = pkt.subspan(iv);
  c.Decrypter(pkt.first(iv))->Xor(data.data(), data.data(), data.size());
  return data;
}

asio::awaitable<net::PacketResult> PacketConn::ReadFrom(std::span<uint8_t> b) {
  auto r = co_await conn_->ReadFrom(b);
  if (r.ec) co_return r;
  auto pt = UnpackInplace(b.first(r.n), *cipher_);
  if (!pt) co_return net::PacketResult{r.n, r.from, pt.error().Code()};
  std::memmove(b.data(), pt->data(), pt->size());
  co_return net::PacketResult{pt->size(), r.from, {}};
}

asio::awaitable<net::Datagram> PacketConn::WaitReadFrom() {
  auto d = co_await conn_->WaitReadFrom();
  if (d.ec) co_return d;
  auto pt = UnpackInplace(d.payload.Bytes(), *cipher_);
  if (!pt) {
    d.payload.Release();
    co_return net::Datagram{{}, d.from, pt.error().Code()};
  }
  size_t start = d.payload.Start() + cipher_->IVSize();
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

}  // namespace veltrane::transport::shadowsocks::shadowstream
