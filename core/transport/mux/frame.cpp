#include "core/transport/mux/frame.h"

namespace veltrane::transport::mux {

namespace {

uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t BE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}
void PutLE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutLE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutBE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void PutBE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

namespace smux {

Result<Header> ParseHeader(std::span<const uint8_t, HeaderSize> b) {
  Header h{b[0], b[1], LE16(&b[2]), LE32(&b[4])};
  if (h.version != 1 && h.version != 2) return Error::Format("smux: invalid version {}", h.version);
  switch (h.cmd) {
    case CmdSYN:
    case CmdFIN:
    case CmdNOP:
      if (h.length != 0) return Error::Format("smux: command {} with a payload of {} bytes", h.cmd, h.length);
      break;
    case CmdPSH:
      if (h.length > MaxFrameSize) return Error::Format("smux: frame of {} bytes is too large", h.length);
      break;
    case CmdUPD:
      if (h.version < 2) return Error::New("smux: window update in a version 1 session");
      if (h.length != UpdateSize) return Error::Format("smux: window update of {} bytes", h.length);
      break;
    default:
      return Error::Format("smux: invalid command {}", h.cmd);
  }
  return h;
}

void AppendHeader(std::vector<uint8_t>& out, const Header& h) {
  out.push_back(h.version);
  out.push_back(h.cmd);
  PutLE16(out, h.length);
  PutLE32(out, h.sid);
}

void AppendFrame(std::vector<uint8_t>& out, uint8_t version, uint8_t cmd, uint32_t sid,
                 std::span<const uint8_t> payload) {
  AppendHeader(out, Header{version, cmd, static_cast<uint16_t>(payload.size()), sid});
  out.insert(out.end(), payload.begin(), payload.end());
}

void AppendUpdate(std::vector<uint8_t>& out, uint32_t sid, Update u) {
  AppendHeader(out, Header{2, CmdUPD, UpdateSize, sid});
  PutLE32(out, u.consumed);
  PutLE32(out, u.window);
}

Result<Update> ParseUpdate(std::span<const uint8_t> payload) {
  if (payload.size() != UpdateSize) return Error::Format("smux: window update of {} bytes", payload.size());
  return Update{LE32(&payload[0]), LE32(&payload[4])};
}

Result<size_t> ParseFrame(std::span<const uint8_t> in, Frame& out) {
  if (in.size() < HeaderSize) return size_t{0};
  auto h = ParseHeader(in.first<HeaderSize>());
  if (!h) return h.error();
  if (in.size() - HeaderSize < h->length) return size_t{0};
  out.header = *h;
  out.payload = in.subspan(HeaderSize, h->length);
  return HeaderSize + h->length;
}

}  // namespace smux

namespace yamux {

Result<Header> ParseHeader(std::span<const uint8_t, HeaderSize> b) {
  if (b[0] != 0) return Error::Format("yamux: invalid version {}", b[0]);
  Header h{b[1], BE16(&b[2]), BE32(&b[4]), BE32(&b[8])};
  if (h.type > TypeGoAway) return Error::Format("yamux: invalid frame type {}", h.type);
  if (h.flags & ~(FlagSYN | FlagACK | FlagFIN | FlagRST)) return Error::Format("yamux: invalid flags {:#x}", h.flags);
  bool session = h.type == TypePing || h.type == TypeGoAway;
  if (session != (h.sid == 0)) return Error::Format("yamux: frame type {} on stream {}", h.type, h.sid);
  return h;
}

void AppendHeader(std::vector<uint8_t>& out, const Header& h) {
  out.push_back(0);
  out.push_back(h.type);
  PutBE16(out, h.flags);
  PutBE32(out, h.sid);
  PutBE32(out, h.length);
}

void AppendData(std::vector<uint8_t>& out, uint16_t flags, uint32_t sid, std::span<const uint8_t> payload) {
  AppendHeader(out, Header{TypeData, flags, sid, static_cast<uint32_t>(payload.size())});
  out.insert(out.end(), payload.begin(), payload.end());
}

void AppendControl(std::vector<uint8_t>& out, uint8_t type, uint16_t flags, uint32_t sid, uint32_t value) {
  AppendHeader(out, Header{type, flags, sid, value});
}

Result<size_t> ParseFrame(std::span<const uint8_t> in, Frame& out, uint32_t maxData) {
  if (in.size() < HeaderSize) return size_t{0};
  auto h = ParseHeader(in.first<HeaderSize>());
  if (!h) return h.error();
  size_t body = 0;
  if (h->type == TypeData) {
    if (h->length > maxData) return Error::Format("yamux: data frame of {} bytes exceeds the window", h->length);
    body = h->length;
  }
  if (in.size() - HeaderSize < body) return size_t{0};
  out.header = *h;
  out.payload = in.subspan(HeaderSize, body);
  return HeaderSize + body;
}

}  // namespace yamux

}  // namespace veltrane::transport::mux
