// What every QUIC-based protocol shares: dialing one client connection
// through the engine's dialer (its resolution and IPv4/IPv6 race) with the
// caller's packet dialer opening the UDP socket, and installing a congestion
// controller by its configured name.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/netip/netip.h"
#include "core/common/quic/congestion.h"
#include "core/common/quic/quic.h"
#include "core/component/dialer/dialer.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::constant {
class Dialer;
}

namespace veltrane::transport::tuic::common {

struct DialQuicOption {
  bool Early = false;           // hand back the connection once it can carry data (0-RTT)
  int ConnectionIDLength = 0;   // 0: zero-length connection IDs
};

// Opens the UDP socket of one attempt, with the outbound's binding and
// routing settings.
class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  virtual asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network,
                                                                  std::string address, netip::AddrPort remote) = 0;
};
using PacketDialerPtr = std::shared_ptr<PacketDialer>;

// The outbound's dialer as a packet dialer: every QUIC socket opens with its
// binding and routing settings.
PacketDialerPtr NewPacketDialer(std::shared_ptr<constant::Dialer> d);

// One QUIC connection and the packet connection under it, shaped as a
// stream so that it travels through the dialer. Its stream operations have
// no meaning: they fail with their texts ("should not call Read on
// quicNetConn", ...). Close ends the QUIC connection with code 0, then the
// socket.
class quicNetConn final : public net::Conn {
 public:
  quicNetConn(quic::ConnectionPtr conn, net::PacketConnPtr pc) : Conn(std::move(conn)), pc(std::move(pc)) {}

  asio::any_io_executor GetExecutor() const override { return Conn->GetExecutor(); }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  std::error_code Close() override;
  net::Address LocalAddr() const override { return Conn->LocalAddr(); }
  net::Address RemoteAddr() const override { return Conn->RemoteAddr(); }
  void SetDeadline(net::TimePoint t) override;
  void SetReadDeadline(net::TimePoint t) override;
  void SetWriteDeadline(net::TimePoint t) override;

  quic::ConnectionPtr Conn;
  net::PacketConnPtr pc;
};

// The texts of quicNetConn's stream operations, as codes.
enum class QuicNetConnErrc {
  read = 1,            // "should not call Read on quicNetConn"
  write,               // "should not call Write on quicNetConn"
  set_deadline,        // "should not call SetDeadline on quicNetConn"
  set_read_deadline,   // "should not call SetReadDeadline on quicNetConn"
  set_write_deadline,  // "should not call SetWriteDeadline on quicNetConn"
};
std::error_code make_error_code(QuicNetConnErrc e) noexcept;

struct QuicDialed {
  net::PacketConnPtr pc;
  quic::ConnectionPtr conn;
};

// Dials address ("host:port") through a dialer built from options, whose
// every attempt opens a socket with packetDialer and makes a QUIC handshake
// over it; the loser of a race is closed with code 0. Errors are the
// dialer's or the failed step's, unchanged; a failed attempt closes its
// socket.
asio::awaitable<Result<QuicDialed>> DialQuic(Context::Ptr ctx, std::string address,
                                             std::vector<dialer::Option> options, PacketDialerPtr packetDialer,
                                             quic::TLSSettings tls, quic::Config cfg, DialQuicOption opt);

// The controller a name selects ("cubic", "new_reno", "bbr_orbis_v1", "bbr",
// "bbr_orbis_v2", exactly), or none for any other name. window is in
// packets (0: 32); packetSize the connection's initial packet size.
std::unique_ptr<quic::CongestionControl> NewCongestionController(std::string_view name, int64_t window,
                                                                 std::string_view profile, int64_t packetSize);

// Replaces conn's controller by the one the name selects; an unknown name
// leaves it as it is. Safe from any executor.
void SetCongestionController(quic::Connection& conn, std::string_view name, int64_t window,
                             std::string_view profile);
// Replaces conn's controller by Brutal at rate bytes per second; 0 leaves
// it as it is.
void SetBrutalCongestionController(quic::Connection& conn, uint64_t rate);

}  // namespace veltrane::transport::tuic::common

namespace std {
template <>
struct is_error_code_enum<veltrane::transport::tuic::common::QuicNetConnErrc> : true_type {};
}  // namespace std
