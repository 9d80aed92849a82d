#include "core/component/dialer/dialer.h"
#include "core/component/dialer/icmp.h"

#include "core/component/resolver/resolver.h"

#include "core/common/sockopt/sockopt.h"
#include "core/component/dialer/detail.h"
#include "core/common/runtime/runtime.h"
#include "core/component/iface/iface.h"
#include "core/log/log.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <deque>
#include <fstream>
#include <mutex>

namespace veltrane::dialer {

const Error ErrorInvalidedNetworkStack = Error::New("invalided network stack");
const Error ErrorNoIpAddress = Error::New("no ip address");

namespace {

// Lookups through the resolver facade: hosts, literals, the dial's resolver
// (or the proxy-server resolver when it names none), the system resolver.
class FacadeResolver : public HostResolver {
 public:
  explicit FacadeResolver(resolver::ResolverPtr r = nullptr) : r_(std::move(r)) {}
  asio::awaitable<Result<IPList>> LookupIP(Context::Ptr ctx, std::string host) override {
    return resolver::LookupIPWithResolver(std::move(ctx), std::move(host), Pick());
  }
  asio::awaitable<Result<IPList>> LookupIPv4(Context::Ptr ctx, std::string host) override {
    return resolver::LookupIPv4WithResolver(std::move(ctx), std::move(host), Pick());
  }
  asio::awaitable<Result<IPList>> LookupIPv6(Context::Ptr ctx, std::string host) override {
    return resolver::LookupIPv6WithResolver(std::move(ctx), std::move(host), Pick());
  }
  std::pair<netip::IPAddr, std::string> LookupIP4P(netip::IPAddr ip, std::string port) override {
    return resolver::LookupIP4P(ip, std::move(port));
  }

 private:
  resolver::ResolverPtr Pick() const { return r_ ? r_ : resolver::GlobalProxyResolver.Load(); }
  resolver::ResolverPtr r_;
};

}  // namespace

atomic::TypedValue<HostResolverPtr> GlobalHostResolver{HostResolverPtr(std::make_shared<FacadeResolver>())};
atomic::TypedValue<std::string> GlobalInterface{std::string()};
atomic::Int32 GlobalRoutingMark{0};
atomic::TypedValue<InterfaceFinderPtr> GlobalInterfaceFinder{InterfaceFinderPtr()};
atomic::Bool GlobalTCPConcurrent{false};

namespace {

HostResolverPtr ProcessResolver() {
  auto r = GlobalHostResolver.Load();
  if (!r) {
    static const HostResolverPtr facade = std::make_shared<FacadeResolver>();
    return facade;
  }
  return r;
}

Error SysError(int e) { return Error(std::error_code(e, std::system_category())); }

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// ---- strategies

// Offers from tasks to one waiting caller; what the caller never takes is
// handed back when it leaves, so the offering side can close it.
template <typename Ev>
class Handoff {
 public:
  // False when the caller has already returned.
  bool Offer(Ev& e) {
    std::lock_guard lk(mu_);
    if (returned_) return false;
    q_.push_back(std::move(e));
    ev_.Set();
    return true;
  }
  // The next offer; none when the wait was cancelled.
  asio::awaitable<std::optional<Ev>> Take() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!q_.empty()) {
          Ev e = std::move(q_.front());
          q_.pop_front();
          co_return std::optional<Ev>(std::move(e));
        }
        ev_.Reset();
      }
      if (auto ec = co_await ev_.Wait()) co_return std::nullopt;
    }
  }
  std::deque<Ev> Leave() {
    std::lock_guard lk(mu_);
    returned_ = true;
    return std::move(q_);
  }

 private:
  std::mutex mu_;
  std::deque<Ev> q_;
  runtime::AsyncEvent ev_;
  bool returned_ = false;
};

struct Attempt {
  net::ConnPtr conn;
  Error err;
  bool primary = false;
  bool tick = false;
};

void CloseLater(const asio::any_io_executor& ex, net::ConnPtr c) {
  if (c) asio::post(ex, [c] { c->Close(); });
}

template <typename Ev>
void Abandon(Handoff<Ev>& h) {
  for (auto& e : h.Leave()) {
    if (e.conn) e.conn->Close();
  }
}

asio::awaitable<Result<net::ConnPtr>> dialOneIP(Context::Ptr ctx, std::string network, netip::IPAddr ip,
                                                std::string port, Settings opt);

using FamilyDial = asio::awaitable<Result<net::ConnPtr>> (*)(Context::Ptr, std::string, IPList, std::string, Settings);

asio::awaitable<Result<net::ConnPtr>> serialDialContext(Context::Ptr ctx, std::string network, IPList ips,
                                                        std::string port, Settings opt) {
  if (ips.empty()) co_return ErrorNoIpAddress;
  std::vector<Error> errs;
  for (const auto& ip : ips) {
    auto r = co_await dialOneIP(ctx, network, ip, port, opt);
    if (r) co_return r;
    errs.push_back(r.error());
  }
  co_return Error::Join(errs);
}

asio::awaitable<void> ParallelAttempt(std::shared_ptr<Handoff<Attempt>> h, Context::Ptr ctx, std::string network,
                                      netip::IPAddr ip, std::string port, Settings opt) {
  Attempt a;
  try {
    auto r = co_await dialOneIP(std::move(ctx), std::move(network), std::move(ip), std::move(port), std::move(opt));
    if (r) {
      a.conn = std::move(*r);
    } else {
      a.err = r.error();
    }
  } catch (const std::exception& e) {
    a.err = Error::New(e.what());
  }
  // A late success of a finished dial is closed by its own task.
  if (!h->Offer(a) && a.conn) a.conn->Close();
}

asio::awaitable<Result<net::ConnPtr>> parallelDialContext(Context::Ptr ctx, std::string network, IPList ips,
                                                          std::string port, Settings opt) {
  if (ips.empty()) co_return ErrorNoIpAddress;
  if (ips.size() == 1) co_return co_await dialOneIP(ctx, network, ips[0], port, opt);
  auto ex = co_await asio::this_coro::executor;
  auto h = std::make_shared<Handoff<Attempt>>();
  for (const auto& ip : ips) runtime::Spawn(ex, ParallelAttempt(h, ctx, network, ip, port, opt), "parallel dial");
  std::vector<Error> errs;
  while (errs.size() < ips.size()) {
    auto a = co_await h->Take();
    if (!a) {
      Abandon(*h);
      co_return Error(std::make_error_code(std::errc::operation_canceled));
    }
    if (a->conn) {
      Abandon(*h);
      co_return a->conn;
    }
    errs.push_back(a->err);
  }
  Abandon(*h);
  co_return Error::Join(errs);
}

class SteadyTicker : public detail::Ticker, public std::enable_shared_from_this<SteadyTicker> {
 public:
  SteadyTicker(const asio::any_io_executor& ex, std::chrono::milliseconds period)
      : timer_(ex), period_(period), next_(std::chrono::steady_clock::now()) {}
  asio::awaitable<bool> Next() override {
    if (stopped_.load()) co_return false;
    next_ += period_;
    timer_.expires_at(next_);
    co_await timer_.async_wait(use_nothrow);
    co_return !stopped_.load();
  }
  void Stop() override {
    stopped_.store(true);
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point next_;
  std::atomic<bool> stopped_{false};
};

atomic::TypedValue<detail::TickerFactory> g_ticker_factory;

std::shared_ptr<detail::Ticker> NewTicker(const asio::any_io_executor& ex, std::chrono::milliseconds period) {
  if (auto f = g_ticker_factory.Load()) return f(ex, period);
  return std::make_shared<SteadyTicker>(ex, period);
}

asio::awaitable<void> RaceFamily(std::shared_ptr<Handoff<Attempt>> h, FamilyDial dial, Context::Ptr ctx,
                                 std::string network, IPList ips, std::string port, Settings opt, bool primary) {
  Attempt a;
  a.primary = primary;
  try {
    auto r = co_await dial(std::move(ctx), std::move(network), std::move(ips), std::move(port), std::move(opt));
    if (r) {
      a.conn = std::move(*r);
    } else {
      a.err = r.error();
    }
  } catch (const std::exception& e) {
    a.err = Error::New(e.what());
  }
  if (!h->Offer(a) && a.conn) a.conn->Close();
}

asio::awaitable<void> RaceTicks(std::shared_ptr<Handoff<Attempt>> h, std::shared_ptr<detail::Ticker> t) {
  for (;;) {
    if (auto awaited = co_await t->Next(); !awaited) break;
    Attempt a;
    a.tick = true;
    if (!h->Offer(a)) break;
  }
}

asio::awaitable<Result<net::ConnPtr>> dualStackDialContext(FamilyDial dial, Context::Ptr ctx, std::string network,
                                                           IPList ips, std::string port, Settings opt) {
  IPList v4, v6;
  for (const auto& ip : ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip);
  if (v4.empty() && v6.empty()) co_return ErrorNoIpAddress;
  if (v6.empty()) co_return co_await dial(ctx, network, v4, port, opt);
  if (v4.empty()) co_return co_await dial(ctx, network, v6, port, opt);

  auto ex = co_await asio::this_coro::executor;
  auto h = std::make_shared<Handoff<Attempt>>();
  auto ticker = NewTicker(ex, detail::kFallbackTimeout);
  const bool primary4 = opt.prefer != 6, primary6 = opt.prefer != 4;
  runtime::Spawn(ex, RaceFamily(h, dial, ctx, network, std::move(v4), port, opt, primary4), "dual-stack dial");
  runtime::Spawn(ex, RaceFamily(h, dial, ctx, network, std::move(v6), port, opt, primary6), "dual-stack dial");
  runtime::Spawn(ex, RaceTicks(h, ticker), "dual-stack ticker");

  auto finish = [&] {
    ticker->Stop();
    Abandon(*h);
  };
  net::ConnPtr fallback;
  std::deque<Error> errs;
  int pending = 2;
  for (;;) {
    auto a = co_await h->Take();
    if (!a) {
      finish();
      CloseLater(ex, fallback);
      co_return Error(std::make_error_code(std::errc::operation_canceled));
    }
    if (a->tick) {
      if (fallback) {
        finish();
        co_return fallback;
      }
      continue;
    }
    --pending;
    if (a->err) {
      auto e = Error::Wrap("connect failed", a->err);
      if (a->primary) {
        errs.push_front(e);
      } else {
        errs.push_back(e);
      }
    } else if (a->primary) {
      finish();
      CloseLater(ex, fallback);
      co_return a->conn;
    } else {
      fallback = a->conn;
    }
    if (pending == 0) {
      finish();
      if (fallback) co_return fallback;
      co_return Error::Join(std::vector<Error>(errs.begin(), errs.end()));
    }
  }
}

// ---- binding

Error bindIfaceToDialer(const std::string& name, SystemDialer& d) {
  auto ifc = iface::ResolveInterface(name);
  if (!ifc) return ifc.error();
  d.Controls.push_back(detail::BindIfaceControl(*ifc, netip::IPAddr()));
  return {};
}

Error fallbackBindIfaceToDialer(const std::string& name, SystemDialer& d, const std::string& network,
                                const netip::IPAddr& destination) {
  if (!destination.IsGlobalUnicast()) return {};
  uint16_t port = d.LocalAddr.IsValid() ? d.LocalAddr.Port() : 0;
  auto local = LookupLocalAddrFromIfaceName(name, network, destination, port);
  if (!local) return local.error();
  d.LocalAddr = *local;
  return {};
}

ControlFunc MarkControl(int32_t mark) {
  return [mark](std::string_view, std::string_view, int fd) -> Error {
    bool applied = false;
    // Routing marks never fail a socket.
    sockopt::RawConnMark(fd, mark, &applied);
    if (!applied) printMarkWarn();
    return {};
  };
}

void bindMarkToDialer(int32_t mark, SystemDialer& d) { d.Controls.push_back(MarkControl(mark)); }

bool FastOpenFromSystem() {
  std::ifstream f("/proc/sys/net/ipv4/tcp_fastopen");
  int v = 0;
  if (!(f >> v)) return false;
  return (v & 1) != 0;
}

asio::awaitable<Result<net::ConnPtr>> dialOneIP(Context::Ptr ctx, std::string network, netip::IPAddr ip,
                                                std::string port, Settings opt) {
  auto converted = ProcessResolver()->LookupIP4P(std::move(ip), std::move(port));
  const netip::IPAddr dst = std::move(converted.first);
  std::string address = netip::JoinHostPort(dst.String(), converted.second);
  SystemDialer d;
  if (opt.netDialer) {
    auto sys = std::dynamic_pointer_cast<SystemDialer>(opt.netDialer);
    if (!sys) co_return co_await opt.netDialer->DialContext(ctx, network, address);
    d = *sys;
  }
  keepalive::setNetDialer(d.KeepAlive);
  d.MPTCP = opt.mpTcp;

  std::string name = opt.interfaceName;
  if (name.empty()) name = GlobalInterface.Load();
  if (name.empty()) {
    if (auto finder = GlobalInterfaceFinder.Load()) name = finder->FindInterfaceName(dst);
  }
  if (!name.empty()) {
    Error err = opt.fallbackBind ? fallbackBindIfaceToDialer(name, d, network, dst) : bindIfaceToDialer(name, d);
    if (err) co_return err;
  }
  int32_t mark = opt.routingMark != 0 ? opt.routingMark : GlobalRoutingMark.Load();
  if (mark != 0) bindMarkToDialer(mark, d);

  if (opt.tfo && FastOpenAvailable()) {
    auto ex = co_await asio::this_coro::executor;
    co_return detail::dialTFO(ex, std::move(d), std::move(network), std::move(address));
  }
  co_return co_await d.DialContext(ctx, network, address);
}

// The lookup a network asks for: one family for the 4 and 6 networks, both otherwise.
asio::awaitable<Result<IPList>> lookupHost(Context::Ptr ctx, std::string network, std::string host,
                                           HostResolverPtr r) {
  if (network == "tcp4" || network == "udp4") co_return co_await r->LookupIPv4(std::move(ctx), std::move(host));
  if (network == "tcp6" || network == "udp6") co_return co_await r->LookupIPv6(std::move(ctx), std::move(host));
  co_return co_await r->LookupIP(std::move(ctx), std::move(host));
}

// ---- listening

bool listenAddressIsLoopback(std::string_view address) {
  std::string_view host, port;
  if (!netip::SplitHostPort(address, host, port)) host = address;
  auto ip = netip::IPAddr::Parse(host);
  return ip && ip->Unmap().IsLoopback();
}

Result<std::string> fallbackBindIfaceToListenConfig(const std::string& name, const std::string& network,
                                                    const std::string& address) {
  std::string_view host, port = "0";
  if (!netip::SplitHostPort(address, host, port)) port = "0";
  uint16_t p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || ptr != port.data() + port.size()) p = 0;
  auto local = LookupLocalAddrFromIfaceName(name, network, netip::IPAddr(), p);
  if (!local) return local.error();
  return local->String();
}

Error bindIfaceToListenConfig(const std::string& name, ListenConfig& lc, const netip::AddrPort& remote) {
  auto ifc = iface::ResolveInterface(name);
  if (!ifc) return ifc.error();
  lc.Controls.push_back(detail::BindIfaceControl(*ifc, remote.addr));
  return {};
}

// The listen settings and the (possibly replaced) local address.
Result<std::pair<ListenConfig, std::string>> makeListenConfig(const std::string& network, std::string address,
                                                              const netip::AddrPort& remote, const Settings& opt) {
  ListenConfig lc;
  if (opt.addrReuse) {
    lc.Controls.push_back(
        [](std::string_view, std::string_view, int fd) -> Error { return sockopt::RawConnReuseaddr(fd); });
  }
  const netip::IPAddr rip = remote.addr.Unmap();
  std::string name = opt.interfaceName;
  if (name.empty()) name = GlobalInterface.Load();
  if (name.empty()) {
    if (auto finder = GlobalInterfaceFinder.Load()) name = finder->FindInterfaceName(rip);
  }
  if (!name.empty() && !rip.IsLoopback() && !listenAddressIsLoopback(address)) {
    if (opt.fallbackBind) {
      auto a = fallbackBindIfaceToListenConfig(name, network, address);
      if (!a) return a.error();
      address = std::move(*a);
    } else if (auto err = bindIfaceToListenConfig(name, lc, remote)) {
      return err;
    }
  }
  int32_t mark = opt.routingMark != 0 ? opt.routingMark : GlobalRoutingMark.Load();
  if (mark != 0) lc.Controls.push_back(MarkControl(mark));
  return std::pair<ListenConfig, std::string>(std::move(lc), std::move(address));
}

}  // namespace

Error ICMPControl(const netip::IPAddr& destination, int fd) {
  std::string name = GlobalInterface.Load();
  if (name.empty()) {
    if (auto finder = GlobalInterfaceFinder.Load()) name = finder->FindInterfaceName(destination);
  }
  if (!name.empty()) {
    auto ifc = iface::ResolveInterface(name);
    if (!ifc) return ifc.error();
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, (*ifc)->Name.data(),
                     static_cast<socklen_t>((*ifc)->Name.size())) != 0) {
      return Error::Wrap("bind ping socket", SysError(errno));
    }
  }
  if (int32_t mark = GlobalRoutingMark.Load(); mark != 0) MarkControl(mark)("ip", "", fd);
  return {};
}

namespace detail {

void SetTickerFactory(TickerFactory f) { g_ticker_factory.Store(std::move(f)); }

ControlFunc BindIfaceControl(iface::InterfacePtr ifc, netip::IPAddr destination) {
  return [ifc = std::move(ifc), destination = std::move(destination)](std::string_view network,
                                                                       std::string_view address, int fd) -> Error {
    auto ap = ParseAddrPort(address);
    if (ap && !ap->addr.IsGlobalUnicast()) return {};
    if (fd < 0) return Error(NetErrc::closed);
    // One option binds the socket for both families; its outcome stands
    // for the IPv6 and the IPv4 binding alike.
    int r = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifc->Name.data(), static_cast<socklen_t>(ifc->Name.size()))
                ? errno
                : 0;
    Error e6 = r ? Error::Wrap("bind6", SysError(r)) : Error();
    Error e4 = r ? Error::Wrap("bind4", SysError(r)) : Error();
    if (network == "ip4" || network == "tcp4" || network == "udp4") return e4;
    if (network == "ip6" || network == "tcp6") return e6;
    if (network == "udp6") {
      bool unspecified = !ap || ap->addr.IsUnspecified();
      if (e6 && unspecified && destination.Unmap().Is4()) {
        if (!e4) return {};
        return Error::WithCause(e6.Message() + " (" + e4.Message() + ")", e6);
      }
      return e6;
    }
    return {};
  };
}

}  // namespace detail

// ---- options

Option WithInterface(std::string name) {
  return [name = std::move(name)](Settings& o) { o.interfaceName = name; };
}
Option WithFallbackBind(bool fallback) {
  return [fallback](Settings& o) { o.fallbackBind = fallback; };
}
Option WithAddrReuse(bool reuse) {
  return [reuse](Settings& o) { o.addrReuse = reuse; };
}
Option WithRoutingMark(int32_t mark) {
  return [mark](Settings& o) { o.routingMark = mark; };
}
Option WithResolver(resolver::ResolverPtr r) { return WithResolver(HostResolverPtr(std::make_shared<FacadeResolver>(std::move(r)))); }

Option WithResolver(HostResolverPtr r) {
  return [r = std::move(r)](Settings& o) { o.resolver = r; };
}
Option WithNetDialer(NetDialerPtr d) {
  return [d = std::move(d)](Settings& o) { o.netDialer = d; };
}
Option WithOnlySingleStack(bool isIPv4) {
  return [isIPv4](Settings& o) { o.network = isIPv4 ? 4 : 6; };
}
Option WithPreferIPv4() {
  return [](Settings& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](Settings& o) { o.prefer = 6; };
}
Option WithTFO(bool tfo) {
  return [tfo](Settings& o) { o.tfo = tfo; };
}
Option WithMPTCP(bool mptcp) {
  return [mptcp](Settings& o) { o.mpTcp = mptcp; };
}
Option WithOption(Settings rec) {
  return [rec = std::move(rec)](Settings& o) { o = rec; };
}
Option WithOptions(std::vector<Option> options) {
  return [options = std::move(options)](Settings& o) {
    for (const auto& f : options) {
      if (f) f(o);
    }
  };
}

Settings applyOptions(const std::vector<Option>& options) {
  Settings o;
  for (const auto& f : options) {
    if (f) f(o);
  }
  return o;
}

// ---- operations

asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address,
                                                  std::vector<Option> options) {
  if (!ctx) ctx = Context::Background();
  Settings opt = applyOptions(options);
  if (opt.network == 4 || opt.network == 6) {
    network = std::string(Contains(network, "tcp") ? "tcp" : "udp") + std::to_string(opt.network);
  }
  std::string_view host, port;
  std::string split_err;
  if (!netip::SplitHostPort(address, host, port, &split_err)) co_return Error::New(split_err);
  HostResolverPtr r = opt.resolver ? opt.resolver : ProcessResolver();
  auto ips = co_await lookupHost(ctx, network, std::string(host), r);
  if (!ips) co_return Error::Wrap("dns resolve failed", ips.error());
  IPList list = std::move(*ips);
  for (auto& ip : list) ip = ip.Unmap();
  std::string p(port);

  const bool concurrent = GlobalTCPConcurrent.Load();
  const bool dual = network == "tcp" || network == "udp";
  const bool oneFamily = network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6";
  if (list.size() == 1 && (dual || oneFamily)) {
    // One address, as most dials have: what the stacks below would do with
    // it, without their frames and copies. A serial dial joins its errors.
    auto r = co_await dialOneIP(ctx, network, list[0], p, opt);
    if (r || concurrent) co_return r;
    co_return Error::Join({r.error()});
  }
  if (dual) {
    if (!concurrent) co_return co_await dualStackDialContext(serialDialContext, ctx, network, list, p, opt);
    if (opt.prefer == 4 || opt.prefer == 6) {
      co_return co_await dualStackDialContext(parallelDialContext, ctx, network, list, p, opt);
    }
    co_return co_await parallelDialContext(ctx, network, list, p, opt);
  }
  if (oneFamily) {
    if (concurrent) co_return co_await parallelDialContext(ctx, network, list, p, opt);
    co_return co_await serialDialContext(ctx, network, list, p, opt);
  }
  co_return ErrorInvalidedNetworkStack;
}

asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                         netip::AddrPort rAddrPort, std::vector<Option> options) {
  auto ex = co_await asio::this_coro::executor;
  Settings opt = applyOptions(options);
  auto lc = makeListenConfig(network, std::move(address), rAddrPort, opt);
  if (!lc) co_return lc.error();
  co_return lc->first.ListenPacket(ex, network, lc->second);
}

asio::awaitable<Result<net::ListenerPtr>> Listen(Context::Ptr ctx, std::string network, std::string address,
                                                 std::vector<Option> options) {
  auto ex = co_await asio::this_coro::executor;
  Settings opt = applyOptions(options);
  auto lc = makeListenConfig(network, std::move(address), netip::AddrPort{}, opt);
  if (!lc) co_return lc.error();
  co_return lc->first.Listen(ex, network, lc->second);
}

asio::awaitable<Result<net::ConnPtr>> Dialer::DialContext(Context::Ptr ctx, std::string network,
                                                         std::string address) {
  return dialer::DialContext(std::move(ctx), std::move(network), std::move(address), {WithOption(Opt)});
}

asio::awaitable<Result<net::PacketConnPtr>> Dialer::ListenPacket(Context::Ptr ctx, std::string network,
                                                                std::string address, netip::AddrPort remote) {
  return dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), std::move(remote),
                              {WithOption(Opt)});
}

Dialer NewDialer(std::vector<Option> options) {
  Dialer d;
  d.Opt = applyOptions(options);
  return d;
}

Result<net::Address> LookupLocalAddrFromIfaceName(std::string_view ifaceName, std::string_view network,
                                                  const netip::IPAddr& destination, uint16_t port) {
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) return ifc.error();
  const netip::IPAddr dst = destination.Unmap();
  auto pick = [&]() -> Result<netip::Prefix> {
    if (network == "tcp4" || network == "udp4") return (*ifc)->PickIPv4Addr(dst);
    if (network == "tcp6" || network == "udp6") return (*ifc)->PickIPv6Addr(dst);
    if (dst.IsValid() && !dst.Is4()) return (*ifc)->PickIPv6Addr(dst);
    return (*ifc)->PickIPv4Addr(dst);
  };
  auto picked = pick();
  if (!picked) return picked.error();
  netip::AddrPort ap{picked->Addr(), port};
  if (network.starts_with("tcp")) return net::Address::TCP(ap);
  if (network.starts_with("udp")) return net::Address::UDP(ap);
  return iface::ErrAddrNotFound;
}

bool FastOpenAvailable() {
  static const bool available = FastOpenFromSystem();
  return available;
}

void printMarkWarn() {
  static std::once_flag once;
  std::call_once(once, [] { log::Warnln("Routing mark on socket is not supported on current platform"); });
}

}  // namespace veltrane::dialer
