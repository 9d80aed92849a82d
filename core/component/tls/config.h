// The TLS configuration record shared by clients and servers, and the
// records its hooks receive.
#pragma once

#include "core/common/net/conn.h"
#include "core/component/tls/session.h"
#include "core/component/tls/x509.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::tls {

inline constexpr uint16_t VersionTLS10 = 0x0301;
inline constexpr uint16_t VersionTLS11 = 0x0302;
inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// Named groups (the TLS code points).
using CurveID = uint16_t;
inline constexpr CurveID CurveP256 = 23;
inline constexpr CurveID CurveP384 = 24;
inline constexpr CurveID CurveP521 = 25;
inline constexpr CurveID X25519 = 29;
inline constexpr CurveID X25519MLKEM768 = 0x11EC;

enum class ClientAuthType {
  NoClientCert,
  RequestClientCert,
  RequireAnyClientCert,
  VerifyClientCertIfGiven,
  RequireAndVerifyClientCert,
};

struct ConnectionState {
  uint16_t Version = 0;
  bool HandshakeComplete = false;
  bool DidResume = false;
  uint16_t CipherSuite = 0;
  std::string NegotiatedProtocol;
  bool NegotiatedProtocolIsMutual = true;
  std::string ServerName;
  // As the peer sent them, leaf first.
  std::vector<X509Certificate> PeerCertificates;
  // Set when the library's own verification ran and succeeded.
  std::vector<std::vector<X509Certificate>> VerifiedChains;
  std::vector<uint8_t> OCSPResponse;
  bool ECHAccepted = false;
};

struct ClientHelloInfo {
  std::string ServerName;
  std::vector<std::string> SupportedProtos;
  net::ConnPtr Conn;
};

struct CertificateRequestInfo {
  // DER-encoded distinguished names of the CAs the server accepts.
  std::vector<std::vector<uint8_t>> AcceptableCAs;
  std::vector<uint16_t> SignatureSchemes;
  uint16_t Version = 0;
};

// A server's ECH key: one ECHConfig, its private key and the retry flag.
struct EncryptedClientHelloKey {
  std::vector<uint8_t> Config;
  std::vector<uint8_t> PrivateKey;
  bool SendAsRetry = false;
};

using CertificatePtr = std::shared_ptr<const Certificate>;

struct Config {
  // The time certificates are verified at; the system clock when empty.
  TimeSource Time;
  // The server's chains; a client's when it has no GetClientCertificate.
  std::vector<Certificate> Certificates;
  // Server: the chain for a ClientHello, instead of Certificates.
  std::function<Result<CertificatePtr>(const ClientHelloInfo&)> GetCertificate;
  // Client: the chain to answer a certificate request with (null sends none).
  std::function<Result<CertificatePtr>(const CertificateRequestInfo&)> GetClientCertificate;
  // Client: trust anchors for the server's chain; null means the system's.
  std::shared_ptr<CertPool> RootCAs;
  // ALPN protocols in preference order.
  std::vector<std::string> NextProtos;
  // Client: SNI (unless an IP literal) and the name the server's chain is
  // verified for.
  std::string ServerName;
  ClientAuthType ClientAuth = ClientAuthType::NoClientCert;
  std::shared_ptr<CertPool> ClientCAs;
  // Skips the library's chain and name verification; the hooks still run.
  bool InsecureSkipVerify = false;
  // Runs after the library's verification with the peer's DER chain and the
  // verified chains; an error fails the handshake.
  std::function<Error(const std::vector<std::vector<uint8_t>>& raw_certs,
                      const std::vector<std::vector<X509Certificate>>& verified_chains)>
      VerifyPeerCertificate;
  // Runs last in the verification of the peer; an error fails the handshake.
  std::function<Error(const ConnectionState&)> VerifyConnection;
  // TLS 1.2 cipher suites by code point; empty means the defaults.
  std::vector<uint16_t> CipherSuites;
  // 0 means TLS 1.2 (minimum) and TLS 1.3 (maximum).
  uint16_t MinVersion = 0;
  uint16_t MaxVersion = 0;
  // Key exchange groups in preference order; groups the library lacks are skipped.
  std::vector<CurveID> CurvePreferences;
  bool SessionTicketsDisabled = false;
  // Receives NSS key log lines (debugging only).
  std::function<void(std::string_view line)> KeyLogWriter;

  // Encrypted Client Hello. The plain OpenSSL handshake cannot send it: a
  // client with a configuration list fails rather than sending its server
  // name in the clear; a server ignores its keys.
  std::vector<uint8_t> EncryptedClientHelloConfigList;
  std::function<Error(const ConnectionState&)> EncryptedClientHelloRejectionVerify;
  std::vector<EncryptedClientHelloKey> EncryptedClientHelloKeys;
  std::function<Result<std::vector<EncryptedClientHelloKey>>(const ClientHelloInfo&)> GetEncryptedClientHelloKeys;

  // ---- Resumption (own engine) ----
  // Client: sessions by server name to resume; none are kept when null,
  // and none with SessionTicketsDisabled.
  std::shared_ptr<tls::ClientSessionCache> ClientSessionCache;
  // Server: the keys that seal session tickets, the first sealing and each
  // opening; a random key of this process when empty.
  std::vector<std::array<uint8_t, 32>> SessionTicketKeys;
};

}  // namespace veltrane::tls
