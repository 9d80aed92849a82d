// The sniffing dispatcher: decides per connection whether to sniff, peeks at
// the client's first bytes (consuming nothing) through the protocol sniffers,
// writes a found host into the metadata, and skips destinations where
// sniffing keeps failing for a while.
#pragma once

#include "core/common/lru/lru.h"
#include "core/common/utils/ranges.h"
#include "core/component/sniffer/proto/sniff.h"
#include "core/component/sniffer/sniffer.h"
#include "core/constant/enums.h"
#include "core/constant/metadata.h"
#include "core/constant/rule.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::sniffer {

// Known protocols, in the order sniffers are built and tried.
enum class Type : int32_t { kTLS = 0, kHTTP = 1, kQUIC = 2 };
inline constexpr Type kKnownTypes[] = {Type::kTLS, Type::kHTTP, Type::kQUIC};
// "TLS", "HTTP", "QUIC"; anything else "Unknown".
std::string_view String(Type t);
// The type whose text equals name without regard to case.
std::optional<Type> TypeFromName(std::string_view name);

using PortRanges = std::vector<utils::Range<uint16_t>>;
using DomainMatchers = std::vector<std::shared_ptr<constant::DomainMatcher>>;
using IpMatchers = std::vector<std::shared_ptr<constant::IpMatcher>>;

struct SnifferConfig {
  bool OverrideDest = false;
  PortRanges Ports;
};

struct Config {
  bool Enable = false;
  std::map<Type, SnifferConfig> Sniffers;
  DomainMatchers ForceDomain;
  IpMatchers SkipSrcAddress;
  IpMatchers SkipDstAddress;
  DomainMatchers SkipDomain;
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
};

// Applies a sniffed host to the metadata.
using ReplaceDomain = std::function<void(constant::Metadata&, const std::string&)>;

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  virtual std::string Protocol() const = 0;
  virtual SniffResult SniffData(std::span<const uint8_t> data) const = 0;
  virtual constant::NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(uint16_t port) const = 0;
};
using SnifferPtr = std::shared_ptr<const Sniffer>;

// A sniffer that watches every datagram of a flow (QUIC).
class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer() = default;
  virtual constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender, ReplaceDomain replace) const = 0;
};

// TLS and HTTP sniff tcp, QUIC udp; empty ports become 443, 80 and 443.
// Other types fail with "unsupported sniffer".
Result<SnifferPtr> NewSniffer(Type t, bool overrideDest, PortRanges ports);

// Whether a sniffed name is a usable DNS name.
bool ValidSniffedName(std::string_view name);

class Dispatcher final : public SnifferDispatcher {
 public:
  struct Configured {
    SnifferPtr sniffer;
    SnifferConfig config;
  };

  Dispatcher();
  explicit Dispatcher(const Config& c, std::vector<Configured> sniffers);

  bool Enable() const override { return enable_; }
  asio::awaitable<bool> TCPSniff(std::shared_ptr<net::BufferedConn> conn, constant::MetadataPtr metadata) override;
  constant::PacketSenderPtr UDPSniff(constant::PacketAdapterPtr packet, constant::PacketSenderPtr sender) override;

  const std::vector<Configured>& Sniffers() const { return sniffers_; }
  // The failure count recorded for a destination ("1.2.3.4:443").
  uint8_t FailureCount(const std::string& key);

 private:
  bool ShouldOverride(const constant::Metadata& m) const;
  bool ForceSniff(const std::string& host) const;
  bool DomainCanReplace(const std::string& name) const;
  static void ReplaceHost(constant::Metadata& m, const std::string& host, bool overrideDest);
  void CacheSniffFailed(const std::string& key);
  // The host and the config of the sniffer that found it.
  asio::awaitable<std::pair<Result<std::string>, SnifferConfig>> SniffDomain(std::shared_ptr<net::BufferedConn> conn,
                                                                            const constant::Metadata& m);

  bool enable_ = false;
  std::vector<Configured> sniffers_;
  DomainMatchers forceDomain_;
  IpMatchers skipSrcAddress_;
  IpMatchers skipDstAddress_;
  DomainMatchers skipDomain_;
  std::shared_ptr<lru::LruCache<std::string, uint8_t>> skipList_;
  bool forceDnsMapping_ = true;
  bool parsePureIp_ = true;
};

// The dispatcher for c, or an empty one with the error that stopped it. The
// tunnel takes it as it is: tunnel::UpdateSniffer(sniffer::NewDispatcher(c).first).
std::pair<std::shared_ptr<Dispatcher>, Error> NewDispatcher(const Config& c);

}  // namespace veltrane::sniffer
