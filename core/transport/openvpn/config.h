// The OpenVPN client's configuration: whom to reach and how, normalised and
// checked once by Prepare (the accepted subset of client options, every
// refusal with its own message), the control-channel keys decoded, and the
// data-cipher choice after the server's push reply.
#pragma once

#include "core/common/errors/error.h"
#include "core/component/tls/config.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace veltrane::transport::openvpn {

class ControlCryptor;

struct ClientConfig {
  std::string RemoteHost;
  // As configured: 1 to 65535 pass, anything else is refused rather than
  // cut to 16 bits.
  int64_t RemotePort = 0;
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  std::string Auth;
  std::string CompLZO;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string TLSAuth;
  std::string TLSCrypt;
  std::string KeyDirection;
  std::string Username;
  std::string Password;  // never logged
  std::map<std::string, std::string> PeerInfo;
  std::chrono::nanoseconds PingInterval{0};
  std::chrono::nanoseconds PingRestart{0};
  std::chrono::nanoseconds TransitionWindow{0};
  bool TransitionWindowSet = false;
  std::vector<uint8_t> TLSCryptKey;
  std::vector<uint8_t> TLSAuthKey;
  std::vector<uint8_t> TLSCryptV2Key;
  std::vector<uint8_t> TLSCryptV2WrappedKey;
  std::string TLSCryptV2;
  std::vector<std::string> DataCiphers;
  std::string FallbackCipher;

  Error ValidateInstallScriptSubset() const;
  Result<std::string> NegotiateCipher(const std::vector<std::string>& pushed, const std::string& pushedCipher) const;
  std::string RemoteAddress() const;
};

// The TLS settings of the control channel, built anew for every TLS epoch:
// the server's chain verified to the configured CA inside the handshake
// (serverAuth, the current time, no host-name check, as OpenVPN profiles
// expect), so the key exchange never reaches an unverified server; the
// client certificate when one is configured.
Result<std::shared_ptr<const tls::Config>> tlsConfig(const ClientConfig& cfg);

// The control-channel protection of a prepared configuration, by
// precedence: tls-crypt-v2, tls-crypt, tls-auth, else none.
Result<std::shared_ptr<ControlCryptor>> NewControlCryptor(const ClientConfig& cfg);

// Normalises cfg in place, checks it and decodes its keys.
Error Prepare(ClientConfig* cfg);
Error ValidateInstallScriptSubset(const ClientConfig* cfg);

}  // namespace veltrane::transport::openvpn
