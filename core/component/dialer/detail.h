// Pieces of the dialer that its tests reach directly.
#pragma once

#include "core/component/dialer/dialer.h"
#include "core/component/iface/iface.h"

#include <chrono>
#include <optional>
#include <span>

namespace veltrane::dialer::detail {

// The tick of a dual-stack race: a held connection of the other family is
// used at the next tick.
inline constexpr std::chrono::milliseconds kFallbackTimeout{300};
// How long a fast-open connection may take to connect, from its dial.
inline constexpr std::chrono::seconds kFastOpenTimeout{5};

// Fires every period from its creation until stopped.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Returns at the next tick; false once stopped.
  virtual asio::awaitable<bool> Next() = 0;
  // May be called from any thread.
  virtual void Stop() = 0;
};
using TickerFactory =
    std::function<std::shared_ptr<Ticker>(const asio::any_io_executor& ex, std::chrono::milliseconds period)>;
// Replaces the clock of races (for tests); an empty factory restores the steady clock.
void SetTickerFactory(TickerFactory f);

// The socket hook that binds to ifc (SO_BINDTODEVICE), reporting its error
// as the network asks ("bind4: ...", "bind6: ..."). destination is the
// remote address a listening socket is meant for (unset for dials).
ControlFunc BindIfaceControl(iface::InterfacePtr ifc, netip::IPAddr destination);

// "ip:port" with a literal IP, for socket hooks and the system dialer.
std::optional<netip::AddrPort> ParseAddrPort(std::string_view address);

// Connects a socket for network ("tcp..." or "udp...") to `to` with the
// dialer's settings. With early data, TCP fast open is asked for and the
// data rides on the connection request where the system allows.
asio::awaitable<Result<net::ConnPtr>> ConnectSocket(Context::Ptr ctx, const SystemDialer& d, std::string network,
                                                    netip::AddrPort to, std::span<const uint8_t> early);

// A fast-open connection that connects on its first write, within
// kFastOpenTimeout of this call.
net::ConnPtr dialTFO(asio::any_io_executor ex, SystemDialer d, std::string network, std::string address);

}  // namespace veltrane::dialer::detail
