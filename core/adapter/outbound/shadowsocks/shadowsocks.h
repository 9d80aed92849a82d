// The Shadowsocks outbound: a stream to the server, at most one plugin
// layer under the method, and the method's request header; datagrams go to
// the server's UDP port, or inside a stream with UDP-over-TCP.
#pragma once

#include "core/adapter/outbound/stream.h"
#include "core/common/yaml/value.h"
#include "core/transport/gost/gost.h"
#include "core/transport/jls/jls.h"
#include "core/transport/restls/restls.h"
#include "core/transport/shadowtls/shadowtls.h"
#include "core/transport/kcptun/kcptun.h"
#include "core/transport/shadowsocks/method/method.h"
#include "core/transport/v2ray-plugin/v2ray.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace veltrane::adapter::outbound::shadowsocks {

// The default host of the plugin records.
inline constexpr const char* kDefaultPluginHost = "bing.com";

struct ShadowSocksOption : ServerOption {
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  yaml::Value PluginOpts;
  bool UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  std::string ClientFingerprint;
  static void Describe(structure::Record<ShadowSocksOption>& r);
};

struct SimpleObfsOption {
  std::string Mode;
  std::string Host;
  static void Describe(structure::Record<SimpleObfsOption>& r);
};

// The kcptun plugin's options; zero values take the transport's defaults.
struct KcpTunOption : transport::kcptun::Config {
  static void Describe(structure::Record<KcpTunOption>& r);
};

struct V2rayObfsOption {
  std::string Mode;
  std::string Host;
  std::string Path;
  bool TLS = false;
  yaml::Value ECHOpts;  // read only with tls
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  bool Mux = true;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  static void Describe(structure::Record<V2rayObfsOption>& r);
};

class ShadowSocks final : public StreamBase {
 public:
  ShadowSocks(const BaseOption& base, ShadowSocksOption option, transport::shadowsocks::method::MethodPtr method,
              std::string obfsMode);

  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  // Stops the kcptun client; its sessions run on until they end.
  Error Close() override;
  const ShadowSocksOption& Option() const { return option_; }
  const std::string& ObfsMode() const { return obfsMode_; }

 private:
  asio::awaitable<Result<net::ConnPtr>> dialRaw(Context::Ptr ctx, const constant::Metadata& metadata) override;
  asio::awaitable<Result<net::ConnPtr>> streamLayers(Context::Ptr ctx, net::ConnPtr c) override;
  // A UDP socket towards the server and its address, for kcptun.
  asio::awaitable<Result<transport::kcptun::DialResult>> listenPacketForKcp(Context::Ptr ctx);
  asio::awaitable<Result<net::ConnPtr>> protocolHandshake(Context::Ptr ctx, net::ConnPtr c,
                                                         const constant::Metadata& metadata) override;

  friend Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option);
  ShadowSocksOption option_;
  transport::shadowsocks::method::MethodPtr method_;
  std::string obfsMode_;
  SimpleObfsOption obfsOption_;
  transport::v2rayplugin::Option v2rayOption_;
  std::shared_ptr<const tls::Config> v2rayTLS_;
  // The gost-plugin: a WebSocket, optionally one smux stream in it.
  std::optional<transport::gost::WebsocketOption> gostOption_;
  // The camouflage plugins; the request header then goes with the first write.
  std::optional<transport::shadowtls::ShadowTLSOption> shadowTLSOption_;
  std::shared_ptr<const transport::restls::ClientConfig> restlsConfig_;
  std::shared_ptr<const transport::jls::ClientConfig> jlsConfig_;
  std::shared_ptr<transport::kcptun::Client> kcptunClient_;
};

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option);

}  // namespace veltrane::adapter::outbound::shadowsocks
