// The fast, non-cryptographic random pick of the name-resolution layer:
// which of several equal addresses a caller gets.
#pragma once

#include <cstddef>

namespace veltrane::resolver::hosts {

// A uniform index below n (n > 0); per-thread state, no lock.
size_t FastRandN(size_t n);

}  // namespace veltrane::resolver::hosts
