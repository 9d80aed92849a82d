// The ECH configuration lists that HTTPS records carry: every
// configuration of the version we know, the others skipped, a malformed
// field reported by name.
#pragma once

#include "core/common/errors/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::ech::echparser {

inline constexpr uint16_t kECHVersion = 0xfe0d;

struct ECHCipher {
  uint16_t KDFID = 0;
  uint16_t AEADID = 0;
  friend bool operator==(const ECHCipher&, const ECHCipher&) = default;
};

struct ECHExtension {
  uint16_t Type = 0;
  std::vector<uint8_t> Data;
  friend bool operator==(const ECHExtension&, const ECHExtension&) = default;
};

struct ECHConfig {
  // Version, Length and contents: Length + 4 bytes.
  std::vector<uint8_t> raw;
  uint16_t Version = 0;
  uint16_t Length = 0;
  uint8_t ConfigID = 0;
  uint16_t KemID = 0;
  std::vector<uint8_t> PublicKey;
  std::vector<ECHCipher> SymmetricCipherSuite;
  uint8_t MaxNameLength = 0;
  std::vector<uint8_t> PublicName;
  std::vector<ECHExtension> Extensions;
};

// Is() of every "tls: malformed ECHConfig..." error.
extern const Error ErrMalformedECHConfig;
// "tls: malformed ECHConfig", or "tls: malformed ECHConfig, invalid <field> field".
Error EchConfigErr(std::string_view field);

struct ParsedConfig {
  bool skip = false;  // a version other than kECHVersion
  ECHConfig config;   // empty on skip or failure
  Error err;
};

// The configuration at the start of data. Its fields are read within its
// own Length: a field running past it is malformed.
ParsedConfig ParseECHConfig(std::span<const uint8_t> data);
// "tls: malformed ECHConfigList" when the prefix does not match the data.
Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data);

// The public name of the list's first configuration, for the DNS log;
// none when the list does not parse or holds none.
std::optional<std::string> FirstPublicName(std::span<const uint8_t> list);

}  // namespace veltrane::ech::echparser
