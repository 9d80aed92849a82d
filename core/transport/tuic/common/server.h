// What the servers of both versions share: the authentication gate of one
// connection and the record of one received UDP datagram.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/address.h"
#include "core/common/runtime/asio.h"
#include "core/transport/socks5/socks5.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

namespace veltrane::transport::tuic::common {

// One received UDP datagram. WriteBack sends a reply the way the request
// came, from the given source.
struct ServerUDPPacket {
  socks5::Addr Destination;
  std::vector<uint8_t> Data;
  std::string User;  // version 5: the user's UUID text; version 4: empty
  std::function<asio::awaitable<Error>(std::vector<uint8_t> payload, net::Address from)> WriteBack;
};

// Decided once: accepted, or refused (a wrong credential, the time-out, the
// end of the connection). Every request waits here first. Lives on the
// connection's executor, so it needs no lock.
class AuthGate {
 public:
  explicit AuthGate(asio::any_io_executor ex) : gate_(std::move(ex)) {
    gate_.expires_at(std::chrono::steady_clock::time_point::max());
  }
  // False when an earlier call decided already.
  bool Decide(bool ok) {
    if (state_ != State::undecided) return false;
    state_ = ok ? State::accepted : State::refused;
    gate_.cancel();
    return true;
  }
  bool Accepted() const { return state_ == State::accepted; }
  // Waits for the decision; true when the client was accepted.
  asio::awaitable<bool> Authorized() {
    while (state_ == State::undecided) {
      boost::system::error_code ec;
      co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return state_ == State::accepted;
  }

 private:
  enum class State { undecided, accepted, refused };
  asio::steady_timer gate_;
  State state_ = State::undecided;
};

}  // namespace veltrane::transport::tuic::common
