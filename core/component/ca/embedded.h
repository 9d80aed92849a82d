// The root bundle compiled into the program, generated at build time from
// the ca-certificates package's list.
#pragma once

#include <cstddef>
#include <string_view>

namespace veltrane::ca {

// PEM certificates only, no comment lines.
std::string_view EmbeddedBundle();
// The number of certificate blocks in it.
size_t EmbeddedBundleCount();

}  // namespace veltrane::ca
