#include "core/transport/hysteria/transport/transport.h"

#include "core/transport/hysteria/conns/udp/hop.h"
#include "core/transport/hysteria/conns/udp/udp.h"
#include "core/transport/hysteria/conns/wechat/wechat.h"

namespace veltrane::transport::hysteria {

asio::awaitable<Result<net::PacketConnPtr>> ClientTransport::QUICPacketConn(std::string protocol,
                                                                            const net::Address& remote,
                                                                            const std::string& serverPorts,
                                                                            ObfuscatorPtr obfs,
                                                                            std::chrono::milliseconds hopInterval,
                                                                            const std::shared_ptr<PacketDialer>& dialer) {
  if (protocol.empty() || protocol == kProtocolUDP) {
    // The hopping conn opens its own sockets.
    if (!serverPorts.empty())
      co_return co_await NewObfsUDPHopClientPacketConn(remote.String(), serverPorts, hopInterval, std::move(obfs), dialer);
    auto pc = co_await dialer->ListenPacket(remote);
    if (!pc) co_return pc.error();
    if (!obfs) co_return *pc;
    co_return NewObfsUDPConn(std::move(*pc), std::move(obfs));
  }
  if (protocol == kProtocolWeChatVideo) {
    auto pc = co_await dialer->ListenPacket(remote);
    if (!pc) co_return pc.error();
    if (!obfs) obfs = std::make_shared<DummyObfuscator>();
    co_return NewObfsWeChatUDPConn(std::move(*pc), std::move(obfs));
  }
  if (protocol == kProtocolFakeTCP) co_return Error::New("faketcp is not supported on this platform");
  co_return Error::Format("unsupported protocol: {}", protocol);
}

asio::awaitable<Result<quic::ConnectionPtr>> ClientTransport::QUICDial(std::string protocol, std::string server,
                                                                       std::string serverPorts,
                                                                       quic::TLSSettings tls, quic::Config cfg,
                                                                       ObfuscatorPtr obfs,
                                                                       std::chrono::milliseconds hopInterval,
                                                                       const std::shared_ptr<PacketDialer>& dialer) {
  auto remote = co_await dialer->RemoteAddr(server);
  if (!remote) co_return remote.error();
  auto pc = co_await QUICPacketConn(std::move(protocol), *remote, serverPorts, std::move(obfs), hopInterval, dialer);
  if (!pc) co_return pc.error();
  // quic::Dial owns the packet conn from here and closes it on failure.
  co_return co_await quic::Dial(std::move(*pc), std::move(*remote), std::move(tls), std::move(cfg));
}

}  // namespace veltrane::transport::hysteria
