// The coroutine waiting primitives of the runtime, under the names the
// connection code has always used.
#pragma once

#include "core/common/runtime/sync.h"

namespace veltrane::net {

using runtime::AsyncLockGuard;
using runtime::AsyncMutex;
using runtime::Waker;

}  // namespace veltrane::net
