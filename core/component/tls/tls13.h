// The own TLS 1.3 engine's pieces without I/O: the key schedule, one
// direction's record protection, and the client handshake as a machine fed
// with records. OpenSSL supplies only primitives here, so the ClientHello
// and everything after it are ours to shape.
#pragma once

#include "core/common/crypto/aead.h"
#include "core/common/crypto/hash.h"
#include "core/component/tls/alert.h"
#include "core/component/tls/config.h"
#include "core/component/tls/handshake_io.h"
#include "core/component/tls/hello.h"
#include "core/component/tls/session.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::tls::own {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t TLS_AES_128_GCM_SHA256 = 0x1301;
inline constexpr uint16_t TLS_AES_256_GCM_SHA384 = 0x1302;
inline constexpr uint16_t TLS_CHACHA20_POLY1305_SHA256 = 0x1303;

enum : uint8_t {
  kRecordChangeCipherSpec = 20,
  kRecordAlert = 21,
  kRecordHandshake = 22,
  kRecordApplicationData = 23,
};
inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kRecordHeader = 5;
// Ciphertext may exceed the plaintext limit by 256 bytes.
inline constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;

struct Suite {
  uint16_t id;
  crypto::AeadKind aead;
  crypto::Hash hash;
};
// The TLS 1.3 suite of a code point; null for others.
const Suite* FindSuite(uint16_t id);

// HKDF-Expand-Label of TLS 1.3.
Bytes ExpandLabel(crypto::Hash h, std::span<const uint8_t> secret, std::string_view label,
                  std::span<const uint8_t> context, size_t len);

// The keying-material exporter of one TLS 1.3 connection (RFC 8446 7.5)
// over its exporter_master_secret; empty until a handshake has made it.
class Exporter {
 public:
  Exporter() = default;
  Exporter(crypto::Hash h, Bytes secret) : hash_(h), secret_(std::move(secret)) {}
  Exporter(Exporter&& o) noexcept = default;
  Exporter& operator=(Exporter&& o) noexcept;
  ~Exporter();
  bool Ready() const { return !secret_.empty(); }
  Result<Bytes> Export(std::string_view label, std::span<const uint8_t> context, size_t length) const;

 private:
  crypto::Hash hash_{};
  Bytes secret_;
};

// One direction's record protection under one traffic secret.
class RecordProtection {
 public:
  RecordProtection(const Suite& s, std::span<const uint8_t> traffic_secret);
  virtual ~RecordProtection() = default;
  // Appends one protected record of the inner type holding pt (at most
  // kMaxPlaintext bytes).
  virtual void Seal(uint8_t type, std::span<const uint8_t> pt, Bytes& out);
  // Opens the body of a record in place; the inner type and the plaintext
  // (a prefix of body), or false for a record that does not verify.
  virtual bool Open(std::span<const uint8_t, kRecordHeader> header, std::span<uint8_t> body, uint8_t& type,
                    size_t& len);
  // The next traffic secret ("traffic upd").
  virtual void Update();

 protected:
  // For TLS 1.2's protections (tls12.h), which share the interface.
  RecordProtection() = default;

 private:
  void SetKeys();
  const Suite* suite_ = nullptr;
  Bytes secret_;
  std::unique_ptr<crypto::Aead> aead_;
  std::array<uint8_t, 12> iv_{};
  uint64_t seq_ = 0;
};

// What the ClientHello offers beyond the configuration. TLS 1.3 suites are
// not the configuration's to choose (its CipherSuites are TLS 1.2's, as for
// the OpenSSL connection); a ClientHello profile chooses them.
struct HelloOptions {
  HelloOptions() = default;
  explicit HelloOptions(std::vector<uint16_t> suites) : CipherSuites(std::move(suites)) {}
  // In preference order; empty offers every TLS 1.3 suite.
  std::vector<uint16_t> CipherSuites;

  // ---- Shaped hellos: browser profiles (hello.h) and REALITY ----
  // The hello to send; null keeps the engine's own. Its suites, groups, key
  // shares and ALPN replace the configuration's.
  std::shared_ptr<const hello::Layout> Layout;
  // The X25519 private key of one of our key shares (the hybrid's X25519
  // half under 0x11EC).
  struct X25519Key {
    uint16_t group;
    std::array<uint8_t, 32> key;
  };
  // Runs once on the first ClientHello message (type and length included)
  // before it is sent or hashed; it may rewrite bytes, not the length. An
  // error ends the handshake before anything is sent.
  std::function<Error(Bytes& hello, std::span<const X25519Key> keys)> SealHello;
  // Client: told the group of the server's key share, once the ServerHello
  // (not a retry request) is read.
  std::function<void(uint16_t group)> OnServerKeyShare;
  // Server: sign with the certificate key's own scheme even when the client
  // did not offer it (the REALITY server's Ed25519 certificate).
  bool ServerAnySignatureScheme = false;
  // Reads take no byte past the record being completed, so the raw stream
  // carries on intact after the handshake (ShadowTLS hands it over).
  bool ExactRecordReads = false;
  // SealHello may also replace the ClientHello random (bytes 6 to 37 of
  // the message): the engine keeps the bytes it sent (JLS).
  // Set: a session may be offered under SealHello, which then sees the
  // hello with its PSK binders zero; the binders are written after it.
  bool SealBeforeBinder = false;
  // Client: the ServerHello message (type and length included) as read,
  // not a retry request; before the server's certificate is looked at.
  std::function<void(std::span<const uint8_t> server_hello)> OnServerHello;
  // Server: runs on the first ClientHello message once its extensions are
  // read and before anything is written; an error refuses the client with
  // no byte sent, not even an alert.
  std::function<Error(std::span<const uint8_t> client_hello, const std::string& server_name)> CheckClientHello;
  // Server: may rewrite the bytes of the ServerHello message (not its
  // length) before it is hashed and sent.
  std::function<Error(Bytes& server_hello)> SealServerHello;

  // ---- Certificate compression ----
  // compress_certificate (RFC 8879): the algorithms offered (zlib 1,
  // brotli 2), in order; not sent when empty.
  std::vector<uint16_t> CertCompression;

  // ---- QUIC (RFC 9001) ----
  // Set: the handshake is a QUIC connection's. This is the body of our
  // quic_transport_parameters extension (in the ClientHello, or in
  // EncryptedExtensions); TLS 1.3 only, no compatibility mode (an empty
  // session ID), and a peer that sends no parameters is refused.
  std::optional<Bytes> QuicTransportParams;
  // The peer's quic_transport_parameters body; an error fails the
  // handshake. ours is the machine's copy of QuicTransportParams: a server
  // may rewrite it until its EncryptedExtensions is built, which comes
  // right after its handshake protections are made.
  std::function<Error(std::span<const uint8_t> peer, Bytes& ours)> OnQuicTransportParams;
  // Makes the protection of a level (kLevelHandshake, kLevelApplication)
  // and direction in place of the engine's records: QUIC protects its
  // packets itself and only wants the secrets and the messages.
  std::function<std::unique_ptr<RecordProtection>(int level, bool write, const Suite& suite,
                                                  std::span<const uint8_t> secret)>
      NewProtection;
  static constexpr int kLevelEarly = 1;
  static constexpr int kLevelHandshake = 2;
  static constexpr int kLevelApplication = 3;

  // ---- 0-RTT (QUIC mode only) ----
  // Client: offer early data with a session whose ticket allows QUIC's
  // 0-RTT; its client_early_traffic_secret goes to NewProtection at
  // kLevelEarly. Server: tickets allow 0-RTT, and an offer on the first
  // identity of a ticket of the chosen suite, in the first hello, is taken
  // when AcceptEarlyData (the anti-replay rule: the first binder and the
  // ticket's creation in Unix seconds) says so; none takes nothing.
  bool EarlyData = false;
  std::function<bool(std::span<const uint8_t> binder, uint64_t ticket_created)> AcceptEarlyData;
};

class Handshake12;
class Client12;
class Server12;

// What a handshake of either role hands out, a TLS 1.2 one it handed over
// to included.
class HandshakeOutcome {
 public:
  bool Done() const { return done_; }
  // Once done: the application traffic protections and the state.
  std::unique_ptr<RecordProtection> TakeReader() { return std::move(app_read_); }
  std::unique_ptr<RecordProtection> TakeWriter() { return std::move(app_write_); }
  const ConnectionState& State() const { return state_; }
  // Once done: the connection's exporter (empty after a TLS 1.2 handshake).
  Exporter TakeExporter() { return std::move(exporter_); }
  const Exporter& KeyingMaterial() const { return exporter_; }
  // The client's early data is taken: for a client once EncryptedExtensions
  // is read, for a server with the ClientHello.
  bool EarlyDataAccepted() const { return early_accepted_; }

 protected:
  // Takes what the TLS 1.2 machine finished with; err, the result of its
  // last step, passes through.
  Error Took12(Handshake12& m, Error err);

  bool done_ = false;
  std::unique_ptr<RecordProtection> app_read_, app_write_;
  ConnectionState state_;
  Exporter exporter_;
  bool early_accepted_ = false;
};

// The client side of a full TLS 1.3 handshake.
class ClientHandshake : public HandshakeOutcome {
 public:
  explicit ClientHandshake(const Config& cfg, HelloOptions opts = {});
  ~ClientHandshake();

  // The records of the first flight (the ClientHello), or an error in the
  // configuration.
  Result<Bytes> Start();
  // One record from the server, header included; records to send are
  // appended to out.
  Error OnRecord(std::span<uint8_t> record, Bytes& out);

 private:
  friend class ServerHandshake;
  struct KeyShare;
  Error OnHandshakeMessage(uint8_t type, std::span<const uint8_t> body, std::span<const uint8_t> whole, Bytes& out);
  Error OnServerHello(std::span<const uint8_t> body, std::span<const uint8_t> whole);
  Error OnEncryptedExtensions(std::span<const uint8_t> body);
  Error OnCertificate(std::span<const uint8_t> body);
  Error OnCertificateVerify(std::span<const uint8_t> body);
  Error OnFinished(std::span<const uint8_t> body, std::span<const uint8_t> whole, Bytes& out);
  Error VerifyPeer();
  Bytes TranscriptHash() const { return transcript_.Hash(suite_->hash); }
  void AddTranscript(std::span<const uint8_t> msg) { transcript_.Add(msg); }
  // The ClientHello with this random and server name; ech_ext, when set,
  // is the body of the encrypted_client_hello extension, written last.
  Bytes BuildClientHello(std::span<const uint8_t, 32> random, std::string_view sni, const Bytes* ech_ext);
  Error SealOuterHello(Bytes& out_msg);
  Error ClientCertificateFlight(Bytes& flight);
  void SendCCSOnce(Bytes& out);
  // What the hello offered, the profile's when shaped: TLS 1.3 suites
  // (empty for all of ours), ALPN protocols, and the certificate
  // compression algorithms the server may use.
  const std::vector<uint16_t>& Offered13Suites() const;
  const std::vector<std::string>& OfferedALPN() const;
  std::span<const uint16_t> OfferedCertCompression() const;

  const Config& cfg_;
  HelloOptions opts_;
  // Shaped hellos: the server took our application settings (ALPS) offer,
  // which we answer in an EncryptedExtensions of our own.
  uint16_t alps_answer_ = 0;
  enum class Want { kServerHello, kEncryptedExtensions, kCertificate, kCertificateVerify, kFinished, kDone };
  Want want_ = Want::kServerHello;
  bool retried_ = false;
  bool cert_requested_ = false;
  bool ccs_sent_ = false;
  std::vector<uint16_t> requested_schemes_;
  Bytes cert_request_context_;
  std::vector<uint16_t> groups_;
  std::vector<std::unique_ptr<KeyShare>> shares_;
  std::array<uint8_t, 32> random_{};
  std::array<uint8_t, 32> session_id_{};
  Bytes cookie_;
  wire::Transcript transcript_;
  Bytes hs_buf_;
  const Suite* suite_ = nullptr;
  Bytes handshake_secret_;
  Bytes client_hs_secret_, server_hs_secret_;
  std::unique_ptr<RecordProtection> hs_read_, hs_write_;
  std::vector<X509Certificate> peer_certs_;
  std::string verify_name_;  // the public name when ECH was refused

  // Encrypted Client Hello: the inner hello, its random, the outer's
  // public name, and the server's retry configurations after a refusal.
  bool ech_offered_ = false;
  bool ech_rejected_ = false;
  Bytes inner_hello_;
  std::array<uint8_t, 32> inner_random_{};
  std::string public_name_;
  Bytes retry_configs_;

 public:
  // After a refusal of ECH: the configurations the server offers instead.
  const Bytes& RetryConfigs() const { return retry_configs_; }

  // ---- Resumption ----
  // Once done: the session a NewSessionTicket completes (its Secret the
  // resumption master secret), null when none is to be kept; and the key
  // it is kept under in the cache.
  std::shared_ptr<ClientSessionState> SessionTemplate() const;
  const std::string& SessionKey() const { return cfg_.ServerName; }

 private:
  // The cached session to offer, if any; sets session_.
  void PickSession();
  // Fills the binder of the pre_shared_key extension that ends hello.
  void WriteBinder(Bytes& hello) const;
  // The body of that extension for session_, its binder zero.
  Bytes PreSharedKeyBody() const;
  std::shared_ptr<const ClientSessionState> session_;
  bool psk_modes_ = false;
  bool resumed_ = false;
  Bytes master_secret_;
  Bytes resumption_secret_;
  bool early_offered_ = false;
  std::unique_ptr<RecordProtection> early_write_;

 public:
  // ---- Alerts ----
  // The alert that tells the server of err (none for its own alert), and
  // its record under the keys the server reads with.
  std::optional<uint8_t> AlertFor(const Error& err) const;
  void WriteAlert(uint8_t alert, Bytes& out);

 private:
  uint8_t fallback_alert_ = kAlertInternalError;

  // ---- TLS 1.2 ----
  friend class Client12;
  bool offer12_ = false, offer13_ = true;
  std::vector<uint16_t> suites12_;
  std::shared_ptr<const ClientSessionState> session12_;
  std::unique_ptr<Client12> tls12_;

  // ---- Certificate compression ----
  uint16_t cert_compression_ = 0;      // of the server's certificate
  std::vector<uint16_t> cr_compression_;  // what the server takes for ours

 public:
  // The algorithm the server's certificate came compressed with, 0 for none.
  uint16_t CertCompression() const { return cert_compression_; }
};

// Is() of the error of a handshake whose ECH the server refused.
extern const Error ErrECHRejected;

// The server side of a TLS 1.3 handshake, full or resumed from one of our
// tickets.
class ServerHandshake : public HandshakeOutcome {
 public:
  explicit ServerHandshake(const Config& cfg);
  ServerHandshake(const Config& cfg, HelloOptions opts);
  ~ServerHandshake();

  // One record from the client, header included; records to send are
  // appended to out.
  Error OnRecord(std::span<uint8_t> record, Bytes& out);

 private:
  Error OnHandshakeMessage(uint8_t type, std::span<const uint8_t> body, std::span<const uint8_t> whole, Bytes& out);
  Error OnClientHello(std::span<const uint8_t> body, std::span<const uint8_t> whole, Bytes& out);
  // The inner ClientHello message when the outer one carries an ECH
  // payload that one of our keys opens; none otherwise (a refusal).
  Result<std::optional<Bytes>> OpenInnerHello(std::span<const uint8_t> outer_body);
  Error OnClientCertificate(std::span<const uint8_t> body);
  Error OnClientCertificateVerify(std::span<const uint8_t> body);
  Error OnClientFinished(std::span<const uint8_t> body);
  Error VerifyClient();
  Bytes TranscriptHash() const { return transcript_.Hash(suite_->hash); }
  void AddTranscript(std::span<const uint8_t> msg) { transcript_.Add(msg); }

  const Config& cfg_;
  enum class Want { kClientHello, kCertificate, kCertificateVerify, kFinished, kDone };
  Want want_ = Want::kClientHello;
  bool retried_ = false;
  uint16_t retry_group_ = 0;
  wire::Transcript transcript_;
  Bytes hs_buf_;
  const Suite* suite_ = nullptr;
  Bytes client_hs_secret_;
  Bytes master_secret_;
  Bytes client_ap_secret_;
  std::unique_ptr<RecordProtection> hs_read_;
  std::vector<X509Certificate> peer_certs_;
  bool ech_accepted_ = false;
  Bytes retry_configs_;  // sent when an ECH offer is refused
  HelloOptions opts_;

  // ---- Resumption ----
  // The pre-shared key of a ticket the client offered that we take, or
  // none; an error for a binder that does not verify.
  Result<std::optional<Bytes>> AcceptTicket(std::span<const uint8_t> psk_ext, std::span<const uint8_t> whole,
                                            size_t transcript_before, const std::string& server_name,
                                            std::span<const uint8_t> leaf);
  // A NewSessionTicket after the client's Finished (whole).
  void IssueTicket(std::span<const uint8_t> whole, Bytes& out);
  bool psk_dhe_ = false;  // the client takes tickets for psk_dhe_ke
  bool resumed_ = false;
  uint16_t psk_index_ = 0;
  uint16_t ticket_suite_ = 0;    // of the ticket taken
  uint64_t ticket_created_ = 0;  // Unix seconds
  Bytes first_binder_;
  bool early_offered_ = false;
  std::unique_ptr<RecordProtection> early_read_;
  Bytes leaf_hash_;
  std::string server_name_;

 public:
  // ---- Alerts ----
  std::optional<uint8_t> AlertFor(const Error& err) const;
  void WriteAlert(uint8_t alert, Bytes& out);

 private:
  bool refused_ = false;  // CheckClientHello said no: nothing is sent
  uint8_t fallback_alert_ = kAlertInternalError;

  // ---- TLS 1.2 ----
  friend class Server12;
  std::unique_ptr<Server12> tls12_;

  // ---- Certificate compression ----
  std::vector<uint16_t> client_compression_;  // what the client offered
  uint16_t cert_compression_ = 0;              // of the certificate we sent

 public:
  // The algorithm our certificate went compressed with, 0 for none.
  uint16_t CertCompression() const { return cert_compression_; }
};

// A session made from a NewSessionTicket body received on a connection
// whose handshake gave tmpl; an error for a malformed message.
Result<std::shared_ptr<ClientSessionState>> SessionFromTicket(const ClientSessionState& tmpl,
                                                              std::span<const uint8_t> body,
                                                              std::chrono::system_clock::time_point now);

}  // namespace veltrane::tls::own
