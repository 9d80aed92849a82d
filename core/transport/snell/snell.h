// Snell: an encrypted stream per version (the AEAD chunk stream with
// Argon2id keys for versions 1 to 3, the v4 frames above), the request
// header, the one-byte reply, and UDP datagrams carried one per chunk or
// frame. Both sides: the outbound writes requests and reads replies, the
// server reads requests (ParseUDPRequest) and answers (WritePacketResponse).
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/net/sync.h"
#include "core/common/netip/netip.h"
#include "core/transport/shadowsocks/shadowaead/shadowaead.h"
#include "core/transport/socks5/socks5.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace veltrane::transport::snell {

enum class Errc {
  command_not_support = 1,   // "command not support"
  server_error,              // "snell server reported an error" (ReadReply has its code and text)
  udp_version,               // "unsupport UDP version"
  udp_address_too_large,     // "snell UDP address too large"
  udp_payload_too_large,     // "snell UDP payload too large"
  udp_address_invalid,       // "snell UDP address invalid"
  udp_response_address,      // "snell UDP response address invalid"
  invalid_udp_request,       // "snell invalid UDP request"
  invalid_udp_domain,        // "snell invalid UDP domain request"
  invalid_udp_ip,            // "snell invalid UDP IP request"
  invalid_udp_ipv4,          // "snell invalid UDP IPv4 request"
  invalid_udp_ipv6,          // "snell invalid UDP IPv6 request"
  invalid_udp_address_type,  // "snell invalid UDP address type"
  insufficient_udp,          // "insufficient UDP length"
  ip_version,                // "ip version invalid"
  v4_frame_too_large,        // "snell v4 frame too large"
  v4_zero_chunk_padding,     // "snell v4 zero chunk with padding"
  v4_invalid_header,         // "snell v4 invalid frame header"
  v4_padding_bit_count,      // "snell v4 invalid padding bit count"
  short_write,               // "short write"
};
const std::error_category& ErrorCategory() noexcept;
std::error_code make_error_code(Errc e) noexcept;

}  // namespace veltrane::transport::snell

namespace std {
template <>
struct is_error_code_enum<veltrane::transport::snell::Errc> : true_type {};
}  // namespace std

namespace veltrane::transport::snell {

// The end marker of a request, on both stream kinds ("zero chunk").
inline const std::error_code& ErrChunkLengthZero = shadowsocks::shadowaead::ErrChunkLengthZero;

inline constexpr uint8_t CommandPing = 0;
inline constexpr uint8_t CommandConnect = 1;
inline constexpr uint8_t CommandConnectV2 = 5;  // connect with reuse
inline constexpr uint8_t CommandUDP = 6;
inline constexpr uint8_t CommandUDPForward = 1;

inline constexpr uint8_t ResponseTunnel = 0;
inline constexpr uint8_t ResponsePong = 1;
inline constexpr uint8_t ResponseError = 2;

inline constexpr size_t kMaxPayload = 0x3FFF;  // one chunk or frame
inline constexpr size_t kSaltSize = 16;

// A host longer than a one-byte length: "snell host too long: <n> bytes".
Error HostTooLong(size_t n);

// Where the v4 writer's chance comes from; tests put a fixed one in.
class Random {
 public:
  virtual ~Random() = default;
  virtual void Bytes(std::span<uint8_t> b) const = 0;
  // Uniform below n (n > 0).
  virtual uint64_t Int(uint64_t n) const = 0;
  // Uniform in [0, 1): an integer below 2^53 divided by 2^53.
  virtual double Unit() const = 0;
};
const Random& SecureRandom();

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Test hooks of the v4 stream; the defaults are the secure source and the
// steady clock.
struct StreamOptions {
  const Random* random = nullptr;
  SteadyClock now;
};

// Argon2id (t=3, 8 KiB, one lane) of psk and salt: 32 bytes.
Result<std::array<uint8_t, 32>> DeriveKey(std::span<const uint8_t> psk, std::span<const uint8_t> salt);

// The chunk stream's cipher of versions 1 to 3: ChaCha20-Poly1305 with a
// 32-byte key for version 1, AES-128-GCM otherwise, keyed by DeriveKey.
shadowsocks::shadowaead::CipherPtr NewCipher(std::span<const uint8_t> psk, int version);

// One UDP packet as exactly one chunk or frame.
class PacketFrameWriter {
 public:
  virtual ~PacketFrameWriter() = default;
  virtual asio::awaitable<net::IoResult> WritePacketFrame(std::span<const uint8_t> packet) = 0;
};

// The encrypted stream with the server's reply in front of the response.
class Snell : public net::WrapperConn, public PacketFrameWriter {
 public:
  Snell(net::ConnPtr stream, bool reply) : net::WrapperConn(std::move(stream)), reply_(reply) {}
  // Consumes the reply first, then reads the stream.
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  // Buffer passing goes through Read and the stream's Write.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  // None once the reply was consumed (or none is expected); the server's
  // error reply reads "server reported code: <n>, message: <text>".
  asio::awaitable<Error> ReadReply();
  asio::awaitable<net::IoResult> WritePacketFrame(std::span<const uint8_t> packet) override;
  // The next request on a reused stream reads its own reply.
  void ResetReply() { reply_ = false; }
  // On v4 streams the next write (a request header) leaves with the write
  // after it, or before the first read; a no-op on the chunk stream.
  void HoldNextWrite();
  const net::ConnPtr& Stream() const { return conn_; }

 private:
  bool reply_;
};
using SnellPtr = std::shared_ptr<Snell>;

// The encrypted stream of a version over c: v4 frames above 3, else the
// chunk stream with NewCipher. The client's has its reply to read.
SnellPtr StreamConn(net::ConnPtr c, std::span<const uint8_t> psk, int version, const StreamOptions& opt = {});
// The server's: no reply to read. Cannot fail: ciphers start on first use.
SnellPtr ServerStreamConn(net::ConnPtr c, std::span<const uint8_t> psk, int version, const StreamOptions& opt = {});

// The TCP request in one write: command 5 for version 2 or with reuse,
// else 1. A host longer than 255 bytes is refused before anything goes out.
asio::awaitable<Error> WriteHeaderWithReuse(net::Conn& c, std::string_view host, unsigned port, int version,
                                            bool reuse);
// "unsupport UDP version" below version 3, else the bytes 1, 6, 0.
asio::awaitable<Error> WriteUDPHeader(net::Conn& c, int version);

// One request packet to a destination in SOCKS form: the payload's length.
asio::awaitable<Result<size_t>> WritePacket(net::Conn& w, socks5::AddrView dst, std::span<const uint8_t> payload);
// One response packet from an IP source: the payload's length. One that
// cannot be one chunk is refused ("snell UDP payload too large").
asio::awaitable<Result<size_t>> WritePacketResponse(net::Conn& w, const net::Address& src,
                                                    std::span<const uint8_t> payload);

struct UDPRequest {
  std::string host;   // the domain form
  netip::IPAddr ip;   // the IP form (IPv4-mapped addresses as IPv4)
  uint16_t port = 0;
  std::span<const uint8_t> payload;  // a view into the packet
};
Result<UDPRequest> ParseUDPRequest(std::span<const uint8_t> packet);

struct ReadPacketResult {
  net::Address from;
  size_t n = 0;
};
// One response packet (one read of the stream), its payload cut to dst.
asio::awaitable<Result<ReadPacketResult>> ReadPacket(net::Conn& r, std::span<uint8_t> dst);

// The client's datagrams over one UDP session's Snell stream.
class PacketConn final : public net::PacketConn {
 public:
  explicit PacketConn(SnellPtr c) : conn_(std::move(c)) {}
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override;
  std::error_code Close() override { return conn_->Close(); }
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  void SetDeadline(net::TimePoint t) override { conn_->SetDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { conn_->SetWriteDeadline(t); }
  bool HonoursDeadlines() const override { return conn_->HonoursDeadlines(); }

 private:
  SnellPtr conn_;
  net::AsyncMutex rMux_, wMux_;
};

}  // namespace veltrane::transport::snell
