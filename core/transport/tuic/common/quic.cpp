#include "core/transport/tuic/common/quic.h"

#include "core/common/quic/congestion_adapter.h"
#include "core/constant/adapters.h"
#include "core/component/dialer/detail.h"
#include "core/log/log.h"
#include "core/transport/tuic/congestion/bbr_sender.h"
#include "core/transport/tuic/congestion/cubic_sender.h"
#include "core/transport/tuic/congestion_v2/bbr_sender.h"
#include "core/transport/tuic/congestion_v2/brutal_sender.h"

namespace veltrane::transport::tuic::common {
namespace {

class QuicNetConnCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quicNetConn"; }
  std::string message(int c) const override {
    switch (static_cast<QuicNetConnErrc>(c)) {
      case QuicNetConnErrc::read: return "should not call Read on quicNetConn";
      case QuicNetConnErrc::write: return "should not call Write on quicNetConn";
      case QuicNetConnErrc::set_deadline: return "should not call SetDeadline on quicNetConn";
      case QuicNetConnErrc::set_read_deadline: return "should not call SetReadDeadline on quicNetConn";
      case QuicNetConnErrc::set_write_deadline: return "should not call SetWriteDeadline on quicNetConn";
    }
    return "quicNetConn error";
  }
};

// The setters cannot return an error: a misuse is logged, never fatal.
void Misuse(QuicNetConnErrc e) { log::Errorln("{}", make_error_code(e).message()); }

}  // namespace

std::error_code make_error_code(QuicNetConnErrc e) noexcept {
  static const QuicNetConnCategory cat;
  return {static_cast<int>(e), cat};
}

asio::awaitable<net::IoResult> quicNetConn::Read(std::span<uint8_t>) {
  co_return net::IoResult{0, make_error_code(QuicNetConnErrc::read)};
}
asio::awaitable<net::IoResult> quicNetConn::Write(std::span<const uint8_t>) {
  co_return net::IoResult{0, make_error_code(QuicNetConnErrc::write)};
}
void quicNetConn::SetDeadline(net::TimePoint) { Misuse(QuicNetConnErrc::set_deadline); }
void quicNetConn::SetReadDeadline(net::TimePoint) { Misuse(QuicNetConnErrc::set_read_deadline); }
void quicNetConn::SetWriteDeadline(net::TimePoint) { Misuse(QuicNetConnErrc::set_write_deadline); }

// The single-use transport owns pc and closes it once the close packet is
// out; closing pc here as well would drop that packet, and the peer would
// learn of the close only from its idle time-out.
std::error_code quicNetConn::Close() {
  Error err = Conn->CloseWithError(0, "");
  if (!err) return {};
  auto ec = err.Code();
  return ec ? ec : make_error_code(NetErrc::closed);
}

namespace {

asio::awaitable<Result<net::ConnPtr>> DialAttempt(PacketDialerPtr pd, quic::TLSSettings tls, quic::Config cfg,
                                                  DialQuicOption opt, Context::Ptr ctx, std::string address) {
  auto ap = dialer::detail::ParseAddrPort(address);
  if (!ap) co_return Error::Format("invalid address {}: not a numeric address and port", address);
  // The handshake ends with the dial's time, not a whole handshake
  // time-out past it.
  if (auto d = ctx->Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return Error(ErrDeadlineExceeded);
    cfg.handshakeIdleTimeout = std::min(cfg.handshakeIdleTimeout, left);
  }
  auto pc = co_await pd->ListenPacket(ctx, "udp", "", *ap);
  if (!pc) co_return pc.error();
  quic::DialOptions qo;
  qo.connIDLength = opt.ConnectionIDLength;
  qo.early = opt.Early;
  auto c = co_await quic::Dial(*pc, net::Address::UDP(*ap), std::move(tls), std::move(cfg), qo);
  if (!c) {
    (*pc)->Close();
    co_return c.error();
  }
  co_return std::make_shared<quicNetConn>(std::move(*c), std::move(*pc));
}

}  // namespace

asio::awaitable<Result<QuicDialed>> DialQuic(Context::Ptr ctx, std::string address,
                                             std::vector<dialer::Option> options, PacketDialerPtr packetDialer,
                                             quic::TLSSettings tls, quic::Config cfg, DialQuicOption opt) {
  auto fn = [pd = std::move(packetDialer), tls = std::move(tls), cfg = std::move(cfg), opt](
                Context::Ptr c, std::string, std::string addr) {
    return DialAttempt(pd, tls, cfg, opt, std::move(c), std::move(addr));
  };
  std::vector<dialer::Option> opts;
  opts.push_back(dialer::WithOptions(std::move(options)));
  opts.push_back(dialer::WithNetDialer(std::make_shared<dialer::NetDialerFunc>(std::move(fn))));
  auto d = dialer::NewDialer(std::move(opts));
  auto r = co_await d.DialContext(std::move(ctx), "udp", std::move(address));
  if (!r) co_return r.error();
  auto q = std::dynamic_pointer_cast<quicNetConn>(*r);
  if (!q) {
    (*r)->Close();
    co_return Error::New("quic dial: the dialer returned a connection of another kind");
  }
  co_return QuicDialed{q->pc, q->Conn};
}

namespace {

class dialerPackets final : public PacketDialer {
 public:
  explicit dialerPackets(std::shared_ptr<constant::Dialer> d) : d_(std::move(d)) {}
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                          netip::AddrPort remote) override {
    co_return co_await d_->ListenPacket(std::move(ctx), std::move(network), std::move(address), remote);
  }

 private:
  std::shared_ptr<constant::Dialer> d_;
};

}  // namespace

PacketDialerPtr NewPacketDialer(std::shared_ptr<constant::Dialer> d) { return std::make_shared<dialerPackets>(std::move(d)); }

std::unique_ptr<quic::CongestionControl> NewCongestionController(std::string_view name, int64_t window,
                                                                 std::string_view profile, int64_t packetSize) {
  if (window <= 0) window = 32;
  const int64_t p = packetSize;
  if (name == "cubic" || name == "new_reno")
    return std::make_unique<congestion::CubicSender>(name == "new_reno", p, 32 * p, 20000 * p);
  if (name == "bbr_orbis_v1") return std::make_unique<congestion::BbrSender>(p, window * 1280, 12800000);
  if (name == "bbr" || name == "bbr_orbis_v2")
    return std::make_unique<congestion_v2::BbrSender>(p, window * p, 20000 * p, profile);
  return nullptr;
}

void SetCongestionController(quic::Connection& conn, std::string_view name, int64_t window,
                             std::string_view profile) {
  auto cc = NewCongestionController(name, window, profile, static_cast<int64_t>(conn.InitialPacketSize()));
  if (cc) quic::InstallCongestionControl(conn, std::move(cc));
}

void SetBrutalCongestionController(quic::Connection& conn, uint64_t rate) {
  if (rate == 0) return;
  quic::InstallCongestionControl(conn, std::make_unique<congestion_v2::BrutalSender>(static_cast<int64_t>(rate)));
}

}  // namespace veltrane::transport::tuic::common
