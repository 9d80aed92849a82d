#include "core/transport/openvpn/data_channel.h"

#include "core/common/crypto/cipher.h"
#include "core/common/textfmt/textfmt.h"
#include "core/transport/openvpn/codec.h"
#include "core/transport/openvpn/hmac.h"
#include "core/transport/openvpn/wire.h"

#include <lzo/lzo1x.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace veltrane::transport::openvpn {
namespace {

constexpr size_t kBlock = 16;
constexpr size_t kRandReserve = 32768;

bool IsAEADName(std::string_view n) {
  return n == "AES-128-GCM" || n == "AES-192-GCM" || n == "AES-256-GCM" || n == "CHACHA20-POLY1305";
}

bool IsCBCName(std::string_view n) {
  return n == "AES-CBC" || n == "AES-128-CBC" || n == "AES-192-CBC" || n == "AES-256-CBC";
}

Result<std::unique_ptr<crypto::SessionAead>> NewAEAD(std::string_view name, std::span<const uint8_t> key) {
  if (name == "CHACHA20-POLY1305") {
    if (key.size() != 32) return Error::New("chacha20poly1305: bad key length");
    return crypto::NewSessionAead(crypto::AeadAlg::kChaCha20Poly1305, key);
  }
  if (!crypto::AesBlock::KeySizeValid(key.size())) return Error::Format("crypto/aes: invalid key size {}", key.size());
  return crypto::NewSessionAead(crypto::AeadAlg::kAESGCM, key);
}

const EVP_CIPHER* CBCCipher(size_t keySize) {
  static EVP_CIPHER* c128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  static EVP_CIPHER* c192 = EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr);
  static EVP_CIPHER* c256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  const EVP_CIPHER* c = keySize == 16 ? c128 : keySize == 24 ? c192 : c256;
  if (!c) throw std::runtime_error("openvpn: AES-CBC unavailable");
  return c;
}

}  // namespace

// One direction's AES-CBC: the key schedule set up once, the IV given per
// packet.
struct DataChannel::Cbc {
  EVP_CIPHER_CTX* ctx = nullptr;
  Cbc(std::span<const uint8_t> key, bool encrypt) : ctx(EVP_CIPHER_CTX_new()) {
    if (!ctx || EVP_CipherInit_ex(ctx, CBCCipher(key.size()), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      throw std::runtime_error("openvpn: AES-CBC init failed");
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
  }
  ~Cbc() { EVP_CIPHER_CTX_free(ctx); }
  Cbc(const Cbc&) = delete;
  Cbc& operator=(const Cbc&) = delete;
  // data is whole blocks, processed in place.
  void Run(const uint8_t* iv, uint8_t* data, size_t n) {
    int out = 0;
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1 ||
        EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(n)) != 1 || static_cast<size_t>(out) != n) {
      throw std::runtime_error("openvpn: AES-CBC failed");
    }
  }
};

DataChannel::~DataChannel() {
  if (!randBuf_.empty()) OPENSSL_cleanse(randBuf_.data(), randBuf_.size());
}

bool ReplayWindow::Accept(uint32_t id) {
  if (!seen_) {
    seen_ = true;
    highest_ = id;
    window_ = 1;
    return true;
  }
  if (id > highest_) {
    uint32_t d = id - highest_;
    // A shift by 64 or more would be undefined: the window starts afresh.
    window_ = d < 64 ? (window_ << d) | 1 : 1;
    highest_ = id;
    return true;
  }
  uint32_t d = highest_ - id;
  if (d >= 64 || (window_ >> d & 1) != 0) return false;
  window_ |= uint64_t{1} << d;
  return true;
}

Result<std::unique_ptr<DataChannel>> DataChannel::New(const KeyMaterial* km, std::string_view cipher,
                                                      std::string_view auth, uint32_t peerID, uint8_t keyID) {
  if (!km) return Error::New("nil openvpn key material");
  std::unique_ptr<DataChannel> dc(new DataChannel());
  if (IsAEADName(cipher)) {
    auto s = NewAEAD(cipher, km->sendCipherKey);
    if (!s) return Error::Wrap("create send cipher", s.error());
    auto r = NewAEAD(cipher, km->recvCipherKey);
    if (!r) return Error::Wrap("create recv cipher", r.error());
    if (km->sendHMACKey.size() < 8 || km->recvHMACKey.size() < 8) {
      return Error::New("openvpn implicit IV keys are too short");
    }
    dc->sendAEAD_ = std::move(*s);
    dc->recvAEAD_ = std::move(*r);
    std::copy_n(km->sendHMACKey.begin(), 8, dc->sendImplicitIV_.begin() + 4);
    std::copy_n(km->recvHMACKey.begin(), 8, dc->recvImplicitIV_.begin() + 4);
  } else {
    auto block = [&](std::span<const uint8_t> key, bool enc, std::string_view what) -> Result<std::unique_ptr<Cbc>> {
      if (!IsCBCName(cipher)) {
        return Error::Wrap(what, Error::New("unsupported openvpn cipher " + textfmt::Quote(cipher)));
      }
      if (!crypto::AesBlock::KeySizeValid(key.size())) {
        return Error::Wrap(what, Error::Format("crypto/aes: invalid key size {}", key.size()));
      }
      return std::make_unique<Cbc>(key, enc);
    };
    auto s = block(km->sendCipherKey, true, "create send cipher");
    if (!s) return s.error();
    auto r = block(km->recvCipherKey, false, "create recv cipher");
    if (!r) return r.error();
    auto a = newDataChannelAuth(auth);
    if (!a) return a.error();
    if (km->sendHMACKey.size() < a->size || km->recvHMACKey.size() < a->size) {
      return Error::New("openvpn HMAC keys are too short");
    }
    dc->sendBlock_ = std::move(*s);
    dc->recvBlock_ = std::move(*r);
    dc->authSize_ = a->size;
    dc->sendMACPool_ = std::make_unique<HmacPool>(a->digest, std::span(km->sendHMACKey).first(a->size));
    dc->recvMACPool_ = std::make_unique<HmacPool>(a->digest, std::span(km->recvHMACKey).first(a->size));
  }
  dc->keyID_ = keyID & 7;
  dc->peerID_ = peerID;
  if (peerID == kNoPeerID) {
    dc->header_[0] = static_cast<uint8_t>(P_DATA_V1 << 3 | dc->keyID_);
    dc->headerSize_ = 1;
  } else {
    dc->header_ = {static_cast<uint8_t>(P_DATA_V2 << 3 | dc->keyID_), static_cast<uint8_t>(peerID >> 16),
                   static_cast<uint8_t>(peerID >> 8), static_cast<uint8_t>(peerID)};
    dc->headerSize_ = 4;
  }
  return dc;
}

Result<uint32_t> DataChannel::nextPacketID() {
  std::lock_guard lk(mu_);
  if (sendPacketID_ >= kDataPacketIDLimit) return Error::New("openvpn data packet id reached rekey threshold");
  return ++sendPacketID_;
}

void DataChannel::SetSendPacketIDForTesting(uint32_t id) {
  std::lock_guard lk(mu_);
  sendPacketID_ = id;
}

Error DataChannel::acceptPacketID(uint32_t id) {
  std::lock_guard lk(mu_);
  if (!replay_.Accept(id)) return Error::Format("openvpn replayed data packet id {}", id);
  return {};
}

void DataChannel::MarkPeerActive() {
  std::lock_guard lk(mu_);
  recvEvidence_ = true;
}

bool DataChannel::PeerActive() const {
  std::lock_guard lk(mu_);
  return recvEvidence_;
}

Error DataChannel::fillCBCIV(std::span<uint8_t> area) {
  std::lock_guard lk(randMu_);
  size_t done = 0;
  while (done < area.size()) {
    if (randBuf_.empty() || randOffset_ >= randBuf_.size()) {
      randBuf_.resize(kRandReserve);
      randOffset_ = randBuf_.size();
      crypto::RandomBytes(randBuf_);
      randOffset_ = 0;
    }
    size_t n = std::min(area.size() - done, randBuf_.size() - randOffset_);
    std::copy_n(randBuf_.begin() + static_cast<ptrdiff_t>(randOffset_), n, area.begin() + static_cast<ptrdiff_t>(done));
    randOffset_ += n;
    done += n;
  }
  return {};
}

Result<std::vector<uint8_t>> DataChannel::Encrypt(std::span<const uint8_t> payload) {
  auto pid = nextPacketID();
  if (!pid) return pid.error();
  size_t h = headerSize_;
  if (sendAEAD_) {
    // Sealed as ciphertext then tag right behind the tag field, then the
    // tag moved to the front: one buffer, one 16-byte copy.
    std::vector<uint8_t> out(h + 4 + crypto::kTagSize + payload.size() + crypto::kTagSize);
    std::copy_n(header_.begin(), h, out.begin());
    StoreU32(out.data() + h, *pid);
    std::array<uint8_t, 12> nonce = sendImplicitIV_;
    StoreU32(nonce.data(), *pid);
    std::array<uint8_t, 8> aad{};
    size_t aadLen = 4;
    if (h == 4) {
      std::copy_n(header_.begin(), 4, aad.begin());
      StoreU32(aad.data() + 4, *pid);
      aadLen = 8;
    } else {
      StoreU32(aad.data(), *pid);
    }
    uint8_t* ct = out.data() + h + 4 + crypto::kTagSize;
    {
      std::lock_guard lk(sendCipherMu_);
      sendAEAD_->Seal(nonce.data(), payload, ct, {aad.data(), aadLen});
    }
    std::copy_n(ct + payload.size(), crypto::kTagSize, out.begin() + static_cast<ptrdiff_t>(h + 4));
    out.resize(out.size() - crypto::kTagSize);
    return out;
  }
  size_t a = authSize_;
  size_t plain = 4 + payload.size();
  size_t pad = kBlock - plain % kBlock;
  std::vector<uint8_t> out(h + a + kBlock + plain + pad);
  std::copy_n(header_.begin(), h, out.begin());
  uint8_t* iv = out.data() + h + a;
  if (auto err = fillCBCIV({iv, kBlock})) return err;
  uint8_t* ct = iv + kBlock;
  StoreU32(ct, *pid);
  std::copy(payload.begin(), payload.end(), ct + 4);
  std::fill_n(ct + plain, pad, static_cast<uint8_t>(pad));
  {
    std::lock_guard lk(sendCipherMu_);
    sendBlock_->Run(iv, ct, plain + pad);
  }
  sendMACPool_->Sum({std::span<const uint8_t>(iv, kBlock + plain + pad)}, out.data() + h);
  return out;
}

Result<size_t> dataPacketHeaderSize(std::span<const uint8_t> packet) {
  if (packet.empty()) return Error::New("empty openvpn data packet");
  Opcode op = packet[0] >> 3;
  if (op == P_DATA_V1) return size_t{1};
  if (op == P_DATA_V2) {
    if (packet.size() < 4) return Error::New("openvpn P_DATA_V2 packet missing peer id");
    return size_t{4};
  }
  return Error::Format("not an openvpn data packet: {}", OpcodeString(op));
}

Result<std::span<uint8_t>> DataChannel::Decrypt(std::span<uint8_t> packet) {
  auto hs = dataPacketHeaderSize(packet);
  if (!hs) return hs.error();
  size_t h = *hs;
  if (recvAEAD_) {
    if (packet.size() < h + 21) return Error::New("openvpn data packet too short");
    uint32_t pid = LoadU32(packet.data() + h);
    std::array<uint8_t, 12> nonce = recvImplicitIV_;
    StoreU32(nonce.data(), pid);
    std::array<uint8_t, 8> aad{};
    size_t aadLen = 4;
    if ((packet[0] >> 3) == P_DATA_V2) {
      std::copy_n(packet.begin(), h, aad.begin());
      StoreU32(aad.data() + h, pid);
      aadLen = h + 4;
    } else {
      StoreU32(aad.data(), pid);
    }
    // The opener wants ciphertext then tag: move the tag behind it.
    size_t ctLen = packet.size() - h - 20;
    uint8_t* tag = packet.data() + h + 4;
    std::array<uint8_t, crypto::kTagSize> t{};
    std::copy_n(tag, crypto::kTagSize, t.begin());
    std::memmove(tag, tag + crypto::kTagSize, ctLen);
    std::copy(t.begin(), t.end(), tag + ctLen);
    bool ok = false;
    {
      std::lock_guard lk(recvCipherMu_);
      ok = recvAEAD_->Open(nonce.data(), {tag, ctLen + crypto::kTagSize}, tag, {aad.data(), aadLen});
    }
    if (!ok) return Error::New("cipher: message authentication failed");
    if (auto err = acceptPacketID(pid)) return err;
    return packet.subspan(h + 4, ctLen);
  }
  size_t a = authSize_;
  if (packet.size() < h + a + 2 * kBlock) return Error::New("openvpn CBC data packet too short");
  uint8_t mac[64];
  auto signedPart = packet.subspan(h + a);
  recvMACPool_->Sum({signedPart}, mac);
  if (!ConstantTimeEqual({mac, a}, packet.subspan(h, a))) {
    return Error::New("openvpn CBC data packet HMAC authentication failed");
  }
  uint8_t* iv = signedPart.data();
  auto ct = signedPart.subspan(kBlock);
  if (ct.empty() || ct.size() % kBlock != 0) return Error::New("invalid openvpn CBC ciphertext length");
  {
    std::lock_guard lk(recvCipherMu_);
    recvBlock_->Run(iv, ct.data(), ct.size());
  }
  uint8_t p = ct.back();
  if (p == 0 || p > kBlock || p > ct.size()) return Error::New("invalid openvpn CBC padding");
  for (size_t i = ct.size() - p; i < ct.size(); i++) {
    if (ct[i] != p) return Error::New("invalid openvpn CBC padding");
  }
  auto plain = ct.first(ct.size() - p);
  if (plain.size() < 4) return Error::New("openvpn CBC plaintext missing packet id");
  if (auto err = acceptPacketID(LoadU32(plain.data()))) return err;
  return plain.subspan(4);
}

Result<std::span<const uint8_t>> lzo1xDecompressSafe(std::span<const uint8_t> in, std::vector<uint8_t>& scratch) {
  static const bool ready = lzo_init() == LZO_E_OK;
  Error failed = Error::New("lzo decompression failed");
  if (in.empty()) return failed;
  if (in[0] == kLZONotCompressed) return in.subspan(1);
  if (in[0] != kLZOCompressed) return failed;
  if (in.size() == 1) return in.subspan(1);
  if (!ready) return failed;
  scratch.resize(kLZOMaxOutput);
  lzo_uint outLen = scratch.size();
  int rc = lzo1x_decompress_safe(in.data() + 1, in.size() - 1, scratch.data(), &outLen, nullptr);
  if (rc != LZO_E_OK) return failed;
  return std::span<const uint8_t>(scratch.data(), outLen);
}

}  // namespace veltrane::transport::openvpn
