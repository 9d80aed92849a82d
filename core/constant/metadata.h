// Metadata: the record of one connection or datagram flow from the moment a
// listener accepts it until it is closed. Listeners fill in the network, the
// inbound kind, the client and the requested destination; the tunnel
// completes it; rules read it; outbounds dial from it. It has no lock: the
// task that handles the flow owns it, and parts that hand it to other tasks
// hand over ownership or copy it (Clone, Pure).
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/address.h"
#include "core/common/netip/netip.h"
#include "core/constant/enums.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::constant {

// Names of the adapters (or providers) a proxied connection passed through,
// innermost first: the outbound that carried the traffic, then each group
// that selected it.
class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // "" when empty, the only entry for one, else "last[first]": the chain
  // vless-a, Auto, Proxy reads "Proxy[vless-a]".
  std::string String() const;
};

// SOCKS address types as AddrType reports them.
inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomainName = 3;
inline constexpr uint8_t kAtypIPv6 = 4;

struct Metadata {
  // Fields in the order of the JSON record.
  constant::NetWork NetWork = constant::NetWork::kTCP;
  constant::Type Type = constant::Type::kHTTP;
  netip::IPAddr SrcIP;  // unset is distinct from 0.0.0.0 and ::
  netip::IPAddr DstIP;  // unset while only a host name is known
  // Country codes filled by GeoIP rules; nullopt (JSON null) until filled.
  std::optional<std::vector<std::string>> SrcGeoIP;
  std::optional<std::vector<std::string>> DstGeoIP;
  std::string SrcIPASN;  // "<number> <organisation>"
  std::string DstIPASN;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  netip::IPAddr InIP;
  uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string RematchName;
  std::string Host;  // empty when the destination is an address
  constant::DNSMode DNSMode = constant::DNSMode::kNormal;
  uint32_t Uid = 0;  // 0 when not known
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;
  std::string SpecialRules;
  std::string RemoteDst;
  uint8_t DSCP = 0;
  // The addresses exactly as the inbound received them; never in JSON.
  net::Address RawSrcAddr;
  net::Address RawDstAddr;
  std::string SniffHost;  // wins over Host for domain rules

  // Host when set; else "<nil>" when DstIP is unset; else DstIP's text.
  std::string String() const;
  // String and DstPort joined as host:port, bracketed when String holds a
  // colon: "example.com:443", "[2001:db8::1]:53", "<nil>:80".
  std::string RemoteAddress() const;
  // SrcIP and SrcPort the same way; an unset SrcIP reads "invalid IP".
  std::string SourceAddress() const;
  // EngineName for Inner flows; else SourceAddress with the process and
  // uid when known: "a(p, uid=5)", "a(uid=5)", "a(p)", "a".
  std::string SourceDetail() const;
  // (DstIP unmapped, DstPort); the address stays unset with DstIP.
  netip::AddrPort AddrPort() const;
  netip::AddrPort SourceAddrPort() const;
  // A UDP socket address of the destination for a udp flow with a DstIP.
  std::optional<net::Address> UDPAddr() const;
  bool Valid() const { return !Host.empty() || DstIP.IsValid(); }
  bool Resolved() const { return DstIP.IsValid(); }
  bool SourceValid() const { return SrcPort != 0 && SrcIP.IsValid(); }
  // SniffHost when set, else Host: what domain rules match against.
  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }
  // kAtypDomainName when Host is set or DstIP unset, else kAtypIPv4 or
  // kAtypIPv6 by DstIP's family.
  uint8_t AddrType() const;

  // A new record holding a copy of every field.
  std::shared_ptr<Metadata> Clone() const { return std::make_shared<Metadata>(*this); }

  // Reads "host:port" into the destination. Fails with the splitter's error
  // (the record unchanged) when there is no port; a port text that is not a
  // 16-bit decimal gives DstPort 0 without an error. An IP host clears Host
  // and sets the unmapped DstIP; a name sets Host and clears DstIP.
  Error SetRemoteAddress(std::string_view hostport);
  // Takes the destination from an address object. Absent: nothing. Socket
  // and proxy-protocol addresses give their port (when not 0) and then
  // their IP (Host kept) or, for a name destination, Host. Anything else
  // goes through SetRemoteAddress with the address's text. A custom
  // (labelled) address tries its raw address first.
  Error SetRemoteAddr(const net::Address& addr);
  // Exchanges the source and destination IPs, ports, ASNs and GeoIP lists;
  // nothing else moves. Twice restores the record.
  void SwapSrcDst();

  // The control API's JSON record (see ToJSON in core/constant/json.h).
  std::string MarshalJSON() const;
};

using MetadataPtr = std::shared_ptr<Metadata>;

// The record to hand to an outbound: for redir-host and hosts flows with a
// DstIP, a clone without Host (so the destination is the address alone);
// otherwise m itself, not a copy. Taking and returning shared ownership
// keeps the result valid whichever it is.
MetadataPtr Pure(const MetadataPtr& m);

}  // namespace veltrane::constant
