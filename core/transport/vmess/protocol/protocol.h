// The VMess wire protocol: the request header (AEAD form, and the legacy
// form for alternative ids), the response header, the body chunks of every
// security, and the two datagram encodings carried in a stream (XUDP and
// packet-addr). docs/architecture.md ("The VMess wire format") spells out
// the byte layout these functions follow.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/utils/uuid.h"
#include "core/transport/socks5/socks5.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::crypto {
class Keystream;
class SessionAead;
class Keccak;
}  // namespace veltrane::crypto

namespace veltrane::transport::vmess::protocol {

// Failures the connections report from their reads and writes.
enum class Errc {
  bad_response = 1,     // "vmess: invalid response header"
  bad_chunk,            // "vmess: invalid chunk"
  bad_packet,           // "vmess: invalid packet"
  bad_address,          // "vmess: invalid destination address"
  mismatched_address,   // "udp packet dropped due to mismatched remote address"
  packet_too_large,     // "vmess: packet too large"
};
const std::error_category& ErrorCategory() noexcept;
std::error_code make_error_code(Errc e) noexcept;

}  // namespace veltrane::transport::vmess::protocol

namespace std {
template <>
struct is_error_code_enum<veltrane::transport::vmess::protocol::Errc> : true_type {};
}  // namespace std

namespace veltrane::transport::vmess::protocol {

// The security byte of the request.
enum class Security : uint8_t {
  kLegacy = 1,  // AES-128-CFB
  kAES128GCM = 3,
  kChaCha20Poly1305 = 4,
  kNone = 5,
};

// The body security a configuration names ("auto" and "aes-128-gcm" are the
// same; "zero" is kNone without chunks). Lower case only.
struct SecurityChoice {
  Security security = Security::kAES128GCM;
  bool zero = false;
};
Result<SecurityChoice> ParseSecurity(std::string_view name);

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;
inline constexpr uint8_t kCommandMux = 3;

// Option bits of the request.
inline constexpr uint8_t kOptionChunkStream = 0x01;
inline constexpr uint8_t kOptionChunkMasking = 0x04;
inline constexpr uint8_t kOptionGlobalPadding = 0x08;
inline constexpr uint8_t kOptionAuthenticatedLength = 0x10;

// The destination name packet-addr requests carry (with port 443): a server
// that sees it reads each datagram's own address.
inline constexpr std::string_view kPacketAddrDomain = "sp.packet-addr.veltrane.arpa";
inline constexpr uint16_t kPacketAddrPort = 443;

// The XUDP destination of a Mux request.
inline constexpr std::string_view kMuxDomain = "v1.mux.cool";

// The longest payload of one stream chunk.
inline constexpr size_t kMaxChunkPayload = 8192 - 16 - 18 - 64;
// The most bytes a chunk occupies on the wire (length, tag, padding).
inline constexpr size_t kMaxChunkSize = 2 + 16 + 65535;

// How far a request's time may be from ours.
inline constexpr std::chrono::seconds kMaxTimeDiff{120};

using Key16 = std::array<uint8_t, 16>;

// MD5 of the user id and the protocol's fixed suffix.
Key16 CmdKey(const utils::UUID& id);
// The nested HMAC-SHA-256 rooted at "VMess AEAD KDF", one level per path
// element, applied to key.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, std::initializer_list<std::string_view> path);
// The alternative ids of the legacy header, derived one from the other.
std::vector<utils::UUID> NewAlterIDs(const utils::UUID& primary, uint16_t count);
uint32_t FNV1a32(std::span<const uint8_t> b);

// The fields of a request header.
struct RequestHeader {
  Key16 bodyIV{};
  Key16 bodyKey{};
  uint8_t responseAuth = 0;
  uint8_t option = 0;
  Security security = Security::kAES128GCM;
  uint8_t command = kCommandTCP;
  socks5::Addr addr;             // the destination; empty for Mux
  std::vector<uint8_t> padding;  // at most 15 bytes
};

// The header's plain bytes, checksum included; bad_address when addr is not
// one whole SOCKS address of at most 255 name bytes.
Result<std::vector<uint8_t>> EncodeRequest(const RequestHeader& h);
// A plain header at the front of b: the header and its size, or size 0
// while incomplete.
struct DecodedRequest {
  RequestHeader header;
  size_t size = 0;
};
Result<DecodedRequest> DecodeRequest(std::span<const uint8_t> b);

// The random inputs of a sealed header, fixed only by tests.
struct SealRandoms {
  std::array<uint8_t, 4> authRandom{};
  std::array<uint8_t, 8> nonce{};
};
// The AEAD form: auth id (time, random, CRC-32, one AES block), sealed
// length, connection nonce, sealed header.
std::vector<uint8_t> SealAEAD(const Key16& cmdKey, std::span<const uint8_t> plain, int64_t unixTime,
                              const SealRandoms& r);
// The legacy form: HMAC-MD5 of the time under the (alternative) id, then the
// header in AES-128-CFB under the primary id's key.
std::vector<uint8_t> SealLegacy(const utils::UUID& primary, const utils::UUID& authID,
                                std::span<const uint8_t> plain, int64_t unixTime);

// The users a server knows.
class UserTable {
 public:
  // Adds a user with alterIds alternative ids (legacy headers).
  void Add(const utils::UUID& id, uint16_t alterIds);
  size_t size() const;
  // User i's primary id, then its alternative ids.
  const std::vector<utils::UUID>& IDs(size_t i) const;
  ~UserTable();
  UserTable();
  UserTable(UserTable&&) noexcept;

  struct Entry;
  const std::vector<std::unique_ptr<Entry>>& entries() const { return users_; }

 private:
  std::vector<std::unique_ptr<Entry>> users_;
};

// A request a server read: which user, its header, the header form, and
// the bytes it took (0 while incomplete).
struct ParsedRequest {
  size_t user = 0;
  bool aead = true;
  RequestHeader header;
  size_t size = 0;
};
// Reads a sealed request at the front of b. now is the server's time; seen
// refuses an AEAD auth id already used (it records it when it is new).
Result<ParsedRequest> ParseSealedRequest(std::span<const uint8_t> b, const UserTable& users, int64_t now,
                                         const std::function<bool(std::span<const uint8_t, 16>)>& seen = {});

// The legacy form's auth: HMAC-MD5 of the 8-byte time under an id.
std::array<uint8_t, 16> LegacyAuth(const utils::UUID& id, int64_t unixTime);
// A legacy request at the front of b whose auth matched user at unixTime
// (a server that keeps the auth values looks them up itself).
Result<ParsedRequest> ParseLegacyRequest(std::span<const uint8_t> b, const UserTable& users, size_t user,
                                         int64_t unixTime);

// The response keys follow from the request's: SHA-256 (AEAD form) or MD5
// (legacy form) of the request key and IV, cut to 16 bytes.
struct BodyKeys {
  Key16 key{};
  Key16 iv{};
};
BodyKeys ResponseKeys(const RequestHeader& h, bool aead);

// The response header: the auth byte, an option byte and an empty command.
std::vector<uint8_t> SealResponse(const BodyKeys& resp, uint8_t responseAuth, bool aead);
// A sealed response at the front of b: its size, or 0 while incomplete;
// an error when it does not open or its auth byte differs.
Result<size_t> OpenResponse(std::span<const uint8_t> b, const BodyKeys& resp, uint8_t responseAuth, bool aead);

// One direction of the body: chunks sealed with the security and options of
// the request, under that direction's key and IV.
struct BodyParams {
  Security security = Security::kAES128GCM;
  uint8_t option = 0;
  bool packet = false;  // UDP: one datagram per chunk, always padded when asked
  BodyKeys keys;
};

class ChunkSealer {
 public:
  explicit ChunkSealer(const BodyParams& p);
  ~ChunkSealer();
  ChunkSealer(ChunkSealer&&) noexcept;
  // Whether bytes go out as they are (no chunk stream).
  bool Raw() const { return raw_; }
  // The wire bytes of one chunk of payload (at most 65535 minus overhead
  // and padding; stream writers cut at kMaxChunkPayload), appended to out.
  // An empty payload is the end of the stream.
  void Seal(std::span<const uint8_t> payload, std::vector<uint8_t>& out);
  // Fixes the padding bytes (tests only; otherwise random).
  void SetPaddingSource(std::function<void(std::span<uint8_t>)> f) { padSource_ = std::move(f); }

 private:
  struct State;
  std::unique_ptr<State> s_;
  bool raw_ = false;
  std::function<void(std::span<uint8_t>)> padSource_;
};

class ChunkOpener {
 public:
  explicit ChunkOpener(const BodyParams& p);
  ~ChunkOpener();
  ChunkOpener(ChunkOpener&&) noexcept;
  bool Raw() const { return raw_; }
  // One chunk at the front of b (decrypted in place): the payload's place
  // within b and the bytes taken; size 0 while incomplete (the length read
  // so far is kept, so call again with the same bytes and more). eof is an
  // empty chunk, the end of the stream.
  struct Chunk {
    size_t offset = 0;
    size_t length = 0;
    size_t size = 0;
    bool eof = false;
  };
  Result<Chunk> Open(std::span<uint8_t> b);

 private:
  struct State;
  std::unique_ptr<State> s_;
  bool raw_ = false;
};

// The client side of one request, for the connection wrappers below.
struct ClientRequest {
  utils::UUID id;
  uint16_t alterIds = 0;
  RequestHeader header;
  bool aead = true;
  std::function<int64_t()> now;  // the request time: the engine's NTP-corrected clock
};
// A request with fresh random keys, auth byte and padding, for a security
// choice and the two options.
ClientRequest NewClientRequest(const utils::UUID& id, uint16_t alterIds, SecurityChoice sec, bool globalPadding,
                               bool authenticatedLength, uint8_t command, socks5::Addr addr);

// The client stream: the request goes out at once (Handshake), or with the
// first write when lazy; the response is read before the first payload.
// Packet mode (command UDP) keeps one datagram per chunk.
net::ConnPtr NewClientConn(net::ConnPtr c, ClientRequest req);
// Sends the request of a client stream now (not lazy).
asio::awaitable<std::error_code> Handshake(net::Conn& c);

// The server stream after ParseSealedRequest: reads the request's body,
// answers with the response header before its first bytes. rest holds
// bytes read behind the header.
net::ConnPtr NewServerConn(net::ConnPtr c, const ParsedRequest& req, std::vector<uint8_t> rest);

// Datagram access to a stream in packet mode (the client or server conn):
// one chunk each.
asio::awaitable<Result<size_t>> ReadChunkPacket(net::Conn& c, std::span<uint8_t> b);

// Plain VMess UDP: every datagram to and from dest, one per chunk; a write
// to any other address is dropped with "udp packet dropped due to
// mismatched remote address".
net::PacketConnPtr NewPacketConn(net::ConnPtr stream, net::Address dest);
// The server's side of plain VMess UDP: every datagram comes from dest, and
// replies of any source are written (the source is not on the wire).
net::PacketConnPtr NewServerPacketConn(net::ConnPtr stream, net::Address dest);

// XUDP: Mux frames of session 0 over a Mux stream. The first frame opens
// the session with dest and the 8-byte global id; later frames name their
// own destination.
using GlobalID = std::array<uint8_t, 8>;
net::PacketConnPtr NewXUDPConn(net::ConnPtr stream, net::Address dest, GlobalID id);
// The server's side of a Mux stream: every datagram comes from the
// destination its frame (or the last one) names; replies go out as Keep
// frames with their source. Frames of TCP sub-sessions fail the read
// (bad_packet): only XUDP sessions are served.
net::PacketConnPtr NewXUDPServerConn(net::ConnPtr stream);

// One XUDP frame at the front of b: its size (0 while incomplete), the
// session status, the address when it carries one, and the payload.
inline constexpr uint8_t kStatusNew = 1;
inline constexpr uint8_t kStatusKeep = 2;
inline constexpr uint8_t kStatusEnd = 3;
inline constexpr uint8_t kStatusKeepAlive = 4;
struct XUDPFrame {
  size_t size = 0;
  uint8_t status = 0;
  bool hasData = false;
  std::optional<net::Address> addr;  // UDP, or SOCKS-kind for a name
  std::optional<GlobalID> globalID;  // New frames that carry one
  size_t offset = 0;                 // of the payload
  size_t length = 0;
};
Result<XUDPFrame> ParseXUDPFrame(std::span<const uint8_t> b);
// Appends one frame with data: New (with the global id) or Keep.
Error AppendXUDPFrame(std::vector<uint8_t>& out, uint8_t status, socks5::AddrView addr,
                      const GlobalID* globalID, std::span<const uint8_t> payload);

// packet-addr: family (1 IPv4, 2 IPv6), address, port, payload.
Error AppendPacketAddr(std::vector<uint8_t>& out, const net::Address& addr, std::span<const uint8_t> payload);
struct PacketAddr {
  net::Address addr;
  size_t offset = 0;
};
Result<PacketAddr> ParsePacketAddr(std::span<const uint8_t> b);
// Datagrams of any address over a packet-mode stream to the marker.
net::PacketConnPtr NewPacketAddrConn(net::ConnPtr stream);

// VMess addresses: the port, then type 1 (IPv4), 2 (name) or 3 (IPv6) and
// the address. From and to SOCKS form.
Result<std::vector<uint8_t>> VmessAddr(socks5::AddrView a);
// A VMess address at the front of b in SOCKS form, with the bytes it took
// (0 while incomplete).
Result<std::pair<socks5::Addr, size_t>> ParseVmessAddr(std::span<const uint8_t> b);

}  // namespace veltrane::transport::vmess::protocol
