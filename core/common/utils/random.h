// The engine's cryptographic random source.
#pragma once

#include <cstdint>
#include <span>

namespace veltrane::utils {

// Fills out from the system's cryptographic source; ends the program when
// that source fails, so callers have no failure to handle.
void RandomBytes(std::span<uint8_t> out);

}  // namespace veltrane::utils
