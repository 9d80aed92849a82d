// The session layer above the framings: the session preface, padding of the
// first writes, the per-stream request and status, datagrams on a stream.
// The byte layout is written down in docs/architecture.md.
#pragma once

#include "core/common/errors/error.h"
#include "core/transport/socks5/socks5.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::mux {

enum class Protocol : uint8_t { Smux = 0, Yamux = 1, H2Mux = 2 };

// "smux", "yamux", "h2mux"; empty is h2mux; anything else fails with
// "unknown protocol: <name>".
Result<Protocol> ParseProtocol(std::string_view name);
std::string_view ProtocolName(Protocol p);

// Where padding lengths and bytes come from; the default draws both from
// the random source. Tests give fixed ones.
struct PadSource {
  std::function<size_t(size_t lo, size_t hi)> length;  // in [lo, hi]
  std::function<void(std::span<uint8_t>)> fill;
  static const PadSource& Random();
};

inline constexpr size_t PrefacePadMin = 256;
inline constexpr size_t PrefacePadMax = 767;
inline constexpr size_t RecordPadMax = 255;
inline constexpr int PaddedWrites = 16;

struct Preface {
  uint8_t version = 0;
  Protocol protocol = Protocol::H2Mux;
  bool padding = false;
};

void AppendPreface(std::vector<uint8_t>& out, Protocol p, bool padding, const PadSource& pad = PadSource::Random());
// The preface at the start of in: the bytes it takes (its padding
// included), or 0 when in does not hold it whole yet.
Result<size_t> ParsePreface(std::span<const uint8_t> in, Preface& out);

// Padding of one direction: the first PaddedWrites writes become records.
class PaddingWriter {
 public:
  explicit PaddingWriter(const PadSource& pad = PadSource::Random()) : pad_(&pad) {}
  bool Active() const { return left_ > 0; }
  // Appends what one write of data puts on the wire.
  void Append(std::vector<uint8_t>& out, std::span<const uint8_t> data);

 private:
  const PadSource* pad_;
  int left_ = PaddedWrites;
};

class PaddingReader {
 public:
  explicit PaddingReader(bool on = true) : left_(on ? PaddedWrites : 0) {}
  bool Active() const { return left_ > 0; }
  // Takes the next record (or, once the records are over, all of in): the
  // bytes taken, or 0 when in does not hold a whole record; data is the
  // record's data inside in.
  Result<size_t> Take(std::span<const uint8_t> in, std::span<const uint8_t>& data);
  // The bytes the next Take needs at least, to size reads (0 once over).
  size_t Wanted(std::span<const uint8_t> in) const;

 private:
  int left_ = PaddedWrites;
};

inline constexpr uint16_t FlagUDP = 0x0001;
inline constexpr uint16_t FlagPacketAddr = 0x0002;

struct StreamRequest {
  uint16_t flags = 0;
  socks5::Addr destination;
};

void AppendStreamRequest(std::vector<uint8_t>& out, uint16_t flags, socks5::AddrView destination);
// The request at the start of in: the bytes it takes, or 0 when in does not
// hold it whole yet; a destination that is no SOCKS address fails.
Result<size_t> ParseStreamRequest(std::span<const uint8_t> in, StreamRequest& out);

inline constexpr size_t MaxStatusText = 1024;

struct StreamStatus {
  bool ok = true;
  std::string error;
};

void AppendStatusOK(std::vector<uint8_t>& out);
// The text is cut to MaxStatusText bytes.
void AppendStatusError(std::vector<uint8_t>& out, std::string_view text);
Result<size_t> ParseStatus(std::span<const uint8_t> in, StreamStatus& out);

struct Datagram {
  socks5::AddrView address;  // packet-address streams only
  std::span<const uint8_t> payload;
};

// An empty address writes the plain form.
Error AppendDatagram(std::vector<uint8_t>& out, socks5::AddrView address, std::span<const uint8_t> payload);
Result<size_t> ParseDatagram(std::span<const uint8_t> in, bool withAddress, Datagram& out);

}  // namespace veltrane::transport::mux
