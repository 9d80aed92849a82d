// The tun entry: a TUN device of its own beside the top-level one. Its
// common keys name the device's connections; listen, port and
// routing-mark open nothing.
#include "core/common/structure/structure.h"
#include "core/config/tun.h"
#include "core/listener/inbound/base.h"
#include "core/listener/inbound/registry.h"
#include "core/listener/sing_tun/tun.h"
#include "core/log/log.h"

#include <boost/json.hpp>

namespace veltrane::listener::inbound {
namespace {

// field, key
#define VELTRANE_TUN_FIELDS(X)                    \
  X(Device, "device")                             \
  X(StackWord, "stack")                           \
  VELTRANE_TUN_KEYS_BEFORE_INET4(X)               \
  X(Inet4Address, "inet4-address")                \
  VELTRANE_TUN_KEYS_AFTER_INET4(X)

struct TunOption final : OptionRecord {
  BaseOption base;
  std::string Device;
  std::string StackWord = "mips";
  std::vector<std::string> DNSHijack = {"0.0.0.0:53"};
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  std::vector<std::string> Inet4Address, Inet6Address;
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::vector<std::string> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<std::string> RouteAddress, RouteAddressSet, RouteExcludeAddress, RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface, ExcludeInterface;
  std::vector<uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage, ExcludePackage, IncludeMACAddress, ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;
  int64_t ICMPTimeout = 0;
  bool DisableICMPForwarding = false;
  std::string CongestionController;
  int64_t FileDescriptor = 0;
  std::vector<std::string> Inet4RouteAddress, Inet6RouteAddress, Inet4RouteExcludeAddress, Inet6RouteExcludeAddress;
  bool RecvMsgX = false;
  bool SendMsgX = false;
  int64_t ProcessorsPerChannel = 0;

  static void Describe(structure::Record<TunOption>& r) {
    r.Embed("BaseOption", &TunOption::base);
#define VELTRANE_TUN_DESCRIBE(field, key) r.Field(#field, &TunOption::field, R"(inbound:")" key R"(,omitempty")");
    VELTRANE_TUN_FIELDS(VELTRANE_TUN_DESCRIBE)
#undef VELTRANE_TUN_DESCRIBE
  }
  const BaseOption& Base() const override { return base; }
  BaseOption& Base() override { return base; }
  void WriteJSON(boost::json::object& o) const override {
#define VELTRANE_TUN_JSON(field, key) o[#field] = boost::json::value_from(field);
    VELTRANE_TUN_FIELDS(VELTRANE_TUN_JSON)
#undef VELTRANE_TUN_JSON
  }
};

Result<std::vector<netip::Prefix>> Prefixes(std::string_view key, const std::vector<std::string>& texts) {
  std::vector<netip::Prefix> out;
  for (const std::string& s : texts) {
    auto p = netip::Prefix::Parse(s);
    if (!p) return Error::Format("{}: invalid prefix {}", key, s);
    out.push_back(*p);
  }
  return out;
}

template <typename T>
std::vector<int64_t> Wide(const std::vector<T>& v) {
  return std::vector<int64_t>(v.begin(), v.end());
}

// The TUN listener's settings from the entry, every key one to one.
Result<sing_tun::Options> ListenerOptions(const TunOption& t) {
  sing_tun::Options o;
  o.Device = t.Device;
  if (Error err = constant::UnmarshalText(t.StackWord, o.Stack)) return err;
  o.DNSHijack = t.DNSHijack;
  o.AutoRoute = t.AutoRoute;
  o.AutoDetectInterface = t.AutoDetectInterface;
  o.MTU = t.MTU;
  o.GSO = t.GSO;
  o.GSOMaxSize = t.GSOMaxSize;
  struct List {
    const char* key;
    const std::vector<std::string>& in;
    std::vector<netip::Prefix>& out;
  };
  for (const List& l : {List{"inet4-address", t.Inet4Address, o.Inet4Address},
                        List{"inet6-address", t.Inet6Address, o.Inet6Address},
                        List{"route-address", t.RouteAddress, o.RouteAddress},
                        List{"route-exclude-address", t.RouteExcludeAddress, o.RouteExcludeAddress},
                        List{"inet4-route-address", t.Inet4RouteAddress, o.Inet4RouteAddress},
                        List{"inet6-route-address", t.Inet6RouteAddress, o.Inet6RouteAddress},
                        List{"inet4-route-exclude-address", t.Inet4RouteExcludeAddress, o.Inet4RouteExcludeAddress},
                        List{"inet6-route-exclude-address", t.Inet6RouteExcludeAddress, o.Inet6RouteExcludeAddress}}) {
    auto p = Prefixes(l.key, l.in);
    if (!p) return p.error();
    l.out = std::move(*p);
  }
  o.IPRoute2TableIndex = t.IPRoute2TableIndex;
  o.IPRoute2RuleIndex = t.IPRoute2RuleIndex;
  for (const std::string& a : t.LoopbackAddress) {
    auto ip = netip::IPAddr::Parse(a);
    if (!ip) return Error::Format("loopback-address: invalid IP address {}", a);
    o.LoopbackAddress.push_back(*ip);
  }
  o.StrictRoute = t.StrictRoute;
  o.IncludeInterface = t.IncludeInterface;
  o.ExcludeInterface = t.ExcludeInterface;
  o.IncludeUID = Wide(t.IncludeUID);
  o.IncludeUIDRange = t.IncludeUIDRange;
  o.ExcludeUID = Wide(t.ExcludeUID);
  o.ExcludeUIDRange = t.ExcludeUIDRange;
  o.ExcludeSrcPort = Wide(t.ExcludeSrcPort);
  o.ExcludeSrcPortRange = t.ExcludeSrcPortRange;
  o.ExcludeDstPort = Wide(t.ExcludeDstPort);
  o.ExcludeDstPortRange = t.ExcludeDstPortRange;
  o.IncludeMACAddress = t.IncludeMACAddress;
  o.ExcludeMACAddress = t.ExcludeMACAddress;
  o.UDPTimeout = t.UDPTimeout;
  o.ICMPTimeout = t.ICMPTimeout;
  o.DisableICMPForwarding = t.DisableICMPForwarding;
  o.CongestionController = t.CongestionController;
  o.FileDescriptor = t.FileDescriptor;
  return o;
}

class Tun final : public constant::InboundListener {
 public:
  Tun(std::shared_ptr<TunOption> option, Base base) : option_(std::move(option)), base_(std::move(base)) {}
  ~Tun() override { (void)Close(); }

  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  constant::InboundConfigPtr Config() const override { return option_; }
  std::string Address() const override { return listener_ ? listener_->Address() : std::string(); }

  Error Listen(constant::TunnelPtr tunnel) override {
    auto o = ListenerOptions(*option_);
    if (!o) return o.error();
    auto l = sing_tun::Listener::New(*o, std::move(tunnel), base_.Additions());
    if (!l) return l.error();
    listener_ = std::move(*l);
    log::Infoln("Tun[{}] proxy listening at: {}", Name(), listener_->Address());
    return {};
  }
  Error Close() override {
    if (!listener_) return {};
    Error err = listener_->Close();
    listener_.reset();
    return err;
  }

 private:
  std::shared_ptr<TunOption> option_;
  Base base_;
  std::unique_ptr<sing_tun::Listener> listener_;
};

Result<std::shared_ptr<Tun>> NewTun(std::shared_ptr<TunOption> option) {
  // The stack word is read here, so the registry refuses an unknown one.
  constant::TUNStack stack;
  if (Error err = constant::UnmarshalText(option->StackWord, stack)) return err;
  auto b = Base::NewBase(option->Base());
  if (!b) return b.error();
  return std::make_shared<Tun>(std::move(option), std::move(*b));
}

}  // namespace

VELTRANE_REGISTER(InboundKind, "tun", MakeInbound<TunOption>(NewTun));

}  // namespace veltrane::listener::inbound
