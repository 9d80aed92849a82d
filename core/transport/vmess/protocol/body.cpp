// Body chunks: a length (plain, SHAKE128-masked or sealed), the payload
// under the security, and padding in clear.
#include "core/common/crypto/cipher.h"
#include "core/common/crypto/keccak.h"
#include "core/transport/vmess/protocol/protocol.h"

#include <cstring>

namespace veltrane::transport::vmess::protocol {

namespace {

enum class Mode { kAEAD, kLegacy, kNoneStream, kNonePacket };

// The common state of both directions.
struct Codec {
  Mode mode = Mode::kAEAD;
  bool masking = false, padding = false, authLength = false;
  std::optional<crypto::Keccak> shake;
  std::unique_ptr<crypto::SessionAead> aead, lenAead;
  std::unique_ptr<crypto::Keystream> cfb;
  Key16 iv{};
  uint16_t count = 0, lenCount = 0;

  Codec(const BodyParams& p, bool decrypt) {
    iv = p.keys.iv;
    masking = p.option & kOptionChunkMasking;
    if (masking) {
      shake.emplace(crypto::Keccak::Shake128());
      shake->Absorb(p.keys.iv);
    }
    switch (p.security) {
      case Security::kAES128GCM:
      case Security::kChaCha20Poly1305: {
        mode = Mode::kAEAD;
        const bool gcm = p.security == Security::kAES128GCM;
        aead = newAead(gcm, p.keys.key);
        if (p.option & kOptionAuthenticatedLength) {
          authLength = true;
          auto lk = KDF(p.keys.key, {"auth_len"});
          lenAead = newAead(gcm, std::span<const uint8_t>(lk).first(16));
        }
        break;
      }
      case Security::kLegacy:
        mode = Mode::kLegacy;
        cfb = crypto::NewKeystream(crypto::StreamAlg::kAESCFB, p.keys.key, p.keys.iv, decrypt);
        break;
      default: mode = p.packet ? Mode::kNonePacket : Mode::kNoneStream; break;
    }
    padding = masking && (p.option & kOptionGlobalPadding) && mode != Mode::kNoneStream;
  }

  static std::unique_ptr<crypto::SessionAead> newAead(bool gcm, std::span<const uint8_t> key16) {
    if (gcm) return crypto::NewSessionAead(crypto::AeadAlg::kAESGCM, key16);
    // ChaCha20-Poly1305 takes MD5 of the key, then MD5 of that.
    uint8_t k[32];
    crypto::MD5(key16, k);
    crypto::MD5(std::span<const uint8_t>(k, 16), k + 16);
    return crypto::NewSessionAead(crypto::AeadAlg::kChaCha20Poly1305, std::span<const uint8_t>(k, 32));
  }

  uint16_t next() {
    uint8_t b[2];
    shake->Squeeze(b);
    return uint16_t(b[0] << 8 | b[1]);
  }
  size_t overhead() const { return mode == Mode::kAEAD ? 16 : mode == Mode::kLegacy ? 4 : 0; }
  size_t sizeBytes() const { return authLength ? 18 : 2; }
  std::array<uint8_t, 12> nonce(uint16_t c) const {
    std::array<uint8_t, 12> n;
    std::memcpy(n.data(), iv.data(), 12);
    n[0] = uint8_t(c >> 8);
    n[1] = uint8_t(c);
    return n;
  }
};

}  // namespace

struct ChunkSealer::State : Codec {
  using Codec::Codec;
};
struct ChunkOpener::State : Codec {
  using Codec::Codec;
  bool haveSize = false;
  size_t size = 0, pad = 0;
};

ChunkSealer::ChunkSealer(const BodyParams& p) : s_(std::make_unique<State>(p, false)) {
  raw_ = p.security == Security::kNone && !(p.option & kOptionChunkStream);
}
ChunkSealer::~ChunkSealer() = default;
ChunkSealer::ChunkSealer(ChunkSealer&&) noexcept = default;

void ChunkSealer::Seal(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  State& s = *s_;
  const size_t start = out.size();
  if (raw_) {
    out.insert(out.end(), payload.begin(), payload.end());
    return;
  }
  const size_t pad = s.padding ? s.next() % 64 : 0;
  const size_t size = payload.size() + s.overhead() + pad;
  uint8_t len[2];
  if (s.authLength) {
    const uint16_t v = uint16_t(size - 16);
    len[0] = uint8_t(v >> 8), len[1] = uint8_t(v);
    const size_t at = out.size();
    out.resize(at + 18);
    auto n = s.nonce(s.lenCount++);
    s.lenAead->Seal(n.data(), len, out.data() + at);
  } else {
    uint16_t v = uint16_t(size);
    if (s.masking) v ^= s.next();
    len[0] = uint8_t(v >> 8), len[1] = uint8_t(v);
    out.insert(out.end(), len, len + 2);
  }
  const size_t at = out.size();
  switch (s.mode) {
    case Mode::kAEAD: {
      out.resize(at + payload.size() + 16);
      auto n = s.nonce(s.count++);
      s.aead->Seal(n.data(), payload, out.data() + at);
      break;
    }
    case Mode::kLegacy: {
      const uint32_t f = FNV1a32(payload);
      const uint8_t fb[4] = {uint8_t(f >> 24), uint8_t(f >> 16), uint8_t(f >> 8), uint8_t(f)};
      out.insert(out.end(), fb, fb + 4);
      out.insert(out.end(), payload.begin(), payload.end());
      break;
    }
    default: out.insert(out.end(), payload.begin(), payload.end()); break;
  }
  if (pad) {
    const size_t p = out.size();
    out.resize(p + pad);
    std::span<uint8_t> pb(out.data() + p, pad);
    if (padSource_) padSource_(pb);
    else crypto::RandomBytes(pb);
  }
  if (s.mode == Mode::kLegacy) s.cfb->Xor(out.data() + start, out.data() + start, out.size() - start);
}

ChunkOpener::ChunkOpener(const BodyParams& p) : s_(std::make_unique<State>(p, true)) {
  raw_ = p.security == Security::kNone && !(p.option & kOptionChunkStream);
}
ChunkOpener::~ChunkOpener() = default;
ChunkOpener::ChunkOpener(ChunkOpener&&) noexcept = default;

Result<ChunkOpener::Chunk> ChunkOpener::Open(std::span<uint8_t> b) {
  State& s = *s_;
  Chunk c;
  if (raw_) {
    c.offset = 0;
    c.length = c.size = b.size();
    return c;
  }
  const size_t sb = s.sizeBytes();
  if (!s.haveSize) {
    if (b.size() < sb) return c;
    if (s.mode == Mode::kLegacy) s.cfb->Xor(b.data(), b.data(), 2);
    s.pad = s.padding ? s.next() % 64 : 0;
    if (s.authLength) {
      uint8_t len[2];
      auto n = s.nonce(s.lenCount++);
      if (!s.lenAead->Open(n.data(), b.first(18), len)) return Error::New("vmess: failed to open the chunk length");
      s.size = size_t(len[0] << 8 | len[1]) + 16;
    } else {
      uint16_t v = uint16_t(b[0] << 8 | b[1]);
      if (s.masking) v ^= s.next();
      s.size = v;
    }
    s.haveSize = true;
    if (s.size < s.pad + s.overhead()) return Error::New("vmess: invalid chunk size");
  }
  if (b.size() < sb + s.size) return c;
  s.haveSize = false;
  uint8_t* p = b.data() + sb;
  const size_t body = s.size - s.pad;
  switch (s.mode) {
    case Mode::kAEAD: {
      auto n = s.nonce(s.count++);
      if (!s.aead->Open(n.data(), std::span<const uint8_t>(p, body), p))
        return Error::New("vmess: failed to open the chunk");
      c.offset = sb;
      c.length = body - 16;
      break;
    }
    case Mode::kLegacy: {
      s.cfb->Xor(p, p, s.size);
      const uint32_t f = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
      if (f != FNV1a32(std::span<const uint8_t>(p + 4, body - 4))) return Error::New("vmess: invalid chunk checksum");
      c.offset = sb + 4;
      c.length = body - 4;
      break;
    }
    default:
      c.offset = sb;
      c.length = body;
      break;
  }
  c.size = sb + s.size;
  c.eof = c.length == 0;
  return c;
}

}  // namespace veltrane::transport::vmess::protocol
