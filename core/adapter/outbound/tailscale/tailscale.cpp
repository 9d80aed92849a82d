#include "core/adapter/outbound/tailscale/tailscale.h"

#include "core/adapter/outbound/registry.h"
#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/utils.h"
#include "core/component/ca/ca.h"
#include "core/component/dialer/detail.h"
#include "core/component/dialer/dialer.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/path.h"
#include "core/constant/version.h"
#include "core/dns/resolver.h"
#include "core/log/log.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace veltrane::adapter::outbound::tailscale {

void TailscaleOption::Describe(structure::Record<TailscaleOption>& r) {
  using O = TailscaleOption;
  DescribeNamed(r);
  r.Field("Hostname", &O::Hostname, R"(proxy:"hostname,omitempty")");
  r.Field("AuthKey", &O::AuthKey, R"(proxy:"auth-key,omitempty")");
  r.Field("ControlURL", &O::ControlURL, R"(proxy:"control-url,omitempty")");
  r.Field("StateDir", &O::StateDir, R"(proxy:"state-dir,omitempty")");
  r.Field("Ephemeral", &O::Ephemeral, R"(proxy:"ephemeral,omitempty")");
  r.Field("UDP", &O::UDP, R"(proxy:"udp,omitempty")");
  r.Field("AcceptRoutes", &O::AcceptRoutes, R"(proxy:"accept-routes,omitempty")");
  r.Field("ExitNode", &O::ExitNode, R"(proxy:"exit-node,omitempty")");
  r.Field("ExitNodeAllowLANAccess", &O::ExitNodeAllowLANAccess, R"(proxy:"exit-node-allow-lan-access,omitempty")");
}

std::string IPNVersion() {
  return fmt::format("{}-{}-{}", utils::TrimSpace(ts::LibraryVersion()), constant::EngineName,
                     constant::EngineVersion);
}

namespace {

// Before any thread starts: the node library reads its environment once,
// and every node reports the engine in its host information.
const bool kProgramStart = [] {
  ::setenv("TS_NO_LOGS_NO_SUPPORT", "true", 1);
  ts::RegisterHostinfoHook([](ts::Hostinfo& hi) { hi.IPNVersion = IPNVersion(); });
  return true;
}();

constexpr std::chrono::seconds kPrefsTimeout{30};

const Error ErrClosed = Error::New("tailscale outbound closed");

constexpr std::string_view kAutoPrefix = "auto:";

std::string ErrText(const Error& e) {
  if (!e) return "<nil>";
  return e.Message();
}

// The state directory holds the node's keys: only its owner may enter it.
Error PrepareStateDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p(dir);
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  if (ec) return Error::Format("tailscale: create state-dir: {}", ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::Format("tailscale: create state-dir: {}", std::strerror(errno));
  if (::chmod(dir.c_str(), 0700) != 0) return Error::Format("tailscale: create state-dir: {}", std::strerror(errno));
  return {};
}

// One dial of the dialer inside the tailnet: from the node's address of the
// destination's family.
asio::awaitable<Result<net::ConnPtr>> DialOnStack(ts::StackPtr stack, netip::IPAddr v4, netip::IPAddr v6,
                                                  Context::Ptr ctx, std::string address) {
  auto dst = dialer::detail::ParseAddrPort(address);
  if (!dst) co_return Error::Format("ParseAddrPort({}): not an IP and port", textfmt::Quote(address));
  netip::IPAddr local = v4;
  if (dst->addr.Is6() && !dst->addr.Is4In6()) local = v6;
  const netip::AddrPort from{local, 0};
  co_return co_await stack->DialTCP(std::move(ctx), from, *dst);
}

}  // namespace

bool tailscaleExitNodeNeedsStatus(const TailscaleOption& o) {
  if (o.ExitNode.empty()) return false;
  if (o.ExitNode.size() > kAutoPrefix.size() && o.ExitNode.starts_with(kAutoPrefix)) return false;
  return true;
}

std::optional<ts::MaskedPrefs> buildTailscaleMaskedPrefs(const TailscaleOption& o) {
  ts::MaskedPrefs p;
  bool marked = false;
  if (o.AcceptRoutes) {
    p.RouteAll = *o.AcceptRoutes;
    marked = true;
  }
  if (o.ExitNode.size() > kAutoPrefix.size() && o.ExitNode.starts_with(kAutoPrefix)) {
    p.AutoExitNode = o.ExitNode.substr(kAutoPrefix.size());
    marked = true;
  }
  if (o.ExitNodeAllowLANAccess && !tailscaleExitNodeNeedsStatus(o)) {
    p.ExitNodeAllowLANAccess = *o.ExitNodeAllowLANAccess;
    return p;
  }
  if (marked) return p;
  return std::nullopt;
}

Tailscale::Tailscale(const BaseOption& base, TailscaleOption option) : Base(base), option_(std::move(option)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  auto [init, close] = Context::WithCancel(Context::Background());
  backendInitCh_ = init;
  backendInitClose_ = close;
}

Tailscale::~Tailscale() {
  cancel_();
  if (unregisterDNSResolver_) unregisterDNSResolver_();
}

void Tailscale::logf(bool debug, const std::string& line) const {
  if (debug) {
    log::Debugln("[Tailscale]({}) {}", Name(), line);
  } else {
    log::Infoln("[Tailscale]({}) {}", Name(), line);
  }
}

Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption option) {
  if (option.StateDir.empty()) option.StateDir = "tailscale";
  auto& paths = constant::Path();
  option.StateDir = paths.Resolve(option.StateDir);
  if (!paths.IsSafePath(option.StateDir)) return paths.ErrNotSafePath(option.StateDir).ToError();

  std::string addr = option.ControlURL;
  if (addr.empty()) addr = "tailscale";
  BaseOption b = NewBaseOption(option.Name, addr, constant::AdapterType::kTailscale, option.UDP, option.Basic);
  b.TFO = b.MPTCP = false;
  auto a = std::make_shared<Tailscale>(b, option);
  a->SetDialer(a->option_.Basic.NewDialer(a->DialOptions()));

  std::weak_ptr<Tailscale> weak = a;
  ts::Settings& s = a->settings_;
  s.Dir = a->option_.StateDir;
  s.Hostname = a->option_.Hostname;
  s.AuthKey = a->option_.AuthKey;
  s.ControlURL = a->option_.ControlURL;
  s.Ephemeral = a->option_.Ephemeral;
  const std::string name = a->Name();
  s.UserLogf = [name](const std::string& line) { log::Infoln("[Tailscale]({}) {}", name, line); };
  s.Logf = [name](const std::string& line) { log::Debugln("[Tailscale]({}) {}", name, line); };
  auto d = a->GetDialer();
  s.SystemDialer = [name, d](Context::Ptr ctx, std::string network,
                             std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
    return [](std::string name, std::shared_ptr<constant::Dialer> d, Context::Ptr ctx, std::string network,
              std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
      log::Debugln("[Tailscale]({}) SystemDialer: start dial {} {}", name, network, address);
      auto c = co_await d->DialContext(std::move(ctx), network, address);
      Error err;
      if (!c) err = c.error();
      log::Debugln("[Tailscale]({}) SystemDialer: finish dial {} {}, err: {}", name, network, address, ErrText(err));
      co_return c;
    }(name, d, std::move(ctx), std::move(network), std::move(address));
  };
  s.SystemPacketListener = [name, d](Context::Ptr ctx, std::string network,
                                     std::string address) -> asio::awaitable<Result<net::PacketConnPtr>> {
    return [](std::string name, std::shared_ptr<constant::Dialer> d, Context::Ptr ctx, std::string network,
              std::string address) -> asio::awaitable<Result<net::PacketConnPtr>> {
      log::Debugln("[Tailscale]({}) SystemPacketListener: start listen {} {}", name, network, address);
      const netip::AddrPort noRemote;
      auto pc = co_await d->ListenPacket(std::move(ctx), network, address, noRemote);
      Error err;
      if (!pc) err = pc.error();
      log::Debugln("[Tailscale]({}) SystemPacketListener: finish listen {} {}, err: {}", name, network, address,
                   ErrText(err));
      co_return pc;
    }(name, d, std::move(ctx), std::move(network), std::move(address));
  };
  s.LookupHook = [name](Context::Ptr ctx, std::string host) -> asio::awaitable<Result<std::vector<netip::IPAddr>>> {
    return [](std::string name, Context::Ptr ctx,
              std::string host) -> asio::awaitable<Result<std::vector<netip::IPAddr>>> {
      log::Debugln("[Tailscale]({}) LookupHook: start lookup {}", name, host);
      resolver::ResolverPtr proxyResolver = resolver::GlobalProxyResolver.Load();
      auto ips = co_await resolver::LookupIPWithResolver(std::move(ctx), host, proxyResolver);
      std::vector<std::string> texts;
      if (ips) {
        for (const auto& ip : *ips) texts.push_back(ip.String());
      }
      Error err;
      if (!ips) err = ips.error();
      log::Debugln("[Tailscale]({}) LookupHook: finish lookup {}, ips: {}, err: {}", name, host, textfmt::ListV(texts),
                   ErrText(err));
      co_return ips;
    }(name, std::move(ctx), std::move(host));
  };
  s.ExtraRootCAs = ca::GetCertPool();

  auto node = ts::ShippedNode()(s);
  if (!node) return node.error();
  a->server_ = *node;

  dns::Config c;
  dns::NameServer ns;
  ns.Net = "tailscale";
  ns.Addr = name;
  c.Main.push_back(std::move(ns));
  c.IPv6 = true;
  a->dnsResolver_ = dns::NewResolver(std::move(c));

  a->unregisterDNSResolver_ = dns::RegisterTailscaleDnsClient(
      name, std::make_shared<dns::OutboundDNSClient<Tailscale>>("tailscale://" + name, weak, ErrClosed));
  return a;
}

Error Tailscale::SetNodeFactoryForTest(const ts::NodeFactory& f) {
  auto node = f(settings_);
  if (!node) return node.error();
  server_ = *node;
  return {};
}

Error Tailscale::start(bool& didStart) {
  std::lock_guard lk(startMu_);
  didStart = false;
  if (startDone_) return startErr_;
  startDone_ = true;
  didStart = true;
  if (Error e = PrepareStateDir(option_.StateDir)) {
    startErr_ = e;
    setBackendInitialized(e);
    return e;
  }
  if (Error e = server_->Start()) {
    startErr_ = e;
    setBackendInitialized(e);
    return e;
  }
  serverStarted_ = true;
  return {};
}

asio::awaitable<Error> Tailscale::ensureStarted(Context::Ptr ctx) {
  // The start's node step is synchronous; the preference edit that follows
  // it runs once, by whichever caller took the start.
  bool first = false;
  Error err = start(first);
  if (err) co_return err;
  if (first) {
    auto [pctx, release] = Context::WithTimeout(ctx_, kPrefsTimeout);
    Error perr = co_await applyPrefs(pctx);
    release();
    if (perr) {
      {
        std::lock_guard lk(startMu_);
        startErr_ = perr;
      }
      setBackendInitialized(perr);
      co_return perr;
    }
    auto self = std::static_pointer_cast<Tailscale>(shared_from_this());
    auto run = [](std::shared_ptr<Tailscale> o) -> asio::awaitable<void> { co_await o->watchBackendState(); };
    runtime::Spawn(runtime::BackgroundExecutor(), run(self), "tailscale watcher");
  }
  {
    std::lock_guard lk(startMu_);
    if (startErr_) co_return startErr_;
  }
  co_return co_await waitBackendInitialized(ctx);
}

void Tailscale::setBackendInitialized(Error err) {
  std::call_once(backendInitOnce_, [&] {
    backendInitErr_ = std::move(err);
    backendInitClose_();
  });
}

asio::awaitable<Error> Tailscale::waitBackendInitialized(Context::Ptr ctx) {
  if (!backendInitCh_->Done() && !ctx_->Done() && !ctx->Done()) {
    auto ex = co_await asio::this_coro::executor;
    auto [w, wake] = Context::WithCancel(ctx);
    auto h1 = backendInitCh_->AfterFunc(ex, wake);
    auto h2 = ctx_->AfterFunc(ex, wake);
    co_await w->Wait();
    h1->Stop();
    h2->Stop();
    wake();
  }
  if (backendInitCh_->Done()) co_return backendInitErr_;
  if (ctx_->Done()) co_return ctx_->Err();
  co_return ctx->Err();
}

asio::awaitable<void> Tailscale::watchBackendState() {
  auto lc = server_->Local();
  if (!lc) {
    setBackendInitialized(lc.error());
    co_return;
  }
  auto watcher = co_await (*lc)->WatchIPNBus(ctx_, true);
  if (!watcher) {
    setBackendInitialized(watcher.error());
    co_return;
  }
  const bool needsStatus = tailscaleExitNodeNeedsStatus(option_);
  bool initialized = false;
  for (;;) {
    auto n = co_await (*watcher)->Next();
    if (!n) {
      setBackendInitialized(n.error());
      break;
    }
    if (!n->State) continue;
    if (!initialized && *n->State != ts::BackendState::kNoState) {
      initialized = true;
      setBackendInitialized(Error{});
      if (!needsStatus) break;
    }
    if (initialized && *n->State == ts::BackendState::kRunning) {
      Error e = co_await applyExitNodePrefs(ctx_);
      if (e) log::Warnln("[Tailscale]({}) set exit node failed: {}", Name(), e.Message());
      break;
    }
  }
  (*watcher)->Close();
}

asio::awaitable<Error> Tailscale::applyPrefs(Context::Ptr ctx) {
  auto prefs = buildTailscaleMaskedPrefs(option_);
  if (!prefs) co_return Error{};
  auto lc = server_->Local();
  if (!lc) co_return lc.error();
  co_return co_await (*lc)->EditPrefs(ctx, *prefs);
}

asio::awaitable<Error> Tailscale::applyExitNodePrefs(Context::Ptr parent) {
  auto [ctx, release] = Context::WithTimeout(parent, kPrefsTimeout);
  auto lc = server_->Local();
  if (!lc) {
    release();
    co_return lc.error();
  }
  auto st = co_await (*lc)->GetStatus(ctx);
  if (!st) {
    release();
    co_return st.error();
  }
  ts::MaskedPrefs p;
  if (option_.ExitNodeAllowLANAccess) p.ExitNodeAllowLANAccess = *option_.ExitNodeAllowLANAccess;
  auto ip = (*lc)->ExitNodeIPFromArg(*st, option_.ExitNode);
  if (!ip) {
    release();
    co_return ip.error();
  }
  p.ExitNodeIP = *ip;
  Error e = co_await (*lc)->EditPrefs(ctx, p);
  release();
  co_return e;
}

asio::awaitable<Result<constant::ConnPtr>> Tailscale::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  if (Error e = co_await ensureStarted(ctx)) co_return e;
  auto stack = co_await server_->UserspaceStack(ctx);
  if (!stack) co_return stack.error();
  auto [v4, v6] = server_->TailscaleIPs();
  ts::StackPtr s = *stack;
  auto nd = std::make_shared<dialer::NetDialerFunc>(
      [s, v4 = v4, v6 = v6](Context::Ptr c, std::string, std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
        return DialOnStack(s, v4, v6, std::move(c), std::move(address));
      });
  std::vector<dialer::Option> opts = DialOptions();
  opts.push_back(dialer::WithResolver(dnsResolver_));
  opts.push_back(dialer::WithNetDialer(nd));
  dialer::Dialer d = dialer::NewDialer(std::move(opts));
  std::string address = metadata->RemoteAddress();
  auto c = co_await d.DialContext(ctx, "tcp", address);
  if (!c) co_return c.error();
  if (!*c) co_return Error::New("conn is nil");
  co_return NewConn(std::move(*c), *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Tailscale::ListenPacketContext(Context::Ptr ctx,
                                                                               constant::MetadataPtr metadata) {
  if (Error e = co_await ensureStarted(ctx)) co_return e;
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  auto [v4, v6] = server_->TailscaleIPs();
  netip::IPAddr local = v4;
  if (metadata->DstIP.Is6()) local = v6;
  std::string address = netip::JoinHostPort(local.String(), "0");
  auto pc = co_await server_->ListenPacket("udp", address);
  if (!pc) co_return pc.error();
  if (!*pc) co_return Error::New("packetConn is nil");
  co_return NewPacketConn(std::move(*pc), shared_from_this());
}

asio::awaitable<Error> Tailscale::ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) {
  if (metadata->Host.empty()) co_return Error{};
  auto ip = co_await resolvePreferredIP(ctx, metadata->Host, Prefer(), dnsResolver_);
  if (!ip) co_return Error::Wrap("can't resolve ip", ip.error());
  metadata->DstIP = *ip;
  co_return Error{};
}

asio::awaitable<Result<dnsmsg::Msg>> Tailscale::ExchangeDNS(Context::Ptr ctx, const dnsmsg::Msg& query) {
  if (query.Question.empty()) co_return Error::New("should have one question at least");
  if (Error e = co_await ensureStarted(ctx)) co_return e;
  const dnsmsg::Question q = query.Question.front();
  std::string_view typeName = dnsmsg::TypeName(q.Type);
  if (typeName.empty()) co_return Error::Format("unsupported query type: {}", q.Type);
  auto lc = server_->Local();
  if (!lc) co_return lc.error();
  std::string type(typeName);
  auto packed = co_await (*lc)->QueryDNS(ctx, q.Name, std::move(type));
  if (!packed) co_return packed.error();
  auto reply = dnsmsg::Unpack(*packed);
  if (!reply) co_return reply.error();
  reply->Id = query.Id;
  co_return std::move(*reply);
}

constant::ProxyInfo Tailscale::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error Tailscale::Close() {
  cancel_();
  if (unregisterDNSResolver_) {
    unregisterDNSResolver_();
    unregisterDNSResolver_ = nullptr;
  }
  bool started = false;
  {
    std::lock_guard lk(startMu_);
    if (!startDone_) {
      startDone_ = true;
      startErr_ = ErrClosed;
    }
    started = serverStarted_;
  }
  if (server_ && started) return server_->Close();
  return {};
}

VELTRANE_REGISTER(ProxyKind, "tailscale", MakeConstructor<TailscaleOption>(NewTailscale));

}  // namespace veltrane::adapter::outbound::tailscale
