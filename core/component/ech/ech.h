// Encrypted Client Hello settings of both sides: the client's source of a
// server's configuration list, and the server's keys (generated, or loaded
// from PEM text or a watched file).
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/runtime/asio.h"
#include "core/component/tls/config.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::constant {
class PathSettings;
}

namespace veltrane::ech {

// Client side: where the configuration list for a TLS server name comes from.
struct Config {
  std::function<asio::awaitable<Result<std::vector<uint8_t>>>(Context::Ptr ctx, std::string server_name)>
      GetEncryptedClientHelloConfigList;
};
using ConfigPtr = std::shared_ptr<const Config>;

// The given list, whatever the name.
ConfigPtr FixedConfig(std::vector<uint8_t> list);
// The list from an HTTPS lookup through the proxy-server resolver, for
// query_name or, when that is empty, for the TLS server name.
ConfigPtr LookupConfig(std::string query_name);

// Installs the server's list into cfg and raises a set minimum or maximum
// version below TLS 1.3 to it; no config does nothing. A failed lookup is
// "resolve ECH config error: <cause>" and leaves cfg unchanged.
asio::awaitable<Error> ClientHandle(ConfigPtr config, Context::Ptr ctx, tls::Config& cfg);

struct GeneratedECH {
  std::string ConfigList;  // standard base64 of the configuration list
  std::string KeysPEM;     // one "ECH KEYS" block
};
// A new X25519 key and its configuration (config_id 0, HKDF-SHA256 with
// AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305). A public name over 255
// bytes does not fit its length byte and is refused.
Result<GeneratedECH> GenECHConfig(std::string_view public_name);

// The keys blob of an "ECH KEYS" block: length-prefixed private key and
// configuration pairs.
Result<std::vector<tls::EncryptedClientHelloKey>> UnmarshalECHKeys(std::span<const uint8_t> blob);

// Installs the server-key hook: keys from the PEM text, else from the safe
// file it names, which is then watched (a failed reload keeps the keys in
// use). Empty text does nothing. Errors never quote the text.
Error LoadECHKey(std::string_view text, tls::Config& cfg);
Error LoadECHKey(std::string_view text, tls::Config& cfg, const constant::PathSettings& paths);

}  // namespace veltrane::ech
