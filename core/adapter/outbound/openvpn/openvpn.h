// The "openvpn" outbound: connections and datagrams through one session of
// the engine's own OpenVPN client into a user-space stack on the addresses
// the server pushed. The session comes up on the first use and, after it
// breaks, again on the next one; there is no background reconnection.
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/vpn/frame.h"
#include "core/common/runtime/sync.h"
#include "core/transport/openvpn/client.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::adapter::outbound::openvpn {

namespace ov = transport::openvpn;

struct OpenVPNOption : NamedOption {
  std::string Server;
  int64_t Port = 0;  // checked whole: 0 or above 65535 is refused, never cut to 16 bits
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  std::vector<std::string> DataCiphers;
  std::string DataCipherFallback;
  std::string Auth;
  std::string CompLZO;
  std::string CA, Cert, Key;
  std::string TLSAuth, KeyDirection, TLSCrypt, TLSCryptV2;
  std::string Username, Password;
  std::map<std::string, std::string> PeerInfo;
  int64_t Ping = 0, PingRestart = 0;
  std::optional<int64_t> TranWindow;
  int64_t HandshakeTimeout = 0;
  int MTU = 0;
  bool UDP = false;
  yaml::Value IPStackRaw;          // ip-stack
  ipstack::IPStackOption IPStack;  // normalised from it
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  static void Describe(structure::Record<OpenVPNOption>& r);
};

class OpenVPN final : public Base {
 public:
  OpenVPN(const BaseOption& base, OpenVPNOption option, ov::ClientConfig config);
  ~OpenVPN() override;

  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  asio::awaitable<Error> ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // The stack's closing result; the outbound never starts again.
  Error Close() override;

  const OpenVPNOption& Option() const { return option_; }
  const ov::ClientConfig& Config() const { return *config_; }
  // Sessions started so far (tests: two dials at once start one).
  int Starts() const { return starts_.load(); }

 private:
  friend Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption option);
  struct Live {
    ipstack::ipStackPtr stack;
    std::shared_ptr<resolver::Resolver> resolver;
  };
  struct Session;

  asio::awaitable<Result<Live>> run(Context::Ptr ctx);
  asio::awaitable<Result<Live>> startLocked(Context::Ptr ctx);
  asio::awaitable<Result<std::shared_ptr<ov::PacketIO>>> openPacketIO(Context::Ptr ctx);
  void startPacketLoops(asio::any_io_executor ex, std::shared_ptr<ov::Client> client, ipstack::ipStackPtr stack);
  void stopSession(const std::shared_ptr<Session>& s);
  asio::awaitable<void> stackToLink(std::shared_ptr<Session> s);
  asio::awaitable<void> linkToStack(std::shared_ptr<Session> s);
  asio::awaitable<void> pinger(std::shared_ptr<Session> s);
  asio::awaitable<void> pingRestart(std::shared_ptr<Session> s);

  OpenVPNOption option_;
  std::shared_ptr<const ov::ClientConfig> config_;
  bool dnsThroughTunnel_ = false;  // remote-dns-resolve with servers

  Context::Ptr runCtx_;
  Context::CancelFunc runCancel_;
  // One start at a time; held across the whole start.
  runtime::AsyncMutex runLock_;
  // The fields below, for short moments only (never across a co_await).
  std::mutex mu_;
  std::shared_ptr<ov::Client> client_;
  ipstack::ipStackPtr tunDevice_;
  std::shared_ptr<resolver::Resolver> resolver_;
  bool running_ = false;
  std::atomic<int> starts_{0};
};

Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption option);

}  // namespace veltrane::adapter::outbound::openvpn
