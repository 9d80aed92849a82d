// The Mieru outbound: streams and datagram associations through sessions
// of the Mieru client, started lazily with the adapter's dialer, packet
// dialer and resolver plugged in.
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/transport/mieru/client.h"

#include <memory>
#include <mutex>
#include <string>

namespace veltrane::adapter::outbound::mieru {

struct MieruOption : NamedOption {
  std::string Server;
  int Port = 0;
  std::string PortRange;
  std::string Transport;
  bool UDP = false;
  std::string UserName;
  std::string Password;
  std::string Multiplexing;
  std::string HandshakeMode;
  std::string TrafficPattern;
  static void Describe(structure::Record<MieruOption>& r);
};

// begin, end and the scan error of "%d-%d".
struct PortRange {
  int begin = 0;
  int end = 0;
  Error err;
};
PortRange beginAndEndPortFromPortRange(const std::string& portRange);
Error validateMieruOption(const MieruOption& option);
Result<transport::mieru::ClientConfig> buildMieruClientConfig(const MieruOption& option);
transport::mieru::NetAddrSpec metadataToMieruNetAddrSpec(const constant::Metadata& metadata);

// Gives the client UDP sockets through the adapter's dialer.
class mieruPacketDialer final : public transport::mieru::PacketDialer {
 public:
  explicit mieruPacketDialer(std::shared_ptr<constant::Dialer> d) : Dialer(std::move(d)) {}
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network,
                                                   std::string address) override;
  // "invalid address %s: %w" unless raddr is an IP and port.
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string laddr,
                                                          std::string raddr) override;
  std::shared_ptr<constant::Dialer> Dialer;
};

// Resolves names for the client under the adapter's IP-version preference.
class mieruDNSResolver final : public transport::mieru::DNSResolver {
 public:
  explicit mieruDNSResolver(constant::DNSPrefer p) : prefer(p) {}
  asio::awaitable<Result<std::vector<std::vector<uint8_t>>>> LookupIP(Context::Ptr ctx, std::string network,
                                                                      std::string host) override;
  constant::DNSPrefer prefer;
};

class Mieru final : public Base {
 public:
  Mieru(const BaseOption& base, MieruOption option, transport::mieru::ClientPtr client);

  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  Error Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  const MieruOption& Option() const { return option_; }
  const transport::mieru::ClientPtr& Client() const { return client_; }

 private:
  Error ensureClientIsRunning();

  MieruOption option_;
  transport::mieru::ClientPtr client_;
  std::mutex mu_;
};

Result<std::shared_ptr<Mieru>> NewMieru(MieruOption option);

}  // namespace veltrane::adapter::outbound::mieru
