// Connection wrappers that report an event on a connection handed on to
// others: the outcome of its first write, or its close.
#pragma once

#include "core/constant/adapters.h"

#include <functional>
#include <memory>

namespace veltrane::callback {

// Reports the error of the first completed write (none on success) to
// callback, once; later writes only forward. Reads may bypass it always,
// writes only after the first one.
constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn, std::function<void(const std::error_code&)> callback);

// Runs fn once, on the first Close, before closing the wrapped connection;
// every Close still reaches the wrapped connection.
constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr conn, std::function<void()> fn);
constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr conn, std::function<void()> fn);

}  // namespace veltrane::callback
