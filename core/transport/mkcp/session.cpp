#include "core/transport/mkcp/session.h"

#include <algorithm>

namespace veltrane::transport::mkcp {

namespace {

// a comes before b, modulo 2^32.
bool Before(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
// The clock has reached t.
bool Reached(uint32_t now, uint32_t t) { return now - t < 0x7FFFFFFF; }

}  // namespace

Session::Session(const Config& cfg, uint16_t conv, size_t overhead)
    : cfg_(cfg),
      conv_(conv),
      inFlight_(cfg.SendingInFlightSize()),
      recvWindow_(cfg.ReceivingWindow()),
      writeLimit_(cfg.WriteLimit()),
      minRtt_(cfg.Tti()),
      controlWindow_(cfg.SendingInFlightSize()) {
  const int64_t m = int64_t(cfg.Mtu()) - int64_t(overhead) - 18;
  mss_ = size_t(std::max<int64_t>(m, 576));
  readBound_ = size_t(recvWindow_) * mss_;
}

void Session::setState(State s, uint32_t now) {
  if (s == state_) return;
  state_ = s;
  stateBegin_ = now;
  switch (s) {
    case State::kClosing:
      wakes_ |= kWakeRead | kWakeWrite;
      break;
    case State::kPeerClosed:
      sendWindow_.clear();
      wakes_ |= kWakeWrite;
      break;
    case State::kTerminating:
    case State::kPeerTerminating:
    case State::kTerminated:
      sendWindow_.clear();
      wakes_ |= kWakeRead | kWakeWrite;
      break;
    case State::kOpen:
      break;
  }
}

Session::QueueResult Session::Queue(std::span<const uint8_t> chunk) {
  if (state_ != State::kOpen) return QueueResult::kClosed;
  if (sendWindow_.size() > writeLimit_) return QueueResult::kFull;
  DataSegment d;
  d.conv = conv_;
  d.number = sendNext_++;
  d.payload.assign(chunk.begin(), chunk.end());
  sendWindow_.push_back(std::move(d));
  wakes_ |= kWakeWrite;
  return QueueResult::kQueued;
}

size_t Session::ReadInto(std::span<uint8_t> b) {
  size_t n = 0;
  while (n < b.size() && !readBuf_.empty()) {
    auto& front = readBuf_.front();
    const size_t k = std::min(b.size() - n, front.size() - readOffset_);
    std::copy_n(front.data() + readOffset_, k, b.data() + n);
    n += k;
    readOffset_ += k;
    if (readOffset_ == front.size()) {
      readBuf_.pop_front();
      readOffset_ = 0;
    }
  }
  buffered_ -= n;
  if (n) deliver();
  return n;
}

bool Session::ReadEnded() const {
  return buffered_ == 0 &&
         (state_ == State::kClosing || state_ == State::kTerminating || state_ == State::kTerminated);
}

void Session::deliver() {
  bool moved = false;
  while (buffered_ < readBound_) {
    auto it = recvCache_.find(recvNext_);
    if (it == recvCache_.end()) break;
    buffered_ += it->second.size();
    if (!it->second.empty()) readBuf_.push_back(std::move(it->second));
    recvCache_.erase(it);
    recvNext_++;
    moved = true;
  }
  if (moved) wakes_ |= kWakeRead;
}

Session::CloseResult Session::Close(uint32_t now) {
  CloseResult r;
  switch (state_) {
    case State::kOpen:
      setState(State::kClosing, now);
      break;
    case State::kPeerClosed:
      setState(State::kTerminating, now);
      break;
    case State::kPeerTerminating:
      setState(State::kTerminated, now);
      r.terminate = true;
      break;
    default:
      r.alreadyClosed = true;
  }
  return r;
}

void Session::handleOption(uint8_t option, uint32_t now) {
  if (!(option & kOptionClose)) return;
  if (state_ == State::kOpen) setState(State::kPeerClosed, now);
  else if (state_ == State::kClosing) setState(State::kTerminating, now);
}

void Session::removeAcksBelow(uint32_t sendingNext) {
  const size_t before = ackList_.size();
  std::erase_if(ackList_, [&](const AckItem& a) { return Before(a.number, sendingNext); });
  if (ackList_.size() != before) ackDirty_ = true;
}

void Session::updateFirstUnacked() {
  const uint32_t f = sendWindow_.empty() ? sendNext_ : sendWindow_.front().number;
  if (f != firstUnacked_) firstUnackedWasUpdated_ = true;
  firstUnacked_ = f;
}

void Session::processReceivingNext(uint32_t next) {
  size_t n = 0;
  while (n < sendWindow_.size() && Before(sendWindow_[n].number, next)) n++;
  sendWindow_.erase(sendWindow_.begin(), sendWindow_.begin() + ptrdiff_t(n));
  updateFirstUnacked();
  if (n) wakes_ |= kWakeWrite;
}

bool Session::processAck(uint32_t number) {
  if (number - firstUnacked_ > 0x7FFFFFFF || number - sendNext_ < 0x7FFFFFFF) return false;
  auto it = std::lower_bound(sendWindow_.begin(), sendWindow_.end(), number,
                             [](const DataSegment& d, uint32_t n) { return Before(d.number, n); });
  if (it == sendWindow_.end() || it->number != number) return false;
  if (totalInFlight_) totalInFlight_--;
  sendWindow_.erase(it);
  updateFirstUnacked();
  wakes_ |= kWakeWrite;
  return true;
}

void Session::updateRTT(uint32_t r, uint32_t now) {
  if (r > 0x7FFFFFFF) return;
  if (srtt_ == 0) {
    srtt_ = r;
    rttVariation_ = r / 2;
  } else {
    const uint32_t delta = r > srtt_ ? r - srtt_ : srtt_ - r;
    rttVariation_ = uint32_t((3 * uint64_t(rttVariation_) + delta) / 4);
    srtt_ = uint32_t((7 * uint64_t(srtt_) + r) / 8);
    if (srtt_ < minRtt_) srtt_ = minRtt_;
  }
  uint64_t base = minRtt_ < 4 * uint64_t(rttVariation_) ? srtt_ + 4 * uint64_t(rttVariation_)
                                                         : uint64_t(srtt_) + rttVariation_;
  base = std::min<uint64_t>(base, 10000);
  rto_ = uint32_t(base * 5 / 4);
  rtoUpdated_ = now;
}

void Session::onPacketLoss(uint32_t rate) {
  if (rto_ == 0) return;
  if (rate >= 15) controlWindow_ = uint32_t(uint64_t(controlWindow_) * 3 / 4);
  else if (rate <= 5) controlWindow_ += controlWindow_ / 4;
  controlWindow_ = std::max<uint32_t>(controlWindow_, 16);
  controlWindow_ = uint32_t(std::min<uint64_t>(controlWindow_, 2 * uint64_t(inFlight_)));
}

Session::InputResult Session::Input(std::span<const Segment> segments, uint32_t now) {
  InputResult r;
  if (segments.empty() || state_ == State::kTerminated) return r;
  lastIncoming_ = now;
  for (const auto& seg : segments) {
    if (ConversationOf(seg) != conv_) break;
    if (auto* d = std::get_if<DataSegment>(&seg)) {
      handleOption(d->option, now);
      removeAcksBelow(d->sendingNext);
      if (d->number - recvNext_ < recvWindow_) {
        ackList_.push_back({d->number, d->timestamp, now});
        ackDirty_ = true;
        recvCache_.try_emplace(d->number, d->payload);
      }
      deliver();
      r.flush = true;
    } else if (auto* a = std::get_if<AckSegment>(&seg)) {
      handleOption(a->option, now);
      if (a->receivingWindow > remoteRecvWin_) remoteRecvWin_ = a->receivingWindow;
      processReceivingNext(a->receivingNext);
      if (a->numbers.empty()) continue;
      uint32_t largest = 0;
      bool largestRemoved = false;
      for (uint32_t n : a->numbers) {
        const bool removed = processAck(n);
        if (n > largest) {
          largest = n;
          largestRemoved = removed;
        }
      }
      if (largestRemoved) {
        const uint32_t d3 = rto_ / 3;
        if (d3 > 0) {
          for (auto& s : sendWindow_) {
            if (!Before(s.number, largest)) break;
            if (s.transmit > 0 && s.timeout > d3) s.timeout -= d3;
          }
        }
        if (now - a->timestamp < 10000) updateRTT(now - a->timestamp, now);
      }
      r.flush = true;
    } else {
      const auto& c = std::get<CmdOnlySegment>(seg);
      handleOption(c.option, now);
      if (c.cmd == kCmdTerminate) {
        switch (state_) {
          case State::kOpen:
          case State::kPeerClosed:
            setState(State::kPeerTerminating, now);
            break;
          case State::kClosing:
            setState(State::kTerminating, now);
            break;
          case State::kTerminating:
            setState(State::kTerminated, now);
            r.terminate = true;
            break;
          default:
            break;
        }
      }
      processReceivingNext(c.receivingNext);
      removeAcksBelow(c.sendingNext);
      if (c.peerRTO != 0 && now - rtoUpdated_ >= 3000) {
        rto_ = c.peerRTO;
        rtoUpdated_ = now;
      }
      if ((c.option & kOptionClose) || c.cmd == kCmdTerminate) wakes_ |= kWakeRead | kWakeWrite;
    }
  }
  return r;
}

CmdOnlySegment Session::command(uint8_t cmd) const {
  CmdOnlySegment c;
  c.conv = conv_;
  c.cmd = cmd;
  c.option = option();
  c.sendingNext = firstUnacked_;
  c.receivingNext = recvNext_;
  c.peerRTO = rto_;
  return c;
}

AckSegment Session::newAck() const {
  AckSegment a;
  a.conv = conv_;
  a.receivingNext = recvNext_;
  a.receivingWindow = recvNext_ + recvWindow_;
  a.option = option();
  return a;
}

void Session::flushAcks(uint32_t now, Emitter& emit) {
  if (ackList_.empty()) return;
  Segment seg = newAck();
  auto* a = &std::get<AckSegment>(seg);
  std::vector<uint32_t> candidates;
  const uint32_t again = std::max<uint32_t>(rto_ / 2, 20);
  for (auto& item : ackList_) {
    if (Reached(now, item.nextFlush)) {
      a->numbers.push_back(item.number);
      if (item.timestamp - a->timestamp < 0x7FFFFFFF) a->timestamp = item.timestamp;
      item.nextFlush = now + again;
      if (a->numbers.size() == 128) {
        emit.Control(seg);
        seg = newAck();
        a = &std::get<AckSegment>(seg);
        ackDirty_ = false;
      }
    } else if (candidates.size() < 128) {
      candidates.push_back(item.number);
    }
  }
  if (ackDirty_ || !a->numbers.empty()) {
    for (size_t i = 0; i < candidates.size() && a->numbers.size() < 128; i++) a->numbers.push_back(candidates[i]);
    emit.Control(seg);
    ackDirty_ = false;
  }
}

void Session::flushSend(uint32_t now, Emitter& emit) {
  if (sendWindow_.empty()) {
    if (firstUnackedWasUpdated_) {
      firstUnackedWasUpdated_ = false;
      emit.Control(command(kCmdPing));
      lastPing_ = now;
    }
    return;
  }
  uint32_t window = std::min(remoteRecvWin_ - firstUnacked_, inFlight_);
  if (cfg_.Congestion) window = std::min(window, controlWindow_);
  const uint64_t limit = 20 * uint64_t(window);
  uint64_t added = 0;
  uint32_t lost = 0;
  const uint32_t wait = std::max(rto_, cfg_.Tti());
  for (auto& d : sendWindow_) {
    if (d.transmit > 0 && !Reached(now, d.timeout)) continue;
    if (d.transmit > 0) lost++;
    else totalInFlight_++;
    d.conv = conv_;
    d.timestamp = now;
    d.sendingNext = firstUnacked_;
    d.option = option();
    d.transmit++;
    d.timeout = now + wait;
    emit.Data(d);
    if (++added >= limit) break;
  }
  if (cfg_.Congestion && added > 0 && totalInFlight_ != 0) onPacketLoss(uint32_t(uint64_t(lost) * 100 / totalInFlight_));
  firstUnackedWasUpdated_ = false;
}

uint32_t Session::IdleFor(uint32_t now) const {
  if (state_ != State::kOpen && state_ != State::kPeerClosed) return 0;
  if (!sendWindow_.empty() || !ackList_.empty() || firstUnackedWasUpdated_) return 0;
  auto left = [now](uint32_t since, uint32_t span) -> uint32_t {
    const uint32_t gone = now - since;
    return gone >= span ? 1 : span - gone;
  };
  uint32_t d = left(lastPing_, 3000);
  if (state_ == State::kOpen) d = std::min(d, left(lastIncoming_, 30000));
  return d;
}

bool Session::Flush(uint32_t now, Emitter& emit) {
  if (state_ == State::kTerminated) return false;
  if (state_ == State::kOpen && now - lastIncoming_ >= 30000) setState(State::kClosing, now);
  if (state_ == State::kClosing && sendWindow_.empty()) setState(State::kTerminating, now);
  if (state_ == State::kTerminating) {
    emit.Control(command(kCmdTerminate));
    lastPing_ = now;
    if (now - stateBegin_ > 8000) {
      setState(State::kTerminated, now);
      return true;
    }
    return false;
  }
  if (state_ == State::kPeerTerminating && now - stateBegin_ > 4000) setState(State::kTerminating, now);
  if (state_ == State::kClosing && now - stateBegin_ > 15000) setState(State::kTerminating, now);
  flushAcks(now, emit);
  flushSend(now, emit);
  if (now - lastPing_ >= 3000) {
    emit.Control(command(kCmdPing));
    lastPing_ = now;
  }
  return false;
}

}  // namespace veltrane::transport::mkcp
