// The client Initial of RFC 9001 Appendix A and a client-side packet
// protector, for tests of the QUIC sniffer.
#pragma once

#include "core/component/sniffer/proto/quic.h"

#include <openssl/evp.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::sniffer::quictest {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

inline const Bytes kV1Salt = Hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
inline const Bytes kDCID = Hex("8394c8f03e515708");

// The client's CRYPTO frame of RFC 9001 Appendix A.2 (a ClientHello for example.com).
inline const char* kCryptoFrame =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
    "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806048000ffff";

// Protects an Initial packet as a client does: header is up to and including
// a packet number of pnLen bytes, payload is padded by the caller.
inline Bytes Protect(const QuicLabels& k, Bytes header, size_t pnLen, uint64_t pn, const Bytes& payload) {
  std::array<uint8_t, 12> nonce = k.iv;
  for (int i = 0; i < 8; i++) nonce[11 - i] ^= uint8_t(pn >> (8 * i));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes ct(payload.size() + 16);
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, k.key.data(), nonce.data());
  EVP_EncryptUpdate(c, nullptr, &n, header.data(), int(header.size()));
  EVP_EncryptUpdate(c, ct.data(), &n, payload.data(), int(payload.size()));
  EVP_EncryptFinal_ex(c, ct.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + payload.size());
  EVP_CIPHER_CTX_free(c);
  Bytes pkt = header;
  pkt.insert(pkt.end(), ct.begin(), ct.end());
  const size_t pnOff = header.size() - pnLen;
  std::array<uint8_t, 16> mask{};
  c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, k.hp.data(), nullptr);
  EVP_EncryptUpdate(c, mask.data(), &n, pkt.data() + pnOff + 4, 16);
  EVP_CIPHER_CTX_free(c);
  pkt[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < pnLen; i++) pkt[pnOff + i] ^= mask[1 + i];
  return pkt;
}

inline Bytes Rfc9001Packet() {
  auto payload = Hex(kCryptoFrame);
  payload.resize(1162, 0);  // PADDING frames
  auto k = DeriveClientInitial(kV1Salt, "quic", kDCID);
  return Protect(k, Hex("c300000001088394c8f03e5157080000449e00000002"), 4, 2, payload);
}

}  // namespace veltrane::sniffer::quictest
