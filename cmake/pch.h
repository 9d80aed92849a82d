// Precompiled for every engine target: the heavy third-party and standard
// headers, the engine's own most-included headers, and the Asio
// specialisations nearly every file instantiates. A header here is parsed
// and instantiated once per build instead of once per file; only stable
// headers belong here, since a change to one rebuilds everything.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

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

namespace veltrane::pch_detail {

// Never called. Its body makes the precompiled header's build instantiate
// what almost every file uses (the type-erased executor made from an
// io_context's, timers, co_spawn with detached, the common awaits), so
// that the files find these specialisations done.
inline boost::asio::awaitable<void> Instantiate(boost::asio::io_context& io) {
  namespace a = boost::asio;
  a::any_io_executor ex = io.get_executor();
  a::any_io_executor copy = ex;
  a::steady_timer t(ex);
  a::steady_timer t2(io);
  co_await t.async_wait(a::use_awaitable);
  boost::system::error_code ec;
  co_await t.async_wait(a::redirect_error(a::use_awaitable, ec));
  auto [ec2] = co_await t.async_wait(a::as_tuple(a::use_awaitable));
  (void)ec2;
  co_await a::dispatch(ex, a::use_awaitable);
  co_await a::post(ex, a::use_awaitable);
  auto self = co_await a::this_coro::executor;
  a::co_spawn(self, Instantiate(io), a::detached);
  a::co_spawn(copy, Instantiate(io), a::detached);
}

}  // namespace veltrane::pch_detail
