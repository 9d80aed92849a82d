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
#include <boost/asio/thread_pool.hpp>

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
// The engine's own headers that a third or more of its files include.
#include "core/common/atomic/atomic.h"
#include "core/common/crypto/aead.h"
#include "core/common/crypto/cipher.h"
#include "core/common/crypto/hash.h"
#include "core/common/httputils/httputils.h"
#include "core/common/net/bufconn.h"
#include "core/common/net/bufio.h"
#include "core/common/net/sync.h"
#include "core/common/registry/registry.h"
#include "core/common/runtime/sync.h"
#include "core/common/structure/structure.h"
#include "core/common/utils/ranges.h"
#include "core/common/utils/uuid.h"
#include "core/common/yaml/value.h"
#include "core/component/auth/auth.h"
#include "core/component/dialer/dialer.h"
#include "core/component/keepalive/keepalive.h"
#include "core/component/tls/config.h"
#include "core/component/tls/session.h"
#include "core/component/tls/tlsconn.h"
#include "core/component/tls/x509.h"
#include "core/constant/adapters.h"
#include "core/constant/enums.h"
#include "core/constant/listener.h"
#include "core/constant/metadata.h"
#include "core/constant/packet.h"
#include "core/constant/rule.h"
#include "core/constant/tunnel.h"
#include "core/transport/socks5/socks5.h"
