// Pieces the session implementations share; not for use outside the unit.
#pragma once

#include "core/common/net/session_parts.h"

namespace veltrane::transport::mux::detail {
using namespace net::session_parts;
}  // namespace veltrane::transport::mux::detail
