// UUIDs in the RFC 4122 layout, and the mapping of arbitrary user ids onto
// them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::utils {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // The canonical lowercase form, 8-4-4-4-12 digits.
  std::string String() const;
  friend bool operator==(const UUID&, const UUID&) = default;
};

// The all-zero UUID.
inline constexpr UUID kNilUUID{};

// Reads 32 hex digits, the 36-character form with dashes, either of them in
// braces, or either of them after "urn:uuid:"; digits of either case.
std::optional<UUID> ParseUUID(std::string_view text);

// A random version-4 UUID.
UUID NewUUIDV4();
// The name-based version-5 UUID (SHA-1) of name in namespace ns.
UUID NewUUIDV5(const UUID& ns, std::string_view name);
// text read as a UUID when it is one, else the version-5 UUID of text in the
// nil namespace, so any user id maps to the same UUID on every run.
UUID UUIDMap(std::string_view text);

}  // namespace veltrane::utils
