// Hysteria v1 messages. The control stream carries the client hello and the
// server hello; every other stream starts with a client request and its
// server response; UDP messages ride QUIC datagrams, fragmented when too
// large for one. All integers are big-endian.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veltrane::transport::hysteria {

inline constexpr uint8_t kProtocolVersion = 3;
// Close codes of the connection when the hello exchange goes wrong.
inline constexpr uint64_t kCloseProtocolError = 1;
inline constexpr uint64_t kCloseAuthError = 2;

struct ClientHello {
  uint64_t sendBPS = 0;
  uint64_t recvBPS = 0;
  std::string auth;
};
// Version 3, the two rates, u16 auth length, auth. Fails when the auth
// does not fit its length field.
Result<std::vector<uint8_t>> EncodeClientHello(const ClientHello& h);
// The server's reader: refuses another version.
asio::awaitable<Result<ClientHello>> ReadClientHello(net::Conn& c);

// The server's check of a hello's auth, in constant time over the bytes.
bool AuthEqual(std::string_view got, std::string_view want);

struct ServerHello {
  bool ok = false;  // the byte 1; any other value refuses
  uint64_t sendBPS = 0;
  uint64_t recvBPS = 0;
  std::string message;
};
Result<std::vector<uint8_t>> EncodeServerHello(const ServerHello& h);
asio::awaitable<Result<ServerHello>> ReadServerHello(net::Conn& c);

struct ClientRequest {
  bool udp = false;
  std::string host;  // empty for UDP
  uint16_t port = 0;
};
Result<std::vector<uint8_t>> EncodeClientRequest(const ClientRequest& r);
asio::awaitable<Result<ClientRequest>> ReadClientRequest(net::Conn& c);

struct ServerResponse {
  bool ok = false;
  uint32_t udpSessionID = 0;
  std::string message;
};
Result<std::vector<uint8_t>> EncodeServerResponse(const ServerResponse& r);
asio::awaitable<Result<ServerResponse>> ReadServerResponse(net::Conn& c);

// One UDP message: session ID, u16-length host, port, message ID (0 when
// not fragmented), fragment ID and count (0 and 1 for a whole message),
// u16-length data.
struct UDPMessage {
  static constexpr size_t kFixedSize = 14;
  uint32_t sessionID = 0;
  std::string host;
  uint16_t port = 0;
  uint16_t msgID = 0;
  uint8_t fragID = 0;
  uint8_t fragCount = 1;
  std::vector<uint8_t> data;

  size_t HeaderSize() const { return kFixedSize + host.size(); }
  size_t Size() const { return HeaderSize() + data.size(); }
  // Fails when the host or the data does not fit its length field.
  Result<std::vector<uint8_t>> Pack() const;
};
// The data length must equal the bytes behind the header exactly ("invalid
// data length"); a datagram that ends inside the header is cut short. The
// datagram's buffer becomes the data's, so nothing is copied.
Result<UDPMessage> UnpackUDPMessage(std::vector<uint8_t> datagram);

// Splits m into messages of at most maxSize bytes each, all with m's
// message ID; one that fits is returned alone. Fails with the QUIC layer's
// datagram_too_large when the header leaves no room for data or more than
// 255 fragments would be needed.
Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t maxSize);

// The client's one reassembly slot, shared by all its UDP sessions: a
// fragment of another message ID drops what was gathered; whole messages
// pass through without touching it. After a message is delivered its slot
// stays filled, so late fragments of that ID are dropped as duplicates.
class Defragger {
 public:
  std::optional<UDPMessage> Feed(UDPMessage m);

 private:
  uint16_t msgID_ = 0;
  uint8_t count_ = 0;
  std::vector<std::optional<std::vector<uint8_t>>> frags_;
};

}  // namespace veltrane::transport::hysteria
