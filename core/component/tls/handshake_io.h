// What the hello writer and both TLS versions' handshakes share: writers of
// the big-endian fields and length-prefixed vectors of handshake messages,
// the code points of messages and extensions, extension readers and
// writers, the handshake's framing over records, its transcript, and
// signing and verifying with a signature scheme. What differs between the
// versions stays in tls12.cpp and tls13.cpp.
#pragma once

#include "core/common/binio/wire.h"
#include "core/common/crypto/hash.h"
#include "core/common/errors/error.h"
#include "core/component/tls/alert.h"
#include "core/component/tls/config.h"
#include "core/component/tls/x509.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::tls::own {
class RecordProtection;
}  // namespace veltrane::tls::own

namespace veltrane::tls::own::wire {

using Bytes = std::vector<uint8_t>;
using Reader = binio::WireReader;

// ---- code points ----

enum : uint8_t {
  kHelloRequest = 0,
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  kMessageHash = 254,
};
enum : uint16_t {
  kExtServerName = 0,
  kExtSupportedGroups = 10,
  kExtPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtALPN = 16,
  kExtExtendedMasterSecret = 23,
  kExtCompressCertificate = 27,
  kExtSessionTicket = 35,
  kExtPreSharedKey = 41,
  kExtEarlyData = 42,
  kExtSupportedVersions = 43,
  kExtCookie = 44,
  kExtPSKModes = 45,
  kExtQuicTransportParams = 0x39,
  kExtKeyShare = 51,
  kExtECHOuterExtensions = 0xfd00,
  kExtEncryptedClientHello = 0xfe0d,
  kExtRenegotiationInfo = 0xff01,
};

inline void Put8(Bytes& b, size_t v) { b.push_back(uint8_t(v)); }
inline void Put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void Put24(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 16));
  Put16(b, v & 0xffff);
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xffff);
}
inline void PutBytes(Bytes& b, std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
inline void PutBytes(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// Writes a length field of w bytes before what fill appends.
template <typename F>
void Prefixed(Bytes& b, int w, F fill) {
  size_t at = b.size();
  b.insert(b.end(), size_t(w), 0);
  fill(b);
  size_t n = b.size() - at - size_t(w);
  for (int i = 0; i < w; i++) b[at + size_t(i)] = uint8_t(n >> (8 * (w - 1 - i)));
}

inline void PutU16List(Bytes& b, int w, std::span<const uint16_t> v) {
  Prefixed(b, w, [&](Bytes& l) {
    for (uint16_t x : v) Put16(l, x);
  });
}
// A protocol_name_list (ALPN): each name behind a one-byte length.
inline void PutProtocols(Bytes& b, std::span<const std::string> protos) {
  Prefixed(b, 2, [&](Bytes& l) {
    for (const auto& p : protos) {
      Put8(l, p.size());
      PutBytes(l, p);
    }
  });
}
// An extension: its type, then what fill writes behind a two-byte length.
template <typename F>
void PutExtension(Bytes& e, uint16_t type, F fill) {
  Put16(e, type);
  Prefixed(e, 2, fill);
}
inline void PutEmptyExtension(Bytes& e, uint16_t type) {
  Put16(e, type);
  Put16(e, 0);
}
// TLS 1.2's empty renegotiation_info (secure renegotiation, never done)
// and its ec_point_formats of uncompressed points alone.
inline void PutRenegotiationInfo(Bytes& e) {
  Put16(e, kExtRenegotiationInfo);
  Put16(e, 1);
  Put8(e, 0);
}
inline void PutPointFormats(Bytes& e) {
  Put16(e, kExtPointFormats);
  Put16(e, 2);
  Put8(e, 1);
  Put8(e, 0);
}

inline bool U32(Reader& r, uint32_t& v) {
  uint16_t hi, lo;
  if (!r.U16(hi) || !r.U16(lo)) return false;
  v = uint32_t(hi) << 16 | lo;
  return true;
}

inline Error Decode(std::string_view what) {
  return AlertError(kAlertDecodeError, fmt::format("tls: malformed {}", what));
}

inline std::chrono::system_clock::time_point Now(const Config& cfg) {
  return cfg.Time ? cfg.Time() : std::chrono::system_clock::now();
}
inline uint64_t UnixNow(const Config& cfg) {
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(Now(cfg).time_since_epoch()).count());
}

// ---- records ----

// Handshake (or other) bytes in unprotected records of this version field.
void PlainRecords(uint8_t type, std::span<const uint8_t> data, Bytes& out, uint16_t version = 0x0303);
// The same sealed under w, a record for each kMaxPlaintext bytes.
void SealRecords(RecordProtection& w, uint8_t type, std::span<const uint8_t> data, Bytes& out);
void ChangeCipherSpec(Bytes& out);
// A fatal alert, sealed under w when there is one, else in the clear.
void WriteAlert(RecordProtection* w, uint8_t alert, Bytes& out);

// ---- handshake messages ----

// A handshake message: its type, then what fill writes behind a 3-byte length.
template <typename F>
requires std::invocable<F&, Bytes&> Bytes Message(uint8_t type, F fill) {
  Bytes m;
  Put8(m, type);
  Prefixed(m, 3, fill);
  return m;
}
inline Bytes Message(uint8_t type, std::span<const uint8_t> body) {
  return Message(type, [&](Bytes& b) { PutBytes(b, body); });
}
// The next whole handshake message at the front of buf, taken out; empty
// while it is still arriving.
Result<Bytes> NextMessage(Bytes& buf);

// A Certificate message of chain (none: empty). TLS 1.3's carries the
// request context and empty extensions for each entry; context null makes
// TLS 1.2's.
Bytes CertificateMessage(const std::vector<X509Certificate>* chain, const Bytes* context);
// The certificates of a Certificate message's body appended to out; TLS
// 1.3's has an empty request context and extensions in each entry. failed
// starts the text of a certificate that does not parse.
Error ReadCertificates(std::span<const uint8_t> body, bool tls13, std::string_view failed,
                       std::vector<X509Certificate>& out);
Bytes CertificateVerifyMessage(uint16_t scheme, std::span<const uint8_t> sig);

// ---- extensions ----

// The first host_name of a server_name extension (empty for none).
bool ReadServerName(std::span<const uint8_t> ext, std::string& name);
// The 16-bit values of a list's body.
bool ReadU16s(std::span<const uint8_t> list, std::vector<uint16_t>& into);
// A list of 16-bit values behind a length of one or two bytes.
bool ReadU16List(std::span<const uint8_t> ext, bool one_byte_length, std::vector<uint16_t>& into);
// The protocol names of a client's ALPN extension.
bool ReadProtocols(std::span<const uint8_t> ext, std::vector<std::string>& into);
// The protocol a server's ALPN extension selects, which we must have
// offered; msg names the message for a decode error.
Error ReadSelectedProtocol(std::span<const uint8_t> ext, std::string_view msg, std::span<const std::string> offered,
                           std::string& proto);
// The server's choice among the client's protocols: ours in our order;
// empty when either side names none.
Error ChooseProtocol(const Config& cfg, std::span<const std::string> client, std::string& chosen);

// ---- certificates ----

// The server's certificate for a client hello.
Result<CertificatePtr> ServerCertificate(const Config& cfg, const std::string& server_name,
                                         const std::vector<std::string>& protos);
// The client's certificate for a request; null when it has none.
Result<CertificatePtr> ClientCertificate(const Config& cfg, const std::vector<uint16_t>& schemes, uint16_t version);

// The configuration's VerifyPeerCertificate hook, when set, over the
// peer's chain as received and the chains verified.
Error VerifyPeerHook(const Config& cfg, const std::vector<X509Certificate>& certs,
                     const std::vector<std::vector<X509Certificate>>& chains);

// ---- transcript ----

// The handshake messages so far, which both versions hash and TLS 1.2
// signs as they are.
class Transcript {
 public:
  void Add(std::span<const uint8_t> msg) { msgs_.insert(msgs_.end(), msg.begin(), msg.end()); }
  Bytes Hash(crypto::Hash h) const;
  // TLS 1.3 after a retry request: the messages so far replaced by a
  // message_hash of them.
  void Restart(crypto::Hash h);
  void Assign(std::span<const uint8_t> msgs) { msgs_.assign(msgs.begin(), msgs.end()); }
  std::span<const uint8_t> Messages() const { return msgs_; }
  size_t Size() const { return msgs_.size(); }

 private:
  Bytes msgs_;
};

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// The digest of a scheme; none for Ed25519, which signs the message itself.
// Which schemes a version takes is its own check.
inline const EVP_MD* SchemeDigest(uint16_t scheme) {
  switch (scheme) {
    case 0x0401: case 0x0403: case 0x0804: return EVP_sha256();
    case 0x0501: case 0x0503: case 0x0805: return EVP_sha384();
    case 0x0601: case 0x0603: case 0x0806: return EVP_sha512();
    default: return nullptr;
  }
}
inline bool IsPSS(uint16_t scheme) { return scheme >= 0x0804 && scheme <= 0x0806; }

inline bool SetPadding(EVP_PKEY_CTX* pctx, uint16_t scheme) {
  if (!IsPSS(scheme)) return true;
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
}

inline bool Verify(uint16_t scheme, EVP_PKEY* key, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, SchemeDigest(scheme), nullptr, key) != 1 ||
      !SetPadding(pctx, scheme))
    return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

inline Result<Bytes> Sign(uint16_t scheme, EVP_PKEY* key, std::span<const uint8_t> msg) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  const auto failed = [] { return AlertError(kAlertInternalError, "tls: signing failed"); };
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, SchemeDigest(scheme), nullptr, key) != 1 ||
      !SetPadding(pctx, scheme) || EVP_DigestSign(ctx.get(), nullptr, &len, msg.data(), msg.size()) != 1)
    return failed();
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1) return failed();
  sig.resize(len);
  return sig;
}

// The encoded point of an ephemeral NIST curve key, and the secret it
// makes with a peer's uncompressed point of point_size bytes; none for a
// point that does not fit.
Bytes CurvePoint(EVP_PKEY* key);
std::optional<Bytes> CurveShared(EVP_PKEY* key, size_t point_size, std::span<const uint8_t> peer);

}  // namespace veltrane::tls::own::wire
