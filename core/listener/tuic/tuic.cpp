#include "core/listener/tuic/tuic.h"

#include "core/common/utils/uuid.h"
#include "core/listener/base/security.h"
#include "core/listener/sing/sing.h"
#include "core/log/log.h"
#include "core/transport/tuic/server.h"
#include "core/transport/tuic/v4/protocol.h"
#include "core/transport/tuic/v5/protocol.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

namespace veltrane::listener::tuic {

namespace ai = adapter::inbound;
namespace tt = transport::tuic;

namespace {

inline constexpr size_t kMaxDatagramFrame = 1400;

// One datagram of a TUIC association as the tunnel sees it.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  explicit Packet(tt::ServerUDPPacket p) : p_(std::move(p)) {}
  std::span<const uint8_t> Data() const override { return p_.Data; }
  void Drop() override { p_.Data = {}; }
  net::Address LocalAddr() const override { return p_.Source; }
  net::Address InAddr() const override { return p_.InAddr; }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address& addr) override {
    std::vector<uint8_t> payload(b.begin(), b.end());
    net::Address from = addr;
    auto write = p_.WriteBack;
    Error err = co_await write(std::move(payload), std::move(from));
    if (err) co_return err;
    co_return b.size();
  }

 private:
  tt::ServerUDPPacket p_;
};

struct Shared {
  sing::ListenerHandlerPtr handler;
  constant::TunnelPtr tunnel;
  ai::Additions additions;
};

// The stream is the handler's from here; the server hears success at once.
asio::awaitable<Error> handleTcp(std::shared_ptr<Shared> sh, net::ConnPtr conn, transport::socks5::Addr dest,
                                 std::string user) {
  sh->handler->SpawnSocket(std::move(dest), std::move(conn), std::move(user));
  co_return Error();
}

// Outside the listener handler: the tunnel takes each datagram with the
// listener's additions and the user.
void takeUdp(const std::shared_ptr<Shared>& sh, tt::ServerUDPPacket p) {
  ai::Additions a = sh->additions;
  if (!p.User.empty()) a.push_back(ai::WithInUser(p.User));
  transport::socks5::Addr dest = p.Destination;
  auto pkt = std::make_shared<Packet>(std::move(p));
  auto md = ai::NewPacket(dest, *pkt, constant::Type::kTuic, a);
  sh->tunnel->HandleUDPPacket(std::move(pkt), std::move(md));
}

asio::awaitable<void> serveSocket(tt::ServerOption opt, net::PacketConnPtr socket) {
  auto server = tt::Server::New(std::move(opt), socket);
  if (!server) {
    log::Errorln("tuic: start the server on {}: {}", socket->LocalAddr().String(), server.error().Message());
    co_return;
  }
  co_await (*server)->Serve();
  (*server)->Close();
}

}  // namespace

DatagramSizes Sizes(const config::TuicServer& cfg) {
  const size_t overhead = cfg.Token.empty() ? tt::v5::PacketOverhead : tt::v4::PacketOverhead;
  const size_t relay = cfg.MaxUdpRelayPacketSize > 0 ? size_t(cfg.MaxUdpRelayPacketSize) : 1500;
  DatagramSizes s;
  s.frame = std::min(overhead + relay, kMaxDatagramFrame);
  s.relay = s.frame - overhead;
  return s;
}

Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::TuicServer& cfg, constant::TunnelPtr tunnel,
                                 ai::Additions additions) {
  auto sh = std::make_shared<Shared>();
  sh->additions = additions.empty() ? DefaultAdditions("DEFAULT-TUIC") : std::move(additions);
  auto h = sing::ListenerHandler::New({.Tunnel = tunnel,
                                       .Type = constant::Type::kTuic,
                                       .Additions = sh->additions,
                                       .UDPTimeout = {},
                                       .MuxOption = cfg.MuxOption});
  if (!h) return h.error();
  sh->handler = std::move(*h);
  sh->tunnel = tunnel;
  std::vector<std::string> alpn = cfg.ALPN;
  if (alpn.empty()) alpn = {"h3"};
  auto tlsSettings = NewQUICServerTLS({cfg.Certificate, cfg.PrivateKey, cfg.EchKey, cfg.ClientAuthType,
                                       cfg.ClientAuthCert},
                                      std::move(alpn));
  if (!tlsSettings) return tlsSettings.error();
  const int maxIdle = cfg.MaxIdleTime > 0 ? cfg.MaxIdleTime : 15000;
  const int authTimeout = cfg.AuthenticationTimeout > 0 ? cfg.AuthenticationTimeout : 1000;
  const int cwnd = cfg.CWND > 0 ? cfg.CWND : 32;

  tt::ServerOption opt;
  opt.TlsConfig = std::move(*tlsSettings);
  opt.QuicConfig.maxIdleTimeout = std::chrono::milliseconds(maxIdle);
  opt.QuicConfig.maxIncomingStreams = 4294967295ULL;
  opt.QuicConfig.maxIncomingUniStreams = 4294967295ULL;
  opt.QuicConfig.allow0RTT = true;
  opt.QuicConfig.enableDatagrams = true;
  opt.QuicConfig.initialStreamReceiveWindow = 1572864;
  opt.QuicConfig.maxStreamReceiveWindow = 15728640;
  opt.QuicConfig.initialConnectionReceiveWindow = 6710886;
  opt.QuicConfig.maxConnectionReceiveWindow = 67108864;
  opt.CongestionController = cfg.CongestionController;
  opt.AuthenticationTimeout = std::chrono::milliseconds(authTimeout);
  opt.MaxUdpRelayPacketSize = Sizes(cfg).relay;
  opt.CWND = cwnd;
  opt.BBRProfile = cfg.BBRProfile;
  for (const auto& t : cfg.Token) opt.Tokens.push_back(tt::v4::GenTKN(t));
  for (const auto& [key, password] : cfg.Users) {
    std::array<uint8_t, 16> id{};
    if (auto u = utils::ParseUUID(key)) {
      id = u->bytes;
    } else {
      // Kept as the all-zero id, which no client can name by accident.
      log::Warnln("tuic: user key {} is not a UUID; it is served as the all-zero UUID", key);
    }
    opt.Users[id] = password;
  }
  opt.HandleTcpFn = [sh](net::ConnPtr conn, transport::socks5::Addr dest, std::string user) {
    return handleTcp(sh, std::move(conn), std::move(dest), std::move(user));
  };
  // Taken as they arrive: the tunnel queues them itself.
  opt.TakeUdpFn = [sh](tt::ServerUDPPacket& p) { takeUdp(sh, std::move(p)); };
  opt.RefusedFn = [inName = InNameOf(sh->additions)](const net::Address& from) {
    LogRefusedLogin("TUIC", inName, from, "wrong token or user");
  };

  ProtocolSockets p;
  p.name = "tuic";
  p.packets = [opt](net::PacketConnPtr socket) { return serveSocket(opt, std::move(socket)); };
  return MultiAddrListener::New(exs, lc, cfg.Listen, cfg.String(), std::move(p));
}

}  // namespace veltrane::listener::tuic
