// Consecutive TCP packets of one flow, read from a device opened with
// checksum offloads but not segments, go back into it as one offloaded
// segment: the kernel's TCP then takes them in one pass, as its receive
// offload would have, where each packet was one write and one pass.
#pragma once

#include "core/common/buf/buf.h"
#include "core/component/tun/packet.h"

#include <array>
#include <cstdint>
#include <vector>

namespace veltrane::tun {

class Coalescer {
 public:
  // Takes the TCP packet b holds (exactly, after the address rewrite; info
  // its offsets, h the header it was read with), to be written to fd, when
  // it may join a segment: then b is left empty. Otherwise the packet's
  // flow has nothing held any more, so the caller writes it itself next.
  bool Add(int fd, buf::Buffer& b, const PacketInfo& info, const VnetHdr& h);
  // Writes everything held; the caller does so before it waits for more.
  void Flush();
  // A buffer of a written segment, for the next read; false when none is left.
  bool Spare(buf::Buffer& b);
  // Lets the spare buffers go while the device is quiet.
  void Trim() { spare_.clear(); }

 private:
  struct Train {
    int fd = -1;
    std::array<uint8_t, 36> key{};  // both addresses and ports
    size_t keyLen = 0;
    VnetHdr h;
    size_t l4 = 0, hdr = 0;  // the transport header's offset and the headers' length
    size_t mss = 0;          // the first packet's payload: every one but the last has it
    size_t bytes = 0;        // the headers and every payload
    uint32_t next = 0;       // the sequence number that may follow
    bool open = true;        // nothing may follow a shorter or pushed packet
    bool psh = false;
    std::vector<buf::Buffer> parts;
  };
  void Write(Train& t);
  void Release(Train& t);

  // Few flows are busy in one burst; a fifth writes out the oldest.
  static constexpr size_t kTrains = 4;
  static constexpr size_t kMaxParts = 64;
  std::vector<Train> trains_;
  std::vector<buf::Buffer> spare_;
};

}  // namespace veltrane::tun
