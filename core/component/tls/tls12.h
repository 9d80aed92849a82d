// TLS 1.2 in the own engine: its suites and record protection, and the
// two handshake machines the TLS 1.3 ones hand over to when the peer
// settles on TLS 1.2. ECDHE only (X25519, P-256, P-384), with extended
// master secret, secure renegotiation signalled (renegotiation itself
// refused) and RFC 5077 tickets.
#pragma once

#include "core/component/tls/tls13.h"

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct evp_cipher_ctx_st;
struct evp_mac_ctx_st;

namespace veltrane::tls::own {

inline constexpr uint16_t TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 = 0xc02b;
inline constexpr uint16_t TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 = 0xc02f;
inline constexpr uint16_t TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 = 0xc02c;
inline constexpr uint16_t TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 = 0xc030;
inline constexpr uint16_t TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256 = 0xcca9;
inline constexpr uint16_t TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256 = 0xcca8;
inline constexpr uint16_t TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA = 0xc009;
inline constexpr uint16_t TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA = 0xc00a;
inline constexpr uint16_t TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA = 0xc013;
inline constexpr uint16_t TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA = 0xc014;

struct Suite12 {
  uint16_t id;
  enum Cipher { kGCM, kChaCha, kCBC } cipher;
  size_t key_len;
  bool ecdsa;  // signed by an ECDSA or Ed25519 key, else by RSA
  crypto::Hash prf;
};
// The TLS 1.2 suite of a code point; null for others.
const Suite12* FindSuite12(uint16_t id);
// The suites of wanted we speak in its order; all of ours in our order
// when it names none.
std::vector<uint16_t> Suites12(std::span<const uint16_t> wanted);

// The TLS 1.2 PRF.
Bytes PRF12(crypto::Hash h, std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> seed,
            size_t len);

// One direction's TLS 1.2 record protection. Open takes the record type
// from the header and leaves the plaintext at the front of the body.
class RecordProtection12 final : public RecordProtection {
 public:
  RecordProtection12(const Suite12& s, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                     std::span<const uint8_t> mac_key);
  ~RecordProtection12() override;
  void Seal(uint8_t type, std::span<const uint8_t> pt, Bytes& out) override;
  bool Open(std::span<const uint8_t, kRecordHeader> header, std::span<uint8_t> body, uint8_t& type,
            size_t& len) override;
  void Update() override {}  // TLS 1.2 has no key update

 private:
  void AddMAC(uint64_t seq, uint8_t type, std::span<const uint8_t> data, uint8_t* out);
  void CBCInit(const uint8_t* iv, int enc);
  const Suite12* suite_;
  std::unique_ptr<crypto::Aead> aead_;
  std::array<uint8_t, 12> iv_{};
  evp_cipher_ctx_st* cbc_ = nullptr;
  Bytes cbc_key_;
  evp_mac_ctx_st* mac_ = nullptr;  // keyed once; copied for each record
  uint64_t seq_ = 0;
};

class Ecdhe12;

// What the TLS 1.2 client and server share: the suite and secrets, the
// protections a change_cipher_spec switches to, the reading of records into
// handshake messages, and the Finished messages.
class Handshake12 {
 public:
  virtual ~Handshake12();
  // One record from the peer, header included; records to send are
  // appended to out.
  Error OnRecord(std::span<uint8_t> record, Bytes& out);
  bool Done() const { return want_ == Want::kDone; }
  // Once done: hands over the application protections; false before.
  bool TakeKeys(std::unique_ptr<RecordProtection>& read, std::unique_ptr<RecordProtection>& write);
  void WriteAlert(uint8_t alert, Bytes& out);

 protected:
  // What either role waits for next.
  enum class Want {
    kCertificate,
    kServerKeyExchange,
    kCertificateRequest,
    kServerHelloDone,
    kTicket,
    kClientKeyExchange,
    kCertificateVerify,
    kChangeCipherSpec,
    kFinished,
    kDone
  };
  Handshake12(wire::Transcript& transcript, Want first);
  virtual Error OnMessage(uint8_t type, std::span<const uint8_t> body, std::span<const uint8_t> whole, Bytes& out) = 0;
  // The whole messages gathered so far, in order.
  Error OnMessages(Bytes& out);
  // The key block's two protections, pending until the change_cipher_spec
  // of their direction.
  void DeriveKeys(std::span<const uint8_t> client_random, std::span<const uint8_t> server_random, bool client);
  // Our change_cipher_spec and our Finished of this label.
  void SendFinished(std::string_view label, Bytes& out);
  // Whether the peer's Finished message (whole) is the one of this label.
  bool FinishedFits(std::string_view label, std::span<const uint8_t> whole) const;

  wire::Transcript& transcript_;
  Want want_;
  const Suite12* suite_ = nullptr;
  bool resumed_ = false;
  bool ems_ = false;
  bool cert_requested_ = false;
  std::unique_ptr<Ecdhe12> kex_;
  Bytes pms_, master_;
  Bytes hs_buf_;
  std::unique_ptr<RecordProtection> read_, write_, pending_read_, pending_write_;
};

// The client's TLS 1.2 handshake after a TLS 1.2 ServerHello, on the state
// of the ClientHandshake that sent the hello.
class Client12 final : public Handshake12 {
 public:
  explicit Client12(ClientHandshake& hs);
  Error OnServerHello(std::span<const uint8_t> body, std::span<const uint8_t> whole);
  // Handshake bytes of records the TLS 1.3 machine already took in.
  Error OnHandshakeBytes(std::span<const uint8_t> bytes, Bytes& out);

 private:
  Error OnMessage(uint8_t type, std::span<const uint8_t> body, std::span<const uint8_t> whole, Bytes& out) override;
  Error OnCertificate(std::span<const uint8_t> body);
  Error OnServerKeyExchange(std::span<const uint8_t> body);
  Error OnCertificateRequest(std::span<const uint8_t> body);
  Error SendFlight(Bytes& out);
  Error OnServerFinished(std::span<const uint8_t> whole, Bytes& out);
  void DeriveKeys();
  void KeepSession();

  ClientHandshake& hs_;
  std::array<uint8_t, 32> server_random_{};
  bool ticket_expected_ = false;
  std::vector<uint16_t> requested_schemes_;
  Bytes new_ticket_;
  uint32_t ticket_lifetime_ = 0;
};

// The server's TLS 1.2 handshake from a ClientHello that does not take
// TLS 1.3, on the state of the ServerHandshake that read it.
class Server12 final : public Handshake12 {
 public:
  explicit Server12(ServerHandshake& hs);
  Error OnClientHello(std::span<const uint8_t> body, std::span<const uint8_t> whole, Bytes& out);

 private:
  Error OnMessage(uint8_t type, std::span<const uint8_t> body, std::span<const uint8_t> whole, Bytes& out) override;
  Error OnClientKeyExchange(std::span<const uint8_t> body);
  Error OnClientFinished(std::span<const uint8_t> whole, Bytes& out);
  // Whether the client's ticket resumes a session; sets master_ and state.
  bool AcceptTicket(std::span<const uint8_t> ticket, std::span<const uint16_t> client_suites, bool client_ems,
                    std::span<const uint8_t> leaf);
  void SendTicketAndFinished(Bytes& out);
  void DeriveKeys();

  ServerHandshake& hs_;
  std::array<uint8_t, 32> client_random_{}, server_random_{};
  bool issue_ticket_ = false;
};

}  // namespace veltrane::tls::own
