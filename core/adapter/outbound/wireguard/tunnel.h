// A running WireGuard or AmneziaWG device: the device's state, the
// protocol's timers of each peer, the stack whose packets it seals and
// the bind that carries them. Its tasks (the stack's packets out, the
// bind's datagrams in, the timers) run on one executor; IpcSet may come
// from any thread.
#pragma once

#include "core/adapter/outbound/wireguard/bind.h"
#include "core/component/ipstack/ipstack.h"
#include "core/transport/wireguard/device.h"
#include "core/transport/wireguard/timers.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace veltrane::adapter::outbound::wireguard {

// The two operations the outbound needs of a running device.
class wireguardRunningDevice {
 public:
  virtual ~wireguardRunningDevice() = default;
  virtual void Close() = 0;
  virtual Error IpcSet(std::string_view text) = 0;
  // Whether a handshake with a peer completed at or after t (a device
  // that does not know says yes).
  virtual bool HandshakeSince(std::chrono::steady_clock::time_point) const { return true; }
};

// The device's messages: verbose ones and errors.
struct DeviceLogger {
  std::function<void(const std::string&)> Verbosef, Errorf;
};

class Tunnel final : public wireguardRunningDevice, public Bind::Receiver, public std::enable_shared_from_this<Tunnel> {
 public:
  // mtu: the stack's, the longest packet it sends.
  Tunnel(transport::wireguard::Generation gen, ipstack::ipStackPtr stack, std::shared_ptr<Bind> bind, DeviceLogger log,
         asio::any_io_executor ex, int mtu = 1408);
  ~Tunnel() override;

  Error IpcSet(std::string_view text) override;
  // Starts the tasks; peers with a persistent keep-alive get a handshake
  // at once.
  void Start();
  // Stops the tasks and closes the stack and the bind.
  void Close() override;

  asio::awaitable<void> OnDatagrams(std::span<const Datagram> ds) override;
  bool HandshakeSince(std::chrono::steady_clock::time_point t) const override {
    return lastHandshake_.load() >= t.time_since_epoch().count();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct PeerState {
    std::unique_ptr<transport::wireguard::PeerTimers> timers;
    std::vector<std::vector<uint8_t>> staged;  // IP packets waiting for a keypair
    std::optional<Clock::time_point> lastInitiation;
    bool awaitingResponse = false;
  };
  struct Out {
    std::vector<uint8_t> d;
    netip::AddrPort to;
    bool transport = false;  // a sealed packet: may leave in a batch with its neighbours
  };

  PeerState& state(transport::wireguard::Peer& p);
  // Under mu_: queues the datagrams of a handshake with p, unless one
  // went out less than a rekey-timeout ago (retry bypasses that).
  void initiate(transport::wireguard::Peer& p, PeerState& st, Clock::time_point now, bool retry,
                std::vector<Out>& out);
  void seal(transport::wireguard::Peer& p, PeerState& st, std::span<const uint8_t> payload, Clock::time_point now,
            std::vector<Out>& out);
  // Under mu_: one packet from the stack sealed for its peer, or held
  // while a handshake runs.
  void route(std::span<const uint8_t> pkt, Clock::time_point now, std::vector<Out>& out);
  // Under mu_: one datagram from the bind; an IP packet it carried is
  // appended to packets.
  void receive(std::span<uint8_t> d, netip::AddrPort from, std::vector<std::span<const uint8_t>>& packets,
               std::vector<Out>& out);
  asio::awaitable<void> send(std::vector<Out>& out);

  static asio::awaitable<void> StackLoop(std::shared_ptr<Tunnel> self);
  static asio::awaitable<void> BindLoop(std::shared_ptr<Tunnel> self);
  static asio::awaitable<void> TimerLoop(std::shared_ptr<Tunnel> self);

  ipstack::ipStackPtr stack_;
  std::shared_ptr<Bind> bind_;
  DeviceLogger log_;
  asio::any_io_executor ex_;
  const size_t mtu_;
  std::mutex mu_;
  transport::wireguard::Device dev_;
  std::map<transport::wireguard::Key, PeerState> states_;  // by public key
  std::atomic<bool> closed_{false};
  // When the newest handshake completed (steady clock ticks; the minimum
  // while none has).
  std::atomic<Clock::rep> lastHandshake_{std::numeric_limits<Clock::rep>::min()};
};

}  // namespace veltrane::adapter::outbound::wireguard
