// The user-space stacks ("gvisor", "mips", and the UDP and ICMP half of
// "mixed"): lwIP terminates TCP, UDP and pings. lwIP's state is process
// global, so one thread of its own owns it for every such TUN: the workers
// read the device's queues (one each) and hand the packets over, lwIP's
// thread writes what lwIP sends, and the two trade through single-producer
// queues per worker and direction, woken once per batch.
#pragma once

#include "core/common/errors/error.h"
#include "core/component/tun/system.h"

#include <functional>
#include <memory>
#include <span>

namespace veltrane::tun {

class LwipStack {
 public:
  // tcp false: the device is not read here; Input brings the UDP and ICMP
  // packets the system stack's readers hand over.
  static Result<std::unique_ptr<LwipStack>> Start(const StackOptions& o, bool tcp = true);
  ~LwipStack();
  // A packet read on worker q (the caller's own thread).
  void Input(size_t q, std::span<const uint8_t> pkt);
  // Ends every flow and stops reading; returns once lwIP no longer uses the device.
  void Close();
  struct State;

 private:
  std::shared_ptr<State> st_;
};

// Runs fn on the thread that owns lwIP, made on first use: the other
// user-space stacks of the process (core/component/ipstack) share it, as
// lwIP's state is process global.
void PostToLwip(std::function<void()> fn);

// Feeds packets (each behind a two-byte length) into a user-space stack of
// its own on the calling thread, every answer dropped; for the fuzz target.
// Packets of even length get right sums and an acknowledgement number
// counted from lwIP's last handshake, so the fuzzer gets into TCP.
void LwipFuzzInput(std::span<const uint8_t> data);

}  // namespace veltrane::tun
