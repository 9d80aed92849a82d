// The pool the TUIC outbound holds: clients of one version, kept apart for
// TCP and for UDP, each request going to the least loaded one; a client
// without a free stream gets a fresh one beside it, and one idle for more
// than 30 minutes is closed.
#pragma once

#include "core/transport/tuic/common/client.h"
#include "core/transport/tuic/v4/client.h"
#include "core/transport/tuic/v5/client.h"

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace veltrane::transport::tuic {

inline constexpr size_t PacketOverheadV4 = v4::PacketOverhead;
inline constexpr size_t PacketOverheadV5 = v5::PacketOverhead;
inline constexpr size_t MaxFragmentSizeV5 = v5::MaxFragmentSize;
using common::ErrTooManyOpenStreams;

class PoolClient : public std::enable_shared_from_this<PoolClient> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kIdle{30};
  // Makes one client of the pool's version for TCP (udp false) or UDP.
  using NewClientFunc = std::function<common::ClientPtr(bool udp)>;

  // Version 4 when v4 is set, else version 5.
  static std::shared_ptr<PoolClient> New(std::optional<v4::ClientOption> v4, v5::ClientOption v5,
                                         common::DialFunc dial);
  // now: for tests; the steady clock by default.
  static std::shared_ptr<PoolClient> New(NewClientFunc newClient, std::function<Clock::time_point()> now = nullptr);

  // The results keep the pool alive while they live.
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, socks5::AddrView dest);
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx);

  // For tests: the clients of a kind, newest first.
  std::vector<common::ClientPtr> Clients(bool udp);

 private:
  PoolClient(NewClientFunc newClient, std::function<Clock::time_point()> now)
      : newClient_(std::move(newClient)), now_(std::move(now)) {}
  struct Entry {
    common::ClientPtr client;
    Clock::time_point lastVisited;
  };
  struct Kind {
    std::mutex mu;
    std::list<Entry> clients;
  };
  Kind& kind(bool udp) { return udp ? udp_ : tcp_; }
  common::ClientPtr getClient(bool udp);
  common::ClientPtr newClient(bool udp);

  NewClientFunc newClient_;
  std::function<Clock::time_point()> now_;
  Kind tcp_, udp_;
};
using PoolClientPtr = std::shared_ptr<PoolClient>;

}  // namespace veltrane::transport::tuic
