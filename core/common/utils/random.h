// The cryptographic random source of this package.
#pragma once

#include <cstdint>
#include <span>

namespace veltrane::utils::detail {

// Fills out from the system's cryptographic source; ends the program when
// that source fails, so callers have no failure to handle.
void RandomBytes(std::span<uint8_t> out);

}  // namespace veltrane::utils::detail
