#include "core/transport/openvpn/codec.h"

#include "core/transport/openvpn/wire.h"

#include <algorithm>

namespace veltrane::transport::openvpn {
namespace {

Error NotControl(Opcode op) { return Error::Format("opcode {} is not a control opcode", OpcodeString(op)); }

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

std::string_view OpcodeString(Opcode op) {
  switch (op) {
    case P_CONTROL_HARD_RESET_CLIENT_V1: return "P_CONTROL_HARD_RESET_CLIENT_V1";
    case P_CONTROL_HARD_RESET_SERVER_V1: return "P_CONTROL_HARD_RESET_SERVER_V1";
    case P_CONTROL_SOFT_RESET_V1: return "P_CONTROL_SOFT_RESET_V1";
    case P_CONTROL_V1: return "P_CONTROL_V1";
    case P_ACK_V1: return "P_ACK_V1";
    case P_DATA_V1: return "P_DATA_V1";
    case P_CONTROL_HARD_RESET_CLIENT_V2: return "P_CONTROL_HARD_RESET_CLIENT_V2";
    case P_CONTROL_HARD_RESET_SERVER_V2: return "P_CONTROL_HARD_RESET_SERVER_V2";
    case P_DATA_V2: return "P_DATA_V2";
    case P_CONTROL_HARD_RESET_CLIENT_V3: return "P_CONTROL_HARD_RESET_CLIENT_V3";
    case P_CONTROL_WKC_V1: return "P_CONTROL_WKC_V1";
    default: return "P_UNKNOWN";
  }
}

bool IsControlOpcode(Opcode op) {
  switch (op) {
    case 1: case 2: case 3: case 4: case 5: case 7: case 8: case 10: case 11: return true;
    default: return false;
  }
}

bool CarriesMessage(Opcode op) { return IsControlOpcode(op) && op != P_ACK_V1; }

Result<std::vector<uint8_t>> EncodePlain(const ControlPacket& p) {
  if (!IsControlOpcode(p.opcode)) return NotControl(p.opcode);
  size_t n = p.ackIDs.size();
  if (n > kMaxAckIDs) return Error::Format("too many ack ids: {}", n);
  bool msg = CarriesMessage(p.opcode);
  size_t size = 1 + 4 * n + (n > 0 ? 8 : 0) + (msg ? 4 + p.payload.size() : 0);
  std::vector<uint8_t> out;
  out.reserve(size);
  out.push_back(static_cast<uint8_t>(n));
  for (uint32_t id : p.ackIDs) PutU32(out, id);
  if (n > 0) out.insert(out.end(), p.ackRemoteSession.begin(), p.ackRemoteSession.end());
  if (msg) {
    PutU32(out, p.messageID);
    out.insert(out.end(), p.payload.begin(), p.payload.end());
  }
  return out;
}

Result<std::vector<uint8_t>> Encode(const ControlPacket& p, const ControlCryptor* cryptor, uint32_t packetID,
                                    uint32_t time) {
  auto body = EncodePlain(p);
  if (!body) return body.error();
  std::array<uint8_t, kControlHeaderSize> header{};
  header[0] = static_cast<uint8_t>(p.opcode << 3 | (p.keyID & 7));
  std::copy(p.localSession.begin(), p.localSession.end(), header.begin() + 1);
  if (cryptor) return cryptor->Wrap(header, packetID, time, *body);
  std::vector<uint8_t> out;
  out.reserve(header.size() + body->size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

Result<PlainBody> DecodeControlPlain(Opcode op, std::span<const uint8_t> body) {
  if (body.empty()) return Error::New("control payload too short");
  size_t n = body[0];
  if (n > kMaxAckIDs) return Error::Format("control ack array exceeds {} entries", kMaxAckIDs);
  if (body.size() < 1 + 4 * n) return Error::New("control ack array truncated");
  PlainBody out;
  size_t off = 1;
  out.ackIDs.reserve(n);
  for (size_t i = 0; i < n; i++, off += 4) out.ackIDs.push_back(LoadU32(body.data() + off));
  if (n > 0) {
    if (body.size() - off < 8) return Error::New("control ack remote session truncated");
    std::copy_n(body.begin() + static_cast<ptrdiff_t>(off), 8, out.ackRemoteSession.begin());
    off += 8;
  }
  if (CarriesMessage(op)) {
    if (body.size() - off < 4) return Error::New("control message id truncated");
    out.messageID = LoadU32(body.data() + off);
    off += 4;
    out.payload.assign(body.begin() + static_cast<ptrdiff_t>(off), body.end());
  } else if (off != body.size()) {
    return Error::New("ack packet has trailing payload");
  }
  return out;
}

Result<DecodedControl> DecodeControlPacket(const ControlCryptor* cryptor, std::span<const uint8_t> wire) {
  std::vector<uint8_t> header;
  std::vector<uint8_t> bodyOwned;
  std::span<const uint8_t> body;
  DecodedControl out;
  if (cryptor) {
    auto u = cryptor->Unwrap(wire);
    if (!u) return u.error();
    if (u->header.size() != kControlHeaderSize) {
      return Error::Format("invalid control header length {}", u->header.size());
    }
    header = std::move(u->header);
    bodyOwned = std::move(u->body);
    body = bodyOwned;
    out.packetID = u->packetID;
    out.time = u->time;
  } else {
    if (wire.size() < kControlHeaderSize + 1) return Error::New("control packet too short");
    header.assign(wire.begin(), wire.begin() + kControlHeaderSize);
    body = wire.subspan(kControlHeaderSize);
  }
  Opcode op = header[0] >> 3;
  if (!IsControlOpcode(op)) return NotControl(op);
  auto plain = DecodeControlPlain(op, body);
  if (!plain) return plain.error();
  ControlPacket& p = out.packet;
  p.opcode = op;
  p.keyID = header[0] & 7;
  std::copy(header.begin() + 1, header.end(), p.localSession.begin());
  p.ackIDs = std::move(plain->ackIDs);
  p.ackRemoteSession = plain->ackRemoteSession;
  p.messageID = plain->messageID;
  p.payload = std::move(plain->payload);
  return out;
}

const Error& ErrPacketDropped() {
  static const Error e = Error::New("openvpn packet dropped");
  return e;
}

Error packetDroppedError(const Error& cause) {
  return Error::WithCauses(fmt::format("{}: {}", ErrPacketDropped().Message(), cause.Message()),
                           {cause, ErrPacketDropped()});
}

}  // namespace veltrane::transport::openvpn
