// The protocol's timers of one peer, as a state machine on a clock the
// caller reads: the caller reports what it sent and received, and Poll
// says what is due. The durations are the device's Timers (AmneziaWG's
// overrides included).
#pragma once

#include "core/transport/wireguard/ipc.h"

#include <chrono>
#include <optional>
#include <vector>

namespace veltrane::transport::wireguard {

inline constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;

class PeerTimers {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  enum class Action {
    kSendInitiation,  // a retry, or a new handshake after data went unanswered
    kSendKeepalive,   // a keep-alive answers data received, or a persistent one is due
    kGiveUp,          // maxHandshakeAttempts initiations went unanswered: drop what waits for the handshake
    kZeroKeys,        // no handshake for three reject-after-times: forget every key
  };

  PeerTimers(const Timers& t, std::chrono::seconds persistentKeepalive) : t_(t), persistent_(persistentKeepalive) {}
  void SetPersistentKeepalive(std::chrono::seconds s) { persistent_ = s; }

  // An initiation went out; jitter is added to its retry time (the
  // protocol draws up to a third of a second). retry is false for the
  // first initiation of a series.
  void HandshakeInitiated(TimePoint now, std::chrono::milliseconds jitter, bool retry);
  // A keypair is ready (our response taken, or the initiator confirmed ours).
  void HandshakeComplete(TimePoint now, bool weInitiated);
  // Sent and received authenticated messages; data is false for a keep-alive.
  void Sent(TimePoint now, bool data);
  void Received(TimePoint now, bool data);

  // The current keypair's use: sending needs a new handshake (initiator,
  // rekey-after-time); receiving does (initiator, near reject-after-time);
  // it may not be used at all (reject-after-time).
  // sent is the keypair's count of messages (Keypair::NextCounter): any
  // keypair rekeys after 2^60 of them, whoever initiated it.
  bool RekeyOnSend(TimePoint now, uint64_t sent = 0) const;
  bool RekeyOnReceive(TimePoint now) const;
  bool KeypairExpired(TimePoint now) const;

  // What is due at now, in order; each is reported once.
  std::vector<Action> Poll(TimePoint now);
  // The earliest time Poll has something to say; nothing when idle.
  std::optional<TimePoint> NextDeadline() const;
  int Attempts() const { return attempts_; }

 private:
  Timers t_;
  std::chrono::seconds persistent_;
  int attempts_ = 0;
  std::optional<TimePoint> retransmitAt_, keepaliveAt_, newHandshakeAt_, persistentAt_, zeroKeysAt_;
  std::optional<TimePoint> keypairCreated_;
  bool keypairOurs_ = false;
  void ArmPersistent(TimePoint now);
};

}  // namespace veltrane::transport::wireguard
