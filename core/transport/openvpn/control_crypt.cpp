#include "core/transport/openvpn/control_crypt.h"

#include "core/common/crypto/cipher.h"
#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/hash.h"
#include "core/common/utils/utils.h"
#include "core/component/tls/x509.h"
#include "core/transport/openvpn/hmac.h"
#include "core/transport/openvpn/wire.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace veltrane::transport::openvpn {
namespace {

constexpr std::string_view kStaticBegin = "-----BEGIN OpenVPN Static key";
constexpr std::string_view kStaticEnd = "-----END OpenVPN Static key";
constexpr std::string_view kV2ClientType = "OpenVPN tls-crypt-v2 client key";


}  // namespace

Result<std::vector<uint8_t>> DecodeStaticKey(std::string_view text) {
  std::string hex;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = utils::TrimSpace(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == '#' || line.starts_with(kStaticBegin) || line.starts_with(kStaticEnd)) {
      continue;
    }
    hex.append(line);
  }
  std::vector<uint8_t> key(hex.size() / 2);
  if (auto err = utils::detail::HexDecode(hex, key)) {
    OPENSSL_cleanse(hex.data(), hex.size());
    OPENSSL_cleanse(key.data(), key.size());
    return err;
  }
  OPENSSL_cleanse(hex.data(), hex.size());
  if (key.size() != kStaticKeySize) {
    return Error::Format("invalid static key length {}, expected 256 bytes", key.size());
  }
  return key;
}

Result<TLSCryptV2ClientKey> DecodeTLSCryptV2ClientKey(std::string_view text) {
  auto blocks = tls::DecodePEM(text);
  if (blocks.empty() || blocks.front().Type != kV2ClientType) return Error::New("invalid tls-crypt-v2 client PEM");
  std::vector<uint8_t>& body = blocks.front().Bytes;
  if (body.size() <= kStaticKeySize) {
    OPENSSL_cleanse(body.data(), body.size());
    return Error::New("tls-crypt-v2 client PEM missing wrapped key");
  }
  TLSCryptV2ClientKey out;
  out.key.assign(body.begin(), body.begin() + kStaticKeySize);
  out.wrapped.assign(body.begin() + kStaticKeySize, body.end());
  OPENSSL_cleanse(body.data(), body.size());
  return out;
}

Result<std::vector<uint8_t>> aes256ctr(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                       std::span<const uint8_t> data) {
  if (key.size() != 32) return Error::Format("crypto/aes: invalid key size {}", key.size());
  if (iv.size() != 16) return Error::Format("cipher: IV length must equal block size");
  std::vector<uint8_t> out(data.size());
  auto ks = crypto::NewKeystream(crypto::StreamAlg::kAESCTR, key, iv, false);
  if (!data.empty()) ks->Xor(out.data(), data.data(), data.size());
  return out;
}

Result<std::shared_ptr<TLSAuth>> TLSAuth::New(std::span<const uint8_t> key, std::string_view keyDirection,
                                              std::string_view digest) {
  if (key.size() != kStaticKeySize) {
    return Error::Format("invalid tls-auth static key length {}, expected {}", key.size(), kStaticKeySize);
  }
  if (!keyDirection.empty() && keyDirection != "0" && keyDirection != "1") {
    return Error::Format("invalid tls-auth key-direction {}, expected '0', '1', or ''", textfmt::Quote(keyDirection));
  }
  auto auth = newDataChannelAuth(normalizeAuth(digest));
  if (!auth) return Error::Wrap("tls-auth", auth.error());
  std::shared_ptr<TLSAuth> t(new TLSAuth());
  t->digest_ = auth->digest;
  t->tagSize_ = auth->size;
  size_t enc = 64, dec = 64;
  if (keyDirection == "0") dec = 192;
  if (keyDirection == "1") enc = 192;
  t->encryptHMACKey_.assign(key.begin() + static_cast<ptrdiff_t>(enc),
                            key.begin() + static_cast<ptrdiff_t>(enc + auth->size));
  t->decryptHMACKey_.assign(key.begin() + static_cast<ptrdiff_t>(dec),
                            key.begin() + static_cast<ptrdiff_t>(dec + auth->size));
  return t;
}

Result<std::vector<uint8_t>> TLSAuth::Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t time,
                                           std::span<const uint8_t> body) const {
  if (header.size() != kControlHeaderSize) {
    return Error::Format("invalid tls-auth header length {}, expected {}", header.size(), kControlHeaderSize);
  }
  size_t n = tagSize_;
  std::vector<uint8_t> out(17 + n + body.size());
  std::copy(header.begin(), header.end(), out.begin());
  uint8_t* pt = out.data() + 9 + n;
  StoreU32(pt, packetID);
  StoreU32(pt + 4, time);
  std::copy(body.begin(), body.end(), out.begin() + static_cast<ptrdiff_t>(17 + n));
  HmacOnce(digest_, encryptHMACKey_, {std::span<const uint8_t>(pt, 8), header, body}, out.data() + 9);
  return out;
}

Result<ControlCryptor::Unwrapped> TLSAuth::Unwrap(std::span<const uint8_t> w) const {
  size_t n = tagSize_;
  if (w.size() < n + 18) return Error::New("tls-auth packet too short");
  uint8_t tag[64];
  auto header = w.first(9);
  auto pt = w.subspan(9 + n, 8);
  auto body = w.subspan(17 + n);
  HmacOnce(digest_, decryptHMACKey_, {pt, header, body}, tag);
  if (!ConstantTimeEqual({tag, n}, w.subspan(9, n))) return Error::New("tls-auth authentication failed");
  Unwrapped u;
  u.header.assign(header.begin(), header.end());
  u.packetID = LoadU32(pt.data());
  u.time = LoadU32(pt.data() + 4);
  u.body.assign(body.begin(), body.end());
  return u;
}

Error TLSCrypt::Init(std::span<const uint8_t> key, bool clientSide, std::string_view name) {
  if (key.size() != kStaticKeySize) {
    return Error::Format("invalid {} length {}, expected {}", name, key.size(), kStaticKeySize);
  }
  auto take = [&](size_t off, std::array<uint8_t, 32>& dst) {
    std::copy_n(key.begin() + static_cast<ptrdiff_t>(off), 32, dst.begin());
  };
  size_t send = clientSide ? 128 : 0, recv = clientSide ? 0 : 128;
  take(send, encryptCipherKey_);
  take(send + 64, encryptHMACKey_);
  take(recv, decryptCipherKey_);
  take(recv + 64, decryptHMACKey_);
  return {};
}

Result<std::shared_ptr<TLSCrypt>> TLSCrypt::New(std::span<const uint8_t> key, bool clientSide) {
  std::shared_ptr<TLSCrypt> t(new TLSCrypt());
  if (auto err = t->Init(key, clientSide, "tls-crypt static key")) return err;
  return t;
}

Result<std::vector<uint8_t>> TLSCrypt::Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t time,
                                            std::span<const uint8_t> body) const {
  if (header.size() != kControlHeaderSize) {
    return Error::Format("invalid tls-crypt header length {}, expected {}", header.size(), kControlHeaderSize);
  }
  std::vector<uint8_t> out(49 + body.size());
  std::copy(header.begin(), header.end(), out.begin());
  StoreU32(out.data() + 9, packetID);
  StoreU32(out.data() + 13, time);
  HmacOnce(Digest::kSHA256, encryptHMACKey_, {std::span<const uint8_t>(out.data(), 17), body}, out.data() + 17);
  if (!body.empty()) {
    auto ks = crypto::NewKeystream(crypto::StreamAlg::kAESCTR, encryptCipherKey_,
                                   std::span<const uint8_t>(out.data() + 17, 16), false);
    ks->Xor(out.data() + 49, body.data(), body.size());
  }
  return out;
}

Result<ControlCryptor::Unwrapped> TLSCrypt::Unwrap(std::span<const uint8_t> w) const {
  if (w.size() < 49) return Error::New("tls-crypt packet too short");
  auto plain = aes256ctr(decryptCipherKey_, w.subspan(17, 16), w.subspan(49));
  if (!plain) return plain.error();
  uint8_t tag[32];
  HmacOnce(Digest::kSHA256, decryptHMACKey_, {w.first(17), *plain}, tag);
  if (!ConstantTimeEqual(tag, w.subspan(17, 32))) return Error::New("tls-crypt authentication failed");
  Unwrapped u;
  u.header.assign(w.begin(), w.begin() + 9);
  u.packetID = LoadU32(w.data() + 9);
  u.time = LoadU32(w.data() + 13);
  u.body = std::move(*plain);
  return u;
}

Result<std::shared_ptr<TLSCryptV2>> TLSCryptV2::New(std::span<const uint8_t> clientKey,
                                                    std::span<const uint8_t> wrappedClientKey) {
  if (clientKey.size() != kStaticKeySize) {
    return Error::Format("invalid tls-crypt-v2 key material length {}, expected {}", clientKey.size(), kStaticKeySize);
  }
  if (wrappedClientKey.empty()) return Error::New("missing wrapped tls-crypt-v2 client key");
  std::shared_ptr<TLSCryptV2> t(new TLSCryptV2());
  if (auto err = t->Init(clientKey, true, "tls-crypt static key")) return err;
  t->wrappedClientKey_.assign(wrappedClientKey.begin(), wrappedClientKey.end());
  return t;
}

}  // namespace veltrane::transport::openvpn
