#include "core/transport/wireguard/timers.h"

namespace veltrane::transport::wireguard {

void PeerTimers::HandshakeInitiated(TimePoint now, std::chrono::milliseconds jitter, bool retry) {
  attempts_ = retry ? attempts_ + 1 : 1;
  retransmitAt_ = now + t_.rekeyTimeout + jitter;
}

void PeerTimers::HandshakeComplete(TimePoint now, bool weInitiated) {
  retransmitAt_.reset();
  attempts_ = 0;
  keypairCreated_ = now;
  keypairOurs_ = weInitiated;
  zeroKeysAt_ = now + 3 * t_.rejectAfterTime;
}

void PeerTimers::ArmPersistent(TimePoint now) {
  if (persistent_.count() > 0) persistentAt_ = now + persistent_;
}

void PeerTimers::Sent(TimePoint now, bool data) {
  // Anything sent answers the data we received.
  keepaliveAt_.reset();
  if (data && !newHandshakeAt_) newHandshakeAt_ = now + t_.keepaliveTimeout + t_.rekeyTimeout;
  ArmPersistent(now);
}

void PeerTimers::Received(TimePoint now, bool data) {
  // Anything received shows the peer is alive.
  newHandshakeAt_.reset();
  if (data && !keepaliveAt_) keepaliveAt_ = now + t_.keepaliveTimeout;
  ArmPersistent(now);
}

bool PeerTimers::RekeyOnSend(TimePoint now, uint64_t sent) const {
  if (keypairCreated_ && sent >= kRekeyAfterMessages) return true;
  return keypairCreated_ && keypairOurs_ && now - *keypairCreated_ >= t_.rekeyAfterTime;
}

bool PeerTimers::RekeyOnReceive(TimePoint now) const {
  return keypairCreated_ && keypairOurs_ &&
         now - *keypairCreated_ >= t_.rejectAfterTime - t_.keepaliveTimeout - t_.rekeyTimeout;
}

bool PeerTimers::KeypairExpired(TimePoint now) const {
  return !keypairCreated_ || now - *keypairCreated_ >= t_.rejectAfterTime;
}

std::vector<PeerTimers::Action> PeerTimers::Poll(TimePoint now) {
  std::vector<Action> out;
  auto due = [&](std::optional<TimePoint>& at) {
    if (!at || now < *at) return false;
    at.reset();
    return true;
  };
  if (due(retransmitAt_)) {
    if (attempts_ >= t_.maxHandshakeAttempts) {
      attempts_ = 0;
      newHandshakeAt_.reset();
      out.push_back(Action::kGiveUp);
    } else {
      out.push_back(Action::kSendInitiation);
    }
  }
  if (due(newHandshakeAt_) && !retransmitAt_) out.push_back(Action::kSendInitiation);
  if (due(keepaliveAt_)) out.push_back(Action::kSendKeepalive);
  if (due(persistentAt_) && (out.empty() || out.back() != Action::kSendKeepalive))
    out.push_back(Action::kSendKeepalive);
  if (due(zeroKeysAt_)) {
    keypairCreated_.reset();
    out.push_back(Action::kZeroKeys);
  }
  return out;
}

std::optional<PeerTimers::TimePoint> PeerTimers::NextDeadline() const {
  std::optional<TimePoint> best;
  for (const auto& t : {retransmitAt_, keepaliveAt_, newHandshakeAt_, persistentAt_, zeroKeysAt_})
    if (t && (!best || *t < *best)) best = t;
  return best;
}

}  // namespace veltrane::transport::wireguard
