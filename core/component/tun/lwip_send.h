// How much a TCP connection hands one of the user-space lwIP stacks
// (the TUN's, core/component/ipstack's) at a time.
#pragma once

extern "C" {
#include "lwip/tcp.h"
}

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace veltrane::tun {

// Bytes a connection lets wait in lwIP before they are sent. tcp_write
// walks the whole unsent queue on every call, and with megabytes waiting
// behind the congestion window that walk took a fifth of the engine's time
// at one stream; what waits beyond stays with the connection, which holds
// its writer back. Each acknowledgement tops the queue up again.
inline constexpr uint32_t kLwipUnsentMax = 128 * 1024;

// What pcb takes now: its send buffer's room, short of the unsent bound.
inline size_t LwipSendRoom(const tcp_pcb* pcb) {
  // snd_nxt only moves forward (also on a retransmission), so this is what
  // was written and never sent.
  const uint32_t unsent = pcb->snd_lbb - pcb->snd_nxt;
  if (unsent >= kLwipUnsentMax) return 0;
  return std::min<size_t>(tcp_sndbuf(pcb), kLwipUnsentMax - unsent);
}

}  // namespace veltrane::tun
