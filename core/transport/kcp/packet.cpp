#include "core/transport/kcp/packet.h"

#include "core/transport/kcp/kcp.h"

#include <cstring>

namespace veltrane::transport::kcp {

Error PacketOptions::Check() const {
  if (Crypted()) {
    std::array<uint8_t, 32> k{};
    if (auto c = NewBlockCrypt(crypt, k); !c) return c.error();
  }
  if (dataShards < 0 || parityShards < 0 || dataShards + parityShards > 255)
    return Error::Format("kcp: bad shard counts {}/{}", dataShards, parityShards);
  return {};
}

PacketCodec::PacketCodec(PacketOptions o) : opts_(std::move(o)) {
  if (opts_.Crypted()) {
    auto c = NewBlockCrypt(opts_.crypt, opts_.key);
    // Checked by the caller; an unknown name falls back to the header alone.
    if (c) {
      crypt_ = std::move(*c);
    } else {
      auto none = NewBlockCrypt("none", opts_.key);
      crypt_ = std::move(*none);
    }
  }
  if (opts_.Fec()) {
    enc_.emplace(opts_.dataShards, opts_.parityShards, crypt_ ? kCryptHeaderSize : 0);
    dec_.emplace(opts_.dataShards, opts_.parityShards);
  }
}

void PacketCodec::Encode(std::span<const uint8_t> kcp, std::vector<std::vector<uint8_t>>& out) {
  const size_t hs = HeaderSize();
  std::vector<uint8_t> p;
  if (!spare_.empty()) {
    p = std::move(spare_.back());
    spare_.pop_back();
  }
  p.resize(hs + kcp.size());
  if (!kcp.empty()) std::memcpy(p.data() + hs, kcp.data(), kcp.size());
  if (enc_) {
    parity_.clear();
    enc_->Encode(p, parity_);
  }
  if (crypt_) SealPacket(*crypt_, p);
  out.push_back(std::move(p));
  if (enc_)
    for (auto& q : parity_) {
      if (crypt_) SealPacket(*crypt_, q);
      out.push_back(std::move(q));
    }
}

void PacketCodec::Recycle(std::vector<std::vector<uint8_t>>& sent) {
  for (auto& b : sent)
    if (spare_.size() < 256) spare_.push_back(std::move(b));
  sent.clear();
}

Error PacketCodec::Decode(std::span<uint8_t> d, const std::function<void(std::span<const uint8_t>)>& got) {
  if (crypt_) {
    if (!OpenPacket(*crypt_, d)) return Error::New("kcp: packet checksum mismatch");
    d = d.subspan(kCryptHeaderSize);
  }
  if (dec_) return dec_->Decode(d, got);
  got(d);
  return {};
}

std::optional<SegmentHeader> PeekOpening(const PacketOptions& o, BlockCrypt* crypt, std::span<const uint8_t> datagram) {
  std::vector<uint8_t> copy(datagram.begin(), datagram.end());
  std::span<const uint8_t> d(copy);
  if (crypt) {
    if (!OpenPacket(*crypt, copy)) return std::nullopt;
    d = d.subspan(kCryptHeaderSize);
  }
  if (o.Fec()) {
    if (d.size() < kFecHeaderSize || (d[4] | d[5] << 8) != kFecData) return std::nullopt;
    d = ShardPayload(d.subspan(kFecHeaderSize));
  }
  if (d.size() < kOverhead) return std::nullopt;
  return DecodeHeader(d.data());
}

}  // namespace veltrane::transport::kcp
