// The session implementation's building blocks; not for use outside the unit.
#pragma once

#include "core/common/net/session_parts.h"

namespace veltrane::http2::detail {
using namespace net::session_parts;
}  // namespace veltrane::http2::detail
