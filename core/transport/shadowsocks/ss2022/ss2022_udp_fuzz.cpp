// The 2022 datagram decoders of both sides on arbitrary packets: the input
// is sealed under the known key in the AES or the ChaCha form (so the
// separate and main header parsers see it) or, with the low mode bit clear,
// given raw; a mode bit sends it to a server with users, an identity header
// for the known user behind the separate header. A decoded packet's address
// and payload must lie inside it.
#include "core/common/crypto/blake3.h"
#include "core/common/crypto/cipher.h"
#include "core/transport/shadowsocks/ss2022/ss2022.h"

#include <cstdlib>
#include <cstring>

namespace ss = veltrane::transport::shadowsocks::ss2022;
namespace crypto = veltrane::crypto;

namespace {

constexpr int64_t kNow = 1700000000;

ss::CipherPtr Make(bool chacha) {
  auto c = ss::Cipher::New(chacha ? "2022-blake3-chacha20-poly1305" : "2022-blake3-aes-256-gcm",
                           "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=",
                           [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); },
                           [](std::span<uint8_t> b) { std::memset(b.data(), 0, b.size()); });
  if (!c) std::abort();
  return *c;
}

constexpr const char* kUser = "dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXU=";  // 32 bytes of 'u'

ss::CipherPtr MakeUsers() {
  auto c = ss::Cipher::NewWithUsers("2022-blake3-aes-256-gcm", "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=", {kUser},
                                    [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
  if (!c) std::abort();
  return *c;
}

void Inside(std::span<const uint8_t> part, std::span<const uint8_t> pkt) {
  if (part.empty()) return;
  if (part.data() < pkt.data() || part.data() + part.size() > pkt.data() + pkt.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ss::CipherPtr ciphers[2] = {Make(false), Make(true)};
  static const ss::CipherPtr users = MakeUsers();
  static const ss::CipherPtr user = *ss::Cipher::New("2022-blake3-aes-256-gcm", kUser, {});
  static const std::vector<uint8_t> psk(32, 'k'), userPsk(32, 'u');
  if (size < 1 || size > 70000) return 0;
  const uint8_t mode = data[0];
  const bool sealed = mode & 1, fromServer = mode & 2, multi = (mode & 8) && !fromServer;
  const bool chacha = (mode & 4) && !multi;
  const auto& cipher = multi ? users : ciphers[chacha ? 1 : 0];
  std::span<const uint8_t> body(data + 1, size - 1);

  std::vector<uint8_t> pkt;
  if (!sealed) {
    pkt.assign(body.begin(), body.end());
  } else if (body.size() >= ss::kSeparateHeaderSize) {
    // body: the separate header, then the main header and payload.
    if (chacha) {
      pkt.assign(ss::kUDPNonceSize, 0);
      pkt.insert(pkt.end(), body.begin(), body.end());
      pkt.resize(pkt.size() + crypto::kTagSize);
      auto aead = crypto::NewSessionAead(crypto::AeadAlg::kXChaCha20Poly1305, psk);
      aead->Seal(pkt.data(), {pkt.data() + ss::kUDPNonceSize, body.size()}, pkt.data() + ss::kUDPNonceSize);
    } else if (multi) {
      // The separate header, our identity header for the user, the body
      // under the user's session key.
      pkt.assign(body.begin(), body.begin() + 16);
      uint8_t h[16];
      crypto::Blake3Hash(userPsk, h);
      for (int b = 0; b < 16; b++) h[b] ^= pkt[size_t(b)];
      crypto::AesBlock(psk).Encrypt(h, h);
      pkt.insert(pkt.end(), h, h + 16);
      pkt.insert(pkt.end(), body.begin() + 16, body.end());
      pkt.resize(pkt.size() + crypto::kTagSize);
      auto key = user->SessionAead(body.first(8));
      key->Seal(pkt.data() + 4, {pkt.data() + 32, body.size() - 16}, pkt.data() + 32);
      crypto::AesBlock(psk).Encrypt(pkt.data(), pkt.data());
    } else {
      pkt.assign(body.begin(), body.end());
      pkt.resize(pkt.size() + crypto::kTagSize);
      auto key = cipher->SessionAead(body.first(8));
      key->Seal(pkt.data() + 4, {pkt.data() + 16, body.size() - 16}, pkt.data() + 16);
      crypto::AesBlock(psk).Encrypt(pkt.data(), pkt.data());
    }
  } else {
    return 0;
  }
  if (fromServer) {
    // The client's session id is all zeros (its random source).
    ss::ClientPacketConn pc(nullptr, cipher, veltrane::net::Address());
    auto got = pc.Receive(pkt);
    if (got) Inside(got->first, pkt);
  } else {
    auto got = cipher->OpenPacket(pkt, false, {});
    if (got) {
      Inside(got->addr, pkt);
      Inside(got->payload, pkt);
      if (got->addr.empty()) std::abort();
      if (multi != bool(got->user)) std::abort();
    }
  }
  return 0;
}
