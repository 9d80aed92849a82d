#include "core/listener/sing_tun/tun.h"

#include "core/common/contextutils/context.h"
#include "core/common/runtime/runtime.h"
#include "core/component/dialer/dialer.h"
#include "core/component/dialer/icmp.h"
#include "core/component/iface/iface.h"
#include "core/component/resolver/resolver.h"
#include "core/component/tun/device.h"
#include "core/component/tun/lwip_stack.h"
#include "core/component/tun/monitor.h"
#include "core/component/tun/route.h"
#include "core/component/tun/system.h"
#include "core/listener/base/listen.h"
#include "core/listener/sing_tun/dns_limit.h"
#include "core/listener/sing_tun/options.h"
#include "core/log/log.h"
#include "core/transport/socks5/socks5.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace veltrane::listener::sing_tun {

namespace ai = adapter::inbound;

namespace {

constexpr const char* kBaseName = "Orbis";
constexpr auto kDnsReadTimeout = std::chrono::seconds(10);
constexpr auto kDnsRelayTimeout = std::chrono::seconds(5);
constexpr size_t kDnsAnswerSize = 2048;
// Hijacked queries answered at once, for one flow and for all.
constexpr int kDnsFlowInFlight = 64;
constexpr int kDnsInFlight = 1024;

// Binds the engine's own sockets to the real default interface so that they never loop into the TUN.
class InterfaceFinder final : public dialer::InterfaceFinder {
 public:
  InterfaceFinder(std::string tunName, tun::DefaultInterfaceMonitorPtr monitor)
      : tunName_(std::move(tunName)), monitor_(std::move(monitor)) {}

  std::string FindInterfaceName(const netip::IPAddr& dst) override {
    for (const netip::IPAddr& a : {dst, netip::IPAddr::V4(0, 0, 0, 0), netip::IPAddr::V6({})}) {
      std::string name = DefaultInterfaceName(a);
      if (name == tunName_) {
        log::Warnln("[TUN] Auto detect interface for {} get same name with tun", dst.String());
      } else if (name.empty() || name == "<nil>") {
        log::Warnln("[TUN] Auto detect interface for {} get empty name.", dst.String());
      } else {
        log::Debugln("[TUN] Auto detect interface for {} --> {}", dst.String(), name);
        return name;
      }
    }
    log::Warnln("[TUN] Auto detect interface for {} failed, return '<invalid>' to avoid lookback", dst.String());
    return "<invalid>";
  }

  std::string DefaultInterfaceName(const netip::IPAddr& a) const {
    if (auto i = iface::ResolveInterfaceByAddr(a)) return (*i)->Name;
    return monitor_ ? monitor_->Current() : std::string();
  }

 private:
  std::string tunName_;
  tun::DefaultInterfaceMonitorPtr monitor_;
};

// An answer path for one datagram handed to the tunnel.
class Packet final : public constant::UDPPacket {
 public:
  Packet(buf::Buffer payload, netip::AddrPort src, netip::AddrPort dst, tun::PacketWriterPtr w)
      : payload_(std::move(payload)), src_(src), dst_(dst), w_(std::move(w)) {}
  std::span<const uint8_t> Data() const override { return payload_.Bytes(); }
  void Drop() override { payload_ = buf::Buffer(); }
  net::Address LocalAddr() const override { return net::Address::UDP(src_); }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address& from) override {
    // Assigned in branches: g++ 12 mishandles a conditional over a value
    // that holds a string inside a coroutine.
    netip::AddrPort f = dst_;
    if (from.IP().IsValid()) f = netip::AddrPort{from.IP().Unmap(), from.Port()};
    if (f.addr.Is4() != src_.addr.Is4()) f = dst_;
    if (Error err = w_->WriteUDP(f, src_, b)) co_return err;
    co_return b.size();
  }

 private:
  buf::Buffer payload_;
  netip::AddrPort src_, dst_;
  tun::PacketWriterPtr w_;
};

class Handler final : public tun::StackHandler {
 public:
  Handler(constant::TunnelPtr tunnel, ai::Additions additions, std::vector<netip::AddrPort> dns,
          std::vector<netip::Prefix> inet4, std::vector<netip::Prefix> inet6, bool disableICMP,
          std::vector<asio::any_io_executor> exs)
      : tunnel_(std::move(tunnel)),
        additions_(std::move(additions)),
        dns_(std::move(dns)),
        inet4_(std::move(inet4)),
        inet6_(std::move(inet6)),
        disableICMP_(disableICMP),
        exs_(std::move(exs)) {}

  asio::awaitable<void> NewConnection(net::ConnPtr conn, netip::AddrPort src, netip::AddrPort dst) override {
    if (ShouldHijackDns(dns_, dst)) {
      log::Debugln("[DNS] hijack tcp:{}", dst.String());
      Error err = co_await resolver::RelayDnsConn(Context::Background(), std::move(conn), kDnsReadTimeout);
      (void)err;
      co_return;
    }
    ai::Additions adds = additions_;
    adds.push_back(ai::WithSrcAddr(net::Address::TCP(src)));
    auto md = ai::NewSocket(transport::socks5::AddrFromStdAddrPort(dst), *conn, constant::Type::kTun, adds);
    co_await tunnel_->HandleTCPConn(std::move(conn), std::move(md));
  }

  void NewPacket(netip::AddrPort src, netip::AddrPort dst, buf::Buffer payload, tun::PacketWriterPtr w) override {
    if (!ShouldHijackDns(dns_, dst)) {
      auto pkt = std::make_shared<Packet>(std::move(payload), src, dst, std::move(w));
      auto md = ai::NewPacket(transport::socks5::AddrFromStdAddrPort(dst), *pkt, constant::Type::kTun, additions_);
      tunnel_->HandleUDPPacket(std::move(pkt), std::move(md));
      return;
    }
    log::Debugln("[DNS] hijack udp:{} from {}", dst.String(), src.String());
    if (!dnsLimit_.Acquire(src, dst)) return;
    runtime::Spawn(exs_[runtime::ThreadSlot() % exs_.size()], RelayDns(this, std::move(payload), src, dst, std::move(w)),
                   "tun dns");
  }

  Ping PingRoute(const netip::IPAddr& src, const netip::IPAddr& dst) override {
    bool inside = disableICMP_;
    for (const auto* list : {&inet4_, &inet6_}) {
      for (const netip::Prefix& p : *list) inside = inside || p.Contains(dst);
    }
    if (!inside) {
      if (auto e = resolver::GlobalEnhancer.Load()) inside = e->IsFakeIP(dst);
    }
    if (inside) {
      log::Infoln("[ICMP] {} {} --> {} using fake ping echo", "icmp", src.String(), dst.String());
      return Ping::kInside;
    }
    return Ping::kDirect;
  }

  // Called once per ping route, when its socket is opened.
  Error ControlPing(const netip::IPAddr& dst, int fd) override {
    log::Infoln("[ICMP] {} {} --> {} using DIRECT", "icmp", "tun", dst.String());
    if (Error err = dialer::ICMPControl(dst, fd)) {
      log::Warnln("[ICMP] failed to connect to {}", dst.String());
      return err;
    }
    log::Debugln("[ICMP] success connect to {}", dst.String());
    return {};
  }

  // Every relay task ends before the handler goes.
  void Wait() {
    while (dnsLimit_.InFlight() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  static asio::awaitable<void> RelayDns(Handler* self, buf::Buffer query, netip::AddrPort src, netip::AddrPort dst,
                                        tun::PacketWriterPtr w) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDnsRelayTimeout);
    std::vector<uint8_t> out(kDnsAnswerSize);
    auto answer = co_await resolver::relayDnsPacket(ctx, query.Bytes(), out, kDnsAnswerSize);
    cancel();
    // The answer comes from the address the client asked.
    if (answer) (void)w->WriteUDP(dst, src, answer->Bytes());
    self->dnsLimit_.Release(src, dst);
  }

  constant::TunnelPtr tunnel_;
  ai::Additions additions_;
  std::vector<netip::AddrPort> dns_;
  std::vector<netip::Prefix> inet4_, inet6_;
  bool disableICMP_;
  std::vector<asio::any_io_executor> exs_;
  DnsRelayLimit dnsLimit_{kDnsFlowInFlight, kDnsInFlight};
};

// Leftovers of an engine that died are cleared once, at the first start.
std::once_flag g_cleared;

}  // namespace

struct Listener::Parts {
  std::vector<std::string> dnsServerIp;
  std::shared_ptr<Handler> handler;
  tun::DefaultInterfaceMonitorPtr monitor;
  std::shared_ptr<InterfaceFinder> finder;
  std::unique_ptr<tun::Device> device;
  std::unique_ptr<tun::Routes> routes;
  std::unique_ptr<tun::SystemStack> stack;
  std::unique_ptr<tun::LwipStack> lwip;
};

Result<std::unique_ptr<Listener>> Listener::New(const Options& in, constant::TunnelPtr tunnel,
                                                ai::Additions additions) {
  if (additions.empty()) additions = DefaultAdditions("DEFAULT-TUN");
  Options o = in;
  if (o.GSOMaxSize == 0) o.GSOMaxSize = 65536;
  std::string name = o.Device;
  if (o.FileDescriptor == 0 && name.empty()) name = kBaseName;
  if (o.FileDescriptor > 0) {
    log::Warnln("[TUN] get tun name failed for fd {}, fallback to use tun interface name {}", o.FileDescriptor, name);
  }

  auto split = [](std::initializer_list<const std::vector<netip::Prefix>*> lists, std::vector<netip::Prefix>& v4,
                  std::vector<netip::Prefix>& v6) {
    for (const auto* l : lists) {
      for (const netip::Prefix& p : *l) (p.Addr().Is4() ? v4 : v6).push_back(p);
    }
  };
  tun::RouteOptions ro;
  split({&o.RouteAddress, &o.Inet4RouteAddress, &o.Inet6RouteAddress}, ro.route4, ro.route6);
  split({&o.RouteExcludeAddress, &o.Inet4RouteExcludeAddress, &o.Inet6RouteExcludeAddress}, ro.exclude4, ro.exclude6);
  // Loopback addresses, IPv4 ones first: the stack sends what is addressed to
  // them back to this machine. Where only some prefixes go into the TUN,
  // one outside them gets a host route there, or nothing would reach it.
  std::vector<netip::IPAddr> loopback;
  for (bool four : {true, false}) {
    for (const netip::IPAddr& a : o.LoopbackAddress) {
      netip::IPAddr u = a.Unmap();
      if (u.Is4() != four) continue;
      loopback.push_back(u);
      auto& routes = four ? ro.route4 : ro.route6;
      bool routed = routes.empty();  // empty: everything goes into the TUN
      for (const netip::Prefix& p : routes) routed = routed || p.Contains(u);
      if (!routed) routes.push_back(netip::Prefix(u, four ? 32 : 128));
    }
  }

  struct RangeList {
    const std::vector<int64_t>& singles;
    const std::vector<std::string>& texts;
    int bits;
    const char* key;
    std::vector<tun::Range>& out;
  };
  for (const RangeList& r : {RangeList{o.IncludeUID, o.IncludeUIDRange, 32, "include_uid_range", ro.includeUID},
                             RangeList{o.ExcludeUID, o.ExcludeUIDRange, 32, "exclude_uid_range", ro.excludeUID},
                             RangeList{o.ExcludeSrcPort, o.ExcludeSrcPortRange, 16, "exclude_src_port_range",
                                       ro.excludeSrcPort},
                             RangeList{o.ExcludeDstPort, o.ExcludeDstPortRange, 16, "exclude_dst_port_range",
                                       ro.excludeDstPort}}) {
    auto parsed = ParseRanges(r.singles, r.texts, r.bits, r.key);
    if (!parsed) return parsed.error();
    r.out = std::move(*parsed);
  }
  for (auto [list, key] : {std::pair{&o.IncludeMACAddress, "include_mac_address"},
                           std::pair{&o.ExcludeMACAddress, "exclude_mac_address"}}) {
    for (const std::string& m : *list) {
      auto hw = ParseHardwareAddr(m);
      if (!hw) return Error::Wrap(std::string("parse ") + key, hw.error());
    }
  }
  if (!o.IncludeMACAddress.empty() || !o.ExcludeMACAddress.empty()) {
    static std::once_flag once;
    std::call_once(once, [] { log::Warnln("[TUN] include-mac-address and exclude-mac-address are not applied on this platform"); });
  }
  auto dns = DnsHijackList(o.DNSHijack, o.Inet4Address, o.Inet6Address);
  if (!dns) return dns.error();
  std::vector<std::string> dnsServerIp;
  for (const auto* list : {&o.Inet4Address, &o.Inet6Address}) {
    for (const netip::Prefix& p : *list) dnsServerIp.push_back(NextAddr(p).String());
  }

  Executors exs = WorkerExecutors();
  std::vector<asio::any_io_executor> exList(exs.List().begin(), exs.List().end());

  std::unique_ptr<Listener> l(new Listener);
  l->tunName_ = name;
  l->parts_ = std::make_unique<Parts>();
  Parts& parts = *l->parts_;
  parts.handler = std::make_shared<Handler>(std::move(tunnel), std::move(additions), std::move(*dns), o.Inet4Address,
                                            o.Inet6Address, o.DisableICMPForwarding, exList);
  auto fail = [&l](Error err) -> Result<std::unique_ptr<Listener>> {
    (void)l->Close();
    return err;
  };

  if (o.AutoRoute || o.AutoDetectInterface) {
    auto m = tun::DefaultInterfaceMonitor::Start(exList[0], name, [](const std::string& now) {
      if (now.empty()) {
        log::Errorln("[TUN] default interface lost by monitor");
      } else {
        log::Warnln("[TUN] default interface changed by monitor, => {}", now);
      }
      iface::FlushInterfaceTable();
      resolver::ResetConnection();
    });
    if (!m) return fail(Error::Wrap("start DefaultInterfaceMonitor", m.error()));
    parts.monitor = std::move(*m);
    if (o.AutoDetectInterface) {
      parts.finder = std::make_shared<InterfaceFinder>(name, parts.monitor);
      if (!dialer::GlobalInterfaceFinder.CompareAndSwap(nullptr, parts.finder)) {
        parts.finder.reset();
        return fail(Error::New("not allowed two tun listener using auto-detect-interface"));
      }
    }
  }

  const uint32_t mtu = o.MTU != 0 ? o.MTU : 9000;
  tun::DeviceOptions dopts;
  dopts.name = name;
  dopts.mtu = mtu;
  // One queue per worker: every stack reads its device on the workers.
  const bool kernelTCP = o.Stack == constant::TUNStack::kSystem || o.Stack == constant::TUNStack::kMixed;
  dopts.queues = static_cast<int>(exList.size());
  dopts.fileDescriptor = static_cast<int>(o.FileDescriptor);
  // lwIP's stacks always take the kernel's segments of up to 64 KiB
  // unsummed: without offloads the sender cuts and sums every 9000-byte
  // packet for the device, in the lwIP thread's writes of its ACKs, and
  // lwIP sums each again; with them one segment costs one read and no sum
  // (see ReadBatch). What lwIP sends stays whole packets.
  // The kernel's stack sums nothing for the device either way: what it
  // sends goes out with partial checksums, which we complete only where a
  // packet leaves for another stack, and what we write back is taken so.
  dopts.vnetHdr = true;
  dopts.gso = o.GSO || !kernelTCP;
  dopts.gsoMaxSize = o.GSOMaxSize;
  dopts.inet4Address = o.Inet4Address;
  dopts.inet6Address = o.Inet6Address;
  for (int attempt = 1;; ++attempt) {
    auto began = std::chrono::steady_clock::now();
    auto d = tun::Device::Open(dopts);
    if (d) {
      parts.device = std::move(*d);
      break;
    }
    bool slow = std::chrono::steady_clock::now() - began >= std::chrono::seconds(1);
    if (!slow || attempt == 3) {
      if (slow) log::Warnln("Start Tun interface timeout: {} [retrying {}/{}]", d.error().Message(), attempt, 3);
      return fail(Error::Wrap("configure tun interface", d.error()));
    }
    log::Warnln("Start Tun interface timeout: {} [retrying {}/{}]", d.error().Message(), attempt, 3);
  }
  if (o.AutoRoute) {
    std::call_once(g_cleared, [] {
      if (auto n = tun::RemoveTagged(); n && *n > 0) log::Infoln("[TUN] removed {} routes and rules left behind", *n);
    });
    ro.index = parts.device->Index();
    ro.table = o.IPRoute2TableIndex != 0 ? static_cast<uint32_t>(o.IPRoute2TableIndex) : 2022;
    ro.rulePriority = o.IPRoute2RuleIndex != 0 ? static_cast<uint32_t>(o.IPRoute2RuleIndex) : 9000;
    ro.has4 = !o.Inet4Address.empty();
    ro.has6 = !o.Inet6Address.empty();
    ro.strictRoute = o.StrictRoute;
    ro.includeInterface = o.IncludeInterface;
    ro.excludeInterface = o.ExcludeInterface;
    auto r = tun::Routes::Install(ro);
    if (!r) return fail(Error::Wrap("configure tun interface", r.error()));
    parts.routes = std::move(*r);
  }
  parts.dnsServerIp = dnsServerIp;
  resolver::AddSystemDnsBlacklist(parts.dnsServerIp);

  if (!o.CongestionController.empty()) {
    static std::once_flag once;
    std::call_once(once, [&] {
      if (kernelTCP) {
        log::Warnln("[TUN] congestion-controller {} is not applied: TCP stays in the kernel", o.CongestionController);
      } else {
        log::Warnln("[TUN] congestion-controller {} is not supported by lwIP, its own NewReno serves",
                    o.CongestionController);
      }
    });
  }
  tun::StackOptions so{parts.device.get(), exList, parts.handler, o.Inet4Address, o.Inet6Address,
                       std::chrono::seconds(o.ICMPTimeout > 0 ? o.ICMPTimeout : 10), {}};
  so.loopback = loopback;
  if (o.Stack != constant::TUNStack::kSystem) {
    auto lw = tun::LwipStack::Start(so, !kernelTCP);
    if (!lw) return fail(lw.error());
    parts.lwip = std::move(*lw);
  }
  if (kernelTCP) {
    if (parts.lwip) {
      so.nonTCP = [lw = parts.lwip.get()](size_t q, std::span<const uint8_t> pkt) { lw->Input(q, pkt); };
    }
    auto s = tun::SystemStack::Start(so);
    if (!s) return fail(s.error());
    parts.stack = std::move(*s);
  }
  if (!o.AutoDetectInterface) resolver::ResetConnection();
  l->addrStr_ = DisplayText(name, o.FileDescriptor, o.Inet4Address, o.Inet6Address, mtu, o.AutoRoute, o.Stack);
  return l;
}

Error Listener::Close() {
  if (!parts_) return {};
  Parts& p = *parts_;
  Error last;
  if (!p.dnsServerIp.empty()) resolver::RemoveSystemDnsBlacklist(p.dnsServerIp);
  p.dnsServerIp.clear();
  if (p.finder) {
    dialer::GlobalInterfaceFinder.CompareAndSwap(p.finder, nullptr);
    p.finder.reset();
  }
  if (p.stack) p.stack->Close();
  p.stack.reset();
  if (p.lwip) p.lwip->Close();
  p.lwip.reset();
  if (p.routes) {
    if (Error err = p.routes->Close()) last = err;
  }
  p.routes.reset();
  if (p.device) p.device->Close();
  p.device.reset();
  if (p.monitor) p.monitor->Close();
  p.monitor.reset();
  if (p.handler) p.handler->Wait();
  parts_.reset();
  return last;
}

void Listener::OnReload() {
  if (parts_ && parts_->finder) {
    dialer::InterfaceFinderPtr finder = parts_->finder;
    dialer::GlobalInterfaceFinder.CompareAndSwap(nullptr, finder);
  }
}

Listener::~Listener() { (void)Close(); }

}  // namespace veltrane::listener::sing_tun
