// The two stream framings a session can run: smux (versions 1 and 2) and
// yamux. Pure codecs over byte spans; the session drives them.
#pragma once

#include "core/common/errors/error.h"

#include <cstdint>
#include <span>
#include <vector>

namespace veltrane::transport::mux {

namespace smux {

inline constexpr uint8_t CmdSYN = 0;
inline constexpr uint8_t CmdFIN = 1;
inline constexpr uint8_t CmdPSH = 2;
inline constexpr uint8_t CmdNOP = 3;
inline constexpr uint8_t CmdUPD = 4;  // version 2 only

inline constexpr size_t HeaderSize = 8;
inline constexpr size_t UpdateSize = 8;
inline constexpr size_t MaxFrameSize = 32768;

struct Header {
  uint8_t version = 1;
  uint8_t cmd = CmdPSH;
  uint16_t length = 0;
  uint32_t sid = 0;
};

struct Update {
  uint32_t consumed = 0;
  uint32_t window = 0;
};

// A header, checked: version 1 or 2, a known command (UPD only in version
// 2), no payload on SYN, FIN and NOP, exactly 8 bytes on UPD, at most
// MaxFrameSize on PSH.
Result<Header> ParseHeader(std::span<const uint8_t, HeaderSize> b);
void AppendHeader(std::vector<uint8_t>& out, const Header& h);
// A whole frame: header and payload.
void AppendFrame(std::vector<uint8_t>& out, uint8_t version, uint8_t cmd, uint32_t sid,
                 std::span<const uint8_t> payload = {});
void AppendUpdate(std::vector<uint8_t>& out, uint32_t sid, Update u);
Result<Update> ParseUpdate(std::span<const uint8_t> payload);

struct Frame {
  Header header;
  std::span<const uint8_t> payload;
};
// The frame at the start of in: the bytes it takes, or 0 when in does not
// hold a whole frame yet.
Result<size_t> ParseFrame(std::span<const uint8_t> in, Frame& out);

}  // namespace smux

namespace yamux {

inline constexpr uint8_t TypeData = 0;
inline constexpr uint8_t TypeWindowUpdate = 1;
inline constexpr uint8_t TypePing = 2;
inline constexpr uint8_t TypeGoAway = 3;

inline constexpr uint16_t FlagSYN = 1;
inline constexpr uint16_t FlagACK = 2;
inline constexpr uint16_t FlagFIN = 4;
inline constexpr uint16_t FlagRST = 8;

inline constexpr uint32_t GoAwayNormal = 0;
inline constexpr uint32_t GoAwayProtocolError = 1;
inline constexpr uint32_t GoAwayInternalError = 2;

inline constexpr size_t HeaderSize = 12;
inline constexpr uint32_t InitialWindow = 256 * 1024;

struct Header {
  uint8_t type = TypeData;
  uint16_t flags = 0;
  uint32_t sid = 0;
  uint32_t length = 0;
};

// A header, checked: version 0, a known type and flags, stream id 0 on
// ping and go-away and not 0 on data and window updates.
Result<Header> ParseHeader(std::span<const uint8_t, HeaderSize> b);
void AppendHeader(std::vector<uint8_t>& out, const Header& h);
// A data frame (length = payload size) or, with no payload, any other
// frame whose length field is the given value.
void AppendData(std::vector<uint8_t>& out, uint16_t flags, uint32_t sid, std::span<const uint8_t> payload);
void AppendControl(std::vector<uint8_t>& out, uint8_t type, uint16_t flags, uint32_t sid, uint32_t value);

struct Frame {
  Header header;
  std::span<const uint8_t> payload;  // data frames only
};
// The frame at the start of in (a data frame with its payload, larger than
// maxData refused): the bytes it takes, or 0 when in does not hold it whole.
Result<size_t> ParseFrame(std::span<const uint8_t> in, Frame& out, uint32_t maxData = InitialWindow);

}  // namespace yamux

}  // namespace veltrane::transport::mux
