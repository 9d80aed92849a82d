// The engine clock: the wall clock plus an offset that time synchronisation
// stores. Every TLS configuration of the engine verifies certificates at
// this time.
#pragma once

#include <chrono>

namespace veltrane::ca {

// The system time plus the offset last stored (the plain system time while
// it is 0).
std::chrono::system_clock::time_point Now();
// Stored and read atomically; any thread.
void SetOffset(std::chrono::nanoseconds offset);
std::chrono::nanoseconds Offset();

}  // namespace veltrane::ca
