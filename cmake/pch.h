// Precompiled for every engine target: the part shared with the
// application (pch_common.h), the engine's further third-party headers and
// its own most-included ones. A header here is parsed and instantiated
// once per build instead of once per file; only stable headers belong
// here, since a change to one rebuilds everything.
#pragma once
#include "cmake/pch_common.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <charconv>
#include <future>
#include <unordered_map>

#include "core/common/buf/buf.h"
#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/deadline_wait.h"
#include "core/common/net/packet.h"
#include "core/common/net/tcp.h"
#include "core/common/netip/netip.h"
#include "core/common/pool/pool.h"
#include "core/common/runtime/asio.h"
#include "core/common/runtime/runtime.h"
#include "core/common/textfmt/textfmt.h"
#include "core/log/log.h"
