#include "core/adapter/outbound/zerotier/zerotier.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/vpn/frame.h"
#include "core/common/crypto/hash.h"
#include "core/common/textfmt/textfmt.h"
#include "core/component/dialer/detail.h"
#include "core/component/dialer/dialer.h"
#include "core/component/iface/iface.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/path.h"
#include "core/log/log.h"

#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <sys/stat.h>

namespace veltrane::adapter::outbound::zerotier {

const char* const kDefaultTCPFallbackRelay = "192.0.2.1:443";
const Error ErrClosed = Error::New("ZeroTier outbound closed");

namespace {

const Error ErrStale = Error::New("stale ZeroTier network configuration");

constexpr size_t kFrameQueue = 2048;
constexpr auto kDropReportEvery = std::chrono::seconds(10);
constexpr auto kCollisionHoldOff = std::chrono::seconds(30);

std::string Seconds(std::chrono::steady_clock::duration d) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}


std::string PrefixList(const std::vector<netip::Prefix>& ps) {
  std::vector<std::string> t;
  for (const auto& p : ps) t.push_back(p.String());
  return textfmt::ListV(t);
}

// Equal counts, and every old prefix paired with an equal new one.
bool SameAddressSet(const std::vector<netip::Prefix>& a, const std::vector<netip::Prefix>& b) {
  if (a.size() != b.size()) return false;
  std::vector<bool> used(b.size(), false);
  for (const auto& p : a) {
    bool found = false;
    for (size_t i = 0; i < b.size(); i++) {
      if (!used[i] && b[i] == p) {
        used[i] = found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool IsClosedCause(const Error& e) {
  return e.Is(NetErrc::closed) || e.Is(std::make_error_code(std::errc::bad_file_descriptor));
}

Error MakeStateDir(const std::string& dir) {
  std::filesystem::path p(dir);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      return Error::Wrap("create ZeroTier state directory",
                         Error(std::error_code(errno, std::generic_category())));
  }
  return {};
}

// The outbound-packet tasks of every stack run on one thread of their own.
// It lives as long as the process: a stack (and the reader state it keeps
// on this executor) may outlive the outbound that made it.
asio::any_io_executor PacketLoop() {
  static asio::io_context* io = [] {
    auto* c = new asio::io_context(1);
    std::thread([c] {
      ::pthread_setname_np(::pthread_self(), "zt-packets");
      auto work = asio::make_work_guard(*c);
      c->run();
    }).detach();
    return c;
  }();
  return io->get_executor();
}

}  // namespace

struct ZeroTier::DropCounter {
  std::mutex mu;
  uint64_t count = 0;
  std::optional<std::chrono::steady_clock::time_point> lastReport;
};

struct ZeroTier::Runtime {
  Context::Ptr ctx;
  Context::CancelFunc cancel;
  std::mutex mu;  // node and the fields below it, set once the node exists
  zt::NodePtr node;
  std::atomic<bool> nodeSet{false};
  uint64_t nodeAddress = 0;
  zt::IPLinkPtr ipLink;
  zt::WireTransportPtr wire;
  std::vector<std::thread> workers;
  DropCounter drops;

  zt::NodePtr Node() {
    std::lock_guard lk(mu);
    return node;
  }
  // Cancel, end the wire transport's tasks, join the workers, close the
  // node, then the stack.
  Error close(const ipstack::ipStackPtr& stack) {
    cancel();
    zt::WireTransportPtr w;
    zt::NodePtr n;
    std::vector<std::thread> ws;
    {
      std::lock_guard lk(mu);
      w = wire;
      n = node;
      ws.swap(workers);
    }
    if (w) {
      w->Close();
      w->Wait();
    }
    for (auto& t : ws)
      if (t.joinable()) t.join();
    if (n) n->Close();
    if (stack) stack->Close();
    return {};
  }
};

int EffectiveMTU(uint32_t configMTU, int64_t limit) {
  int64_t m = configMTU == 0 ? 2800 : int64_t(configMTU);
  m = std::clamp<int64_t>(m, 1280, 10000);
  if (limit > 0 && limit < m) m = limit;
  return int(m);
}

void ZeroTierOrbitOption::Describe(structure::Record<ZeroTierOrbitOption>& r) {
  r.Field("World", &ZeroTierOrbitOption::World, R"(proxy:"world")");
  r.Field("Seed", &ZeroTierOrbitOption::Seed, R"(proxy:"seed")");
}

void ZeroTierOption::Describe(structure::Record<ZeroTierOption>& r) {
  using O = ZeroTierOption;
  DescribeNamed(r);
  r.Field("Network", &O::Network, R"(proxy:"network")");
  r.Field("StateDir", &O::StateDir, R"(proxy:"state-dir,omitempty")");
  r.Field("IdentitySecret", &O::IdentitySecret, R"(proxy:"identity-secret,omitempty")");
  r.Field("Planet", &O::Planet, R"(proxy:"planet,omitempty")");
  r.Field("MTU", &O::MTU, R"(proxy:"mtu,omitempty")");
  r.Field("IPStackRaw", &O::IPStackRaw, R"(proxy:"ip-stack,omitempty")");
  r.Field("PhysicalMTU", &O::PhysicalMTU, R"(proxy:"physical-mtu,omitempty")");
  r.Field("UDP", &O::UDP, R"(proxy:"udp,omitempty")");
  r.Field("RemoteDnsResolve", &O::RemoteDnsResolve, R"(proxy:"remote-dns-resolve,omitempty")");
  r.Field("Dns", &O::Dns, R"(proxy:"dns,omitempty")");
  r.Field("LowBandwidth", &O::LowBandwidth, R"(proxy:"low-bandwidth,omitempty")");
  r.Field("EncryptedHello", &O::EncryptedHello, R"(proxy:"encrypted-hello,omitempty")");
  r.Field("PrimaryPort", &O::PrimaryPort, R"(proxy:"primary-port,omitempty")");
  r.Field("SecondaryPort", &O::SecondaryPort, R"(proxy:"secondary-port,omitempty")");
  r.Field("TCPFallbackMode", &O::TCPFallbackMode, R"(proxy:"tcp-fallback-mode,omitempty")");
  r.Field("TCPFallbackRelay", &O::TCPFallbackRelay, R"(proxy:"tcp-fallback-relay,omitempty")");
  r.Field("Orbit", &O::Orbit, R"(proxy:"orbit,omitempty")");
  r.Field("RemoteTraceTarget", &O::RemoteTraceTarget, R"(proxy:"remote-trace-target,omitempty")");
  r.Field("RemoteTraceLevel", &O::RemoteTraceLevel, R"(proxy:"remote-trace-level,omitempty")");
}

ZeroTier::ZeroTier(const BaseOption& base, ZeroTierOption option, zt::LibraryPtr lib)
    : Base(base), option_(std::move(option)), lib_(std::move(lib)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  auto [ev, fire] = Context::WithCancel(Context::Background());
  stateCh_ = ev;
  fireState_ = fire;
  now_ = [] { return std::chrono::steady_clock::now(); };
}

ZeroTier::~ZeroTier() { Close(); }

Result<std::shared_ptr<ZeroTier>> NewZeroTier(ZeroTierOption option) {
  return NewZeroTierWithLibrary(std::move(option), zt::ShippedLibrary());
}

Result<std::shared_ptr<ZeroTier>> NewZeroTierWithLibrary(ZeroTierOption o, zt::LibraryPtr lib) {
  auto nwid = zt::ParseNetworkID(o.Network);
  if (!nwid) return nwid.error();
  zt::Identity identity;
  if (!o.IdentitySecret.empty()) {
    auto id = lib->ParseIdentity(o.IdentitySecret);
    if (!id) return Error::Wrap("parse ZeroTier identity-secret", id.error());
    if (!id->HasPrivate()) return Error::Wrap("ZeroTier identity-secret must contain private keys", zt::ErrNoPrivateKey);
    if (Error e = lib->ValidateIdentity(*id)) return Error::Wrap("validate ZeroTier identity-secret", e);
    identity = *id;
  }
  if (o.MTU != 0 && (o.MTU < 1280 || o.MTU > 10000)) return Error::Format("ZeroTier MTU must be between {} and {}", 1280, 10000);
  if (o.PhysicalMTU != 0 && (o.PhysicalMTU < 510 || o.PhysicalMTU > 10324))
    return Error::Format("ZeroTier physical MTU must be between {} and {}", 510, 10324);
  auto& paths = constant::Path();
  std::optional<zt::Planet> planet;
  if (!o.Planet.empty()) {
    o.Planet = paths.Resolve(o.Planet);
    if (!paths.IsSafePath(o.Planet)) return paths.ErrNotSafePath(o.Planet).ToError();
    std::ifstream in(o.Planet, std::ios::binary);
    if (!in)
      return Error::Wrap("read ZeroTier planet",
                         Error(std::error_code(errno ? errno : ENOENT, std::generic_category())));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto p = lib->ParsePlanet(bytes);
    if (!p) return Error::Wrap("parse ZeroTier planet", p.error());
    planet = *p;
  }
  std::vector<zt::Orbit> orbits;
  for (const auto& ob : o.Orbit) {
    auto parsed = zt::ParseOrbit(ob.World, ob.Seed);
    if (!parsed) return parsed.error();
    for (const auto& seen : orbits)
      if (seen.World == parsed->World) return Error::Format("duplicate ZeroTier orbit world {:016x}", parsed->World);
    orbits.push_back(*parsed);
  }
  auto mode = zt::ParseFallbackMode(o.TCPFallbackMode);
  if (!mode) return mode.error();
  o.TCPFallbackMode = std::string(zt::FallbackModeName(*mode));
  auto st = vpn::DecodeIPStack(o.IPStackRaw);
  if (!st) return st.error();
  o.IPStack = *st;
  if (o.TCPFallbackRelay.empty()) o.TCPFallbackRelay = kDefaultTCPFallbackRelay;
  uint64_t traceTarget = 0;
  if (!o.RemoteTraceTarget.empty()) {
    auto t = zt::ParseNodeAddress(o.RemoteTraceTarget);
    if (!t || *t == 0 || (*t >> 32) == 0xff) return Error::New("ZeroTier remote trace target must be a 10-digit node ID");
    traceTarget = *t;
  }
  if (o.RemoteTraceLevel < 0 || o.RemoteTraceLevel > 30)
    return Error::Format("ZeroTier remote trace level must be between {} and {}", 0, 30);
  if (o.StateDir.empty()) {
    auto sum = crypto::Digest(crypto::Hash::kSHA256,
                              std::span(reinterpret_cast<const uint8_t*>(o.Name.data()), o.Name.size()));
    o.StateDir = (std::filesystem::path("zerotier") /
                  fmt::format("{}-{:02x}", o.Network, fmt::join(sum.begin(), sum.begin() + 6, "")))
                     .string();
  }
  o.StateDir = paths.Resolve(o.StateDir);
  if (!paths.IsSafePath(o.StateDir)) return paths.ErrNotSafePath(o.StateDir).ToError();

  BaseOption b = NewBaseOption(o.Name, o.Network, constant::AdapterType::kZeroTier, o.UDP, o.Basic);
  b.TFO = b.MPTCP = false;
  auto a = std::make_shared<ZeroTier>(b, o, lib);
  a->networkID_ = *nwid;
  a->configuredIdentity_ = identity;
  a->planet_ = std::move(planet);
  a->orbits_ = std::move(orbits);
  a->remoteTraceTarget_ = traceTarget;
  a->stateStore_ = std::make_shared<zt::StateFS>(a->option_.StateDir, a->Name());
  a->SetDialer(a->option_.Basic.NewDialer(a->DialOptions()));
  // The list must parse now; the resolver is built per configuration.
  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    std::weak_ptr<ProxyAdapter> weak = std::static_pointer_cast<ProxyAdapter>(a);
    auto r = vpn::NewTunnelResolver(o.Dns, weak, false);
    if (!r) return r.error();
  }
  auto wc = a->wireTransportConfig();
  Error check = wc ? lib->CheckWireTransport(*wc) : wc.error();
  if (check) {
    a->cancel_();
    return check;
  }
  return a;
}

Result<zt::WireTransportConfig> ZeroTier::wireTransportConfig() const {
  auto mode = zt::ParseFallbackMode(option_.TCPFallbackMode);
  if (!mode) return mode.error();
  zt::WireTransportConfig c;
  c.Dialer = GetDialer();
  c.Interfaces = []() -> Result<std::vector<zt::TransportInterface>> {
    auto snap = iface::getCache();
    if (!snap) return snap.error();
    std::vector<zt::TransportInterface> out;
    for (const auto& [name, i] : (*snap)->ByName()) out.push_back({i->Name, i->Flags, i->Addresses});
    return out;
  };
  c.InterfaceName = option_.Basic.Interface;
  c.SharedUDPAllowed = option_.Basic.DialerProxy.empty();
  c.SharedUDPRequired = false;
  c.PrimaryPort = int(std::clamp<int64_t>(option_.PrimaryPort, -2, 65536));
  c.SecondaryPort = int(std::clamp<int64_t>(option_.SecondaryPort, -2, 65536));
  c.Mode = *mode;
  c.Relay = option_.TCPFallbackRelay;
  const std::string name = Name();
  c.Log = [name](int level, const std::string& msg) {
    if (level == 1)
      log::Infoln("[ZeroTier]({}) {}", name, msg);
    else
      log::Debugln("[ZeroTier]({}) {}", name, msg);
  };
  return c;
}

void ZeroTier::announceLocked() {
  auto fire = fireState_;
  auto [ev, f] = Context::WithCancel(Context::Background());
  stateCh_ = ev;
  fireState_ = f;
  fire();
}

ipstack::ipStackPtr ZeroTier::StackForTest() {
  std::shared_lock lk(stateMu_);
  return tunDevice_;
}

std::shared_ptr<resolver::Resolver> ZeroTier::currentResolver() {
  std::shared_lock lk(stateMu_);
  return resolver_;
}

void ZeroTier::closeStackAsync(ipstack::ipStackPtr s) {
  std::thread([s] { s->Close(); }).detach();
}

// ---- node start -------------------------------------------------------------

Error ZeroTier::start() {
  std::unique_lock lk(operationMu_);
  return startLocked();
}

Error ZeroTier::startLocked() {
  if (closed_ || ctx_->Done()) return ErrClosed;
  if (identityCollisionRetryAt_) {
    auto now = now_();
    if (*identityCollisionRetryAt_ > now) {
      auto left = *identityCollisionRetryAt_ - now;
      auto secs = std::max<int64_t>(1, std::llround(std::chrono::duration<double>(left).count()));
      return Error::WithCause(fmt::format("configured ZeroTier identity {} can retry in {}s: {}",
                                          zt::FormatNodeAddress(configuredIdentity_.Address), secs,
                                          zt::ErrIdentityCollision.Message()),
                              zt::ErrIdentityCollision);
    }
    identityCollisionRetryAt_.reset();
  }
  {
    std::shared_lock lk(stateMu_);
    if (runtime_) return {};
  }
  if (Error e = MakeStateDir(option_.StateDir)) return e;
  auto wc = wireTransportConfig();
  if (!wc) return wc.error();
  auto wire = lib_->NewWireTransport(*wc);
  if (!wire) return wire.error();

  auto rt = std::make_shared<Runtime>();
  auto [rctx, rcancel] = Context::WithCancel(ctx_);
  rt->ctx = rctx;
  rt->cancel = rcancel;
  rt->wire = *wire;
  std::weak_ptr<ZeroTier> weak = std::static_pointer_cast<ZeroTier>(shared_from_this());
  std::weak_ptr<Runtime> wrt = rt;
  zt::NodeSettings s;
  s.ID = configuredIdentity_;
  s.State = stateStore_;
  s.Wire = *wire;
  s.RootPlanet = planet_;
  s.OnEvent = [weak, wrt](const zt::Event& e) {
    auto self = weak.lock();
    auto r = wrt.lock();
    if (self && r) self->handleNodeEvent(r, e);
  };
  s.OnNetworkConfig = [weak, wrt](const zt::NetworkConfig& c) {
    auto self = weak.lock();
    auto r = wrt.lock();
    if (self && r) self->enqueueNetworkConfig(r, c);
  };
  s.OnFrame = [weak, wrt](zt::EthernetFrame&& f) {
    auto self = weak.lock();
    auto r = wrt.lock();
    if (self && r) self->frameIntake(r, r->drops, std::move(f));
  };
  zt::WireTransportPtr w = *wire;
  s.DirectPaths = [w] { return w->DirectPaths(); };
  s.PhysicalMTU = int(option_.PhysicalMTU);
  s.LowBandwidth = option_.LowBandwidth;
  s.EncryptedHello = option_.EncryptedHello;
  s.RemoteTraceTarget = remoteTraceTarget_;
  s.RemoteTraceLevel = unsigned(option_.RemoteTraceLevel);
  auto node = lib_->NewNode(std::move(s));
  if (!node) {
    w->Close();
    w->Wait();
    return node.error();
  }
  auto link = lib_->NewIPLink(networkID_, *node, now_);
  {
    std::lock_guard lk(rt->mu);
    rt->node = *node;
    rt->nodeAddress = (*node)->Address() & zt::kNodeAddressMask;
    rt->ipLink = link;
  }
  rt->nodeSet = true;
  {
    std::unique_lock lk(stateMu_);
    runtime_ = rt;
    config_ = {};
    latestConfig_ = {};
    haveLatestConfig_ = retryLatestConfig_ = false;
    networkErr_ = {};
    loggedNetworkFailure_.clear();
    configGeneration_++;
    announceLocked();
  }
  auto fail = [&](Error e) {
    {
      std::unique_lock lk(stateMu_);
      if (runtime_ == rt) runtime_.reset();
    }
    rt->close(nullptr);
    return e;
  };
  if (!link) return fail(Error::New("ZeroTier IP link is not available"));
  if (Error e = w->Start(rt->ctx, *node)) return fail(e);
  for (const auto& ob : orbits_)
    if (Error e = (*node)->Orbit(ob.World, ob.Seed))
      return fail(Error::Wrap(fmt::format("orbit ZeroTier world {:016x}", ob.World), e));
  if (Error e = (*node)->Join(networkID_)) return fail(e);
  if (!backgroundStarted_) {
    backgroundStarted_ = true;
    startBackgroundTasks();
  }
  {
    std::lock_guard lk(rt->mu);
    zt::NodePtr n = rt->node;
    zt::IPLinkPtr l = rt->ipLink;
    Context::Ptr c = rt->ctx;
    rt->workers.emplace_back([n, c] { n->RunBackground(c); });
    rt->workers.emplace_back([l, c] { l->RunBackground(c); });
  }
  return {};
}

void ZeroTier::startBackgroundTasks() {
  // Named, so that a profile shows each task's share.
  configTask_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "zt-config");
    runNetworkConfig();
  });
  framesTask_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "zt-frames");
    runInboundFrames();
  });
}

// ---- node events ------------------------------------------------------------

bool ZeroTier::acceptNodeEvent(const RuntimePtr& rt, const zt::Event& e) {
  using K = zt::EventKind;
  if (e.Kind == K::kNodeDown) return true;
  if (ctx_->Done()) return false;
  if (!rt->nodeSet) return true;
  {
    std::shared_lock lk(stateMu_);
    if (runtime_ != rt) return false;
  }
  switch (e.Kind) {
    case K::kNetworkConfigReady:
    case K::kNetworkConfigChanged:
    case K::kNetworkAccessDenied:
    case K::kNetworkNotFound:
    case K::kNetworkAuthRequired:
    case K::kNetworkLeft:
      return rt->Node()->EventCurrent(e);
    default:
      return true;
  }
}

void ZeroTier::handleNodeEvent(const RuntimePtr& rt, const zt::Event& e) {
  using K = zt::EventKind;
  if (!acceptNodeEvent(rt, e)) return;
  const std::string& name = Name();
  const bool adhoc = zt::IsAdHocNetwork(e.NetworkID);
  const auto node = zt::FormatNodeAddress(e.Node);
  const auto peer = zt::FormatNodeAddress(e.Peer);
  const auto ep = e.Endpoint ? e.Endpoint->String() : std::string();
  const bool root = e.Role != zt::PeerRole::kLeaf;
  const auto role = zt::PeerRoleName(e.Role);
  switch (e.Kind) {
    case K::kNodeUp:
      if (zt::IsAdHocNetwork(networkID_))
        log::Infoln("[ZeroTier]({}) node {} initialized", name, node);
      else
        log::Infoln("[ZeroTier]({}) node {} initialized; authorize this ID on network {:016x}", name, node, networkID_);
      break;
    case K::kNodeOnline:
      log::Infoln("[ZeroTier]({}) node {} is online via {}", name, node, ep);
      break;
    case K::kNodeOffline:
      log::Warnln("[ZeroTier]({}) node {} is offline", name, node);
      break;
    case K::kNodeDown:
      log::Debugln("[ZeroTier]({}) node {} shut down", name, node);
      break;
    case K::kNodeIdentityCollision: {
      auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
      std::thread([self, rt, addr = e.Node] { self->recoverIdentityCollision(rt, addr); }).detach();
      break;
    }
    case K::kNetworkConfigPending:
      log::Debugln("[ZeroTier]({}) requesting configuration for network {:016x}", name, e.NetworkID);
      break;
    case K::kNetworkConfigReady:
      if (!clearLoggedNetworkFailure(rt)) break;
      if (adhoc)
        log::Infoln("[ZeroTier]({}) network {:016x} ad-hoc configuration created", name, e.NetworkID);
      else
        log::Infoln("[ZeroTier]({}) network {:016x} controller configuration accepted", name, e.NetworkID);
      break;
    case K::kNetworkConfigChanged:
      if (!clearLoggedNetworkFailure(rt)) break;
      if (adhoc)
        log::Debugln("[ZeroTier]({}) network {:016x} ad-hoc configuration refresh accepted", name, e.NetworkID);
      else
        log::Debugln("[ZeroTier]({}) network {:016x} controller configuration update accepted", name, e.NetworkID);
      break;
    case K::kNetworkAccessDenied:
      if (invalidateNetwork(rt, Error::New("ZeroTier network access denied"), ""))
        log::Warnln("[ZeroTier]({}) network {:016x} access denied", name, e.NetworkID);
      break;
    case K::kNetworkNotFound: {
      Error err = Error::New(adhoc ? "unsupported ZeroTier ad-hoc network ID"
                                   : "ZeroTier network not found or controller unsupported");
      if (invalidateNetwork(rt, err, "")) log::Warnln("[ZeroTier]({}) network {:016x}: {}", name, e.NetworkID, err.Message());
      break;
    }
    case K::kNetworkAuthRequired: {
      auto login = lib_->LoginAddress(e.Auth);
      if (login) {
        if (invalidateNetwork(rt, {}, *login))
          log::Infoln("[ZeroTier]({}) network {:016x} authentication required; complete login at {}", name,
                      e.NetworkID, *login);
      } else {
        Error err = Error::Wrap("ZeroTier network authentication required", login.error());
        if (invalidateNetwork(rt, err, ""))
          log::Warnln("[ZeroTier]({}) network {:016x}: {}", name, e.NetworkID, err.Message());
      }
      break;
    }
    case K::kNetworkLeft:
      if (invalidateNetwork(rt, Error::New("ZeroTier network was left"), ""))
        log::Warnln("[ZeroTier]({}) network {:016x} was left", name, e.NetworkID);
      break;
    case K::kPeerIdentityLearned:
      if (root)
        log::Debugln("[ZeroTier]({}) loaded {} root identity {}", name, role, peer);
      else
        log::Debugln("[ZeroTier]({}) loaded peer identity {}", name, peer);
      break;
    case K::kPeerPathLearned:
      if (root)
        log::Debugln("[ZeroTier]({}) {} root {} authenticated path {}", name, role, peer, ep);
      else
        log::Debugln("[ZeroTier]({}) peer {} authenticated path {}", name, peer, ep);
      break;
    case K::kPeerRouteChanged:
      if (e.Route == zt::RouteKind::kDirect && e.Endpoint)
        log::Debugln("[ZeroTier]({}) peer {} selected direct route via {}", name, peer, ep);
      else if (e.Route == zt::RouteKind::kDirect)
        log::Debugln("[ZeroTier]({}) peer {} selected {} direct paths", name, peer, e.PathCount);
      else if (e.Route == zt::RouteKind::kRelayed)
        log::Debugln("[ZeroTier]({}) peer {} selected upstream relay route", name, peer);
      else
        log::Debugln("[ZeroTier]({}) peer {} selected unknown route {}", name, peer, int(e.Route));
      break;
    case K::kLocalSurfaceChanged:
      log::Debugln("[ZeroTier]({}) external surface changed {} -> {} after report from {} root {}; revalidating {} paths",
                   name, e.Previous ? e.Previous->String() : std::string(), ep, zt::PeerRoleName(e.Role),
                   zt::FormatNodeAddress(e.Reporter), e.PathCount);
      break;
    default:
      log::Debugln("[ZeroTier]({}) ignored unknown node event {}", name, int(e.Kind));
      break;
  }
}

bool ZeroTier::invalidateNetwork(const RuntimePtr& rt, Error err, const std::string& loginAddress) {
  ipstack::ipStackPtr old;
  bool differs = false;
  {
    std::unique_lock lk(stateMu_);
    if (ctx_->Done() || (rt && rt != runtime_)) return false;
    old = std::move(tunDevice_);
    tunDevice_.reset();
    resolver_.reset();
    latestConfig_ = {};
    haveLatestConfig_ = false;
    std::string text;
    if (!loginAddress.empty())
      text = "authentication-required:" + loginAddress;
    else if (err)
      text = err.Message();
    differs = text != loggedNetworkFailure_;
    loggedNetworkFailure_ = text;
    configGeneration_++;
    networkErr_ = loginAddress.empty() ? err : Error{};
    retryLatestConfig_ = false;
    announceLocked();
  }
  if (old) closeStackAsync(old);
  return differs;
}

bool ZeroTier::clearLoggedNetworkFailure(const RuntimePtr& rt) {
  std::unique_lock lk(stateMu_);
  if (rt != runtime_) return false;
  loggedNetworkFailure_.clear();
  return true;
}

void ZeroTier::recoverIdentityCollision(RuntimePtr rt, uint64_t address) {
  std::unique_lock op(operationMu_);
  if (closed_ || ctx_->Done()) return;
  ipstack::ipStackPtr old;
  Error err;
  {
    std::unique_lock lk(stateMu_);
    if (runtime_ != rt || (address & zt::kNodeAddressMask) != rt->nodeAddress) return;
    old = std::move(tunDevice_);
    tunDevice_.reset();
    resolver_.reset();
    runtime_.reset();
    if (configuredIdentity_.Address != 0) {
      err = Error::WithCause(fmt::format("configured ZeroTier identity {}: {}",
                                         zt::FormatNodeAddress(address), zt::ErrIdentityCollision.Message()),
                             zt::ErrIdentityCollision);
      identityCollisionRetryAt_ = now_() + kCollisionHoldOff;
    }
    config_ = {};
    latestConfig_ = {};
    haveLatestConfig_ = retryLatestConfig_ = false;
    loggedNetworkFailure_.clear();
    networkErr_ = err;
    configGeneration_++;
    announceLocked();
  }
  rt->close(old);
  if (configuredIdentity_.Address != 0) {
    log::Warnln("[ZeroTier]({}) {}; the next use can retry in {}", Name(), err.Message(), Seconds(kCollisionHoldOff));
    return;
  }
  if (Error e = lib_->RetireIdentity(*stateStore_))
    log::Warnln("[ZeroTier]({}) unable to rotate collided identity: {}", Name(), e.Message());
  log::Warnln("[ZeroTier]({}) node {} has an identity collision; generating a new identity", Name(),
              zt::FormatNodeAddress(address));
  Error e = startLocked();
  if (e && !e.Is(ErrClosed)) {
    log::Errorln("[ZeroTier]({}) restart after identity collision: {}", Name(), e.Message());
    invalidateNetwork(nullptr, e, "");
  }
}

// ---- configuration ----------------------------------------------------------

void ZeroTier::enqueueNetworkConfig(const RuntimePtr& rt, const zt::NetworkConfig& c) {
  if (ctx_->Done() || !rt || !rt->nodeSet) return;
  auto n = rt->Node();
  if (!n) return;
  zt::NetworkState ns = n->Network(networkID_);
  if (!ns.Known || ns.Status != zt::NetworkStatus::kOK || !lib_->SameConfig(ns.Config, c)) return;
  {
    std::unique_lock lk(stateMu_);
    if (ctx_->Done() || runtime_ != rt) return;
    latestConfig_ = c;
    haveLatestConfig_ = true;
  }
  {
    std::lock_guard lk(configMu_);
    configToken_ = true;
  }
  configCv_.notify_one();
}

void ZeroTier::runNetworkConfig() {
  for (;;) {
    {
      std::unique_lock lk(configMu_);
      configCv_.wait(lk, [&] { return configToken_ || ctx_->Done(); });
      if (ctx_->Done()) return;
      configToken_ = false;
    }
    RuntimePtr rt;
    zt::NetworkConfig c;
    uint64_t gen = 0;
    {
      std::shared_lock lk(stateMu_);
      if (!haveLatestConfig_) continue;
      rt = runtime_;
      c = latestConfig_;
      gen = configGeneration_;
    }
    Error e = applyNetworkConfig(gen, c);
    if (e && !e.Is(ErrStale) && recordConfigFailure(rt, gen, e, c))
      log::Errorln("[ZeroTier]({}) apply network configuration: {}", Name(), e.Message());
  }
}

bool ZeroTier::networkConfigCurrentLocked(const RuntimePtr& rt, uint64_t generation,
                                          const zt::NetworkConfig& c) const {
  return generation == configGeneration_ && rt == runtime_ && haveLatestConfig_ && lib_->SameConfig(latestConfig_, c);
}

Result<std::shared_ptr<resolver::Resolver>> ZeroTier::resolverForNetworkConfig(const zt::NetworkConfig& c) {
  if (!option_.RemoteDnsResolve) return std::shared_ptr<resolver::Resolver>();
  std::vector<std::string> servers = option_.Dns;
  bool fromController = servers.empty();
  if (fromController) {
    for (const auto& d : c.DNS)
      servers.push_back(d.port != 0 ? d.String() : d.addr.String());
  }
  if (servers.empty()) return std::shared_ptr<resolver::Resolver>();
  bool v6 = false;
  for (const auto& p : c.Addresses)
    if (!p.Addr().Is4() && !p.Addr().Is4In6()) v6 = true;
  std::weak_ptr<ProxyAdapter> weak = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  auto r = vpn::NewTunnelResolver(servers, weak, v6);
  if (!r) {
    if (fromController) return Error::Wrap("parse ZeroTier controller DNS servers", r.error());
    return r.error();
  }
  return *r;
}

Error ZeroTier::applyNetworkConfig(uint64_t generation, const zt::NetworkConfig& c) {
  std::unique_lock op(operationMu_);
  if (ctx_->Done()) return ErrClosed;
  RuntimePtr rt;
  ipstack::ipStackPtr noted;
  zt::NetworkConfig inEffect;
  int inEffectMTU = 0;
  {
    std::shared_lock lk(stateMu_);
    if (!networkConfigCurrentLocked(runtime_, generation, c)) return ErrStale;
    rt = runtime_;
    noted = tunDevice_;
    inEffect = config_;
    inEffectMTU = tunMTU_;
  }
  if (!rt) return Error::New("ZeroTier core is not started");
  if (c.Addresses.empty()) return Error::New("ZeroTier controller assigned no managed addresses");
  auto res = resolverForNetworkConfig(c);
  if (!res) return res.error();
  const int mtu = EffectiveMTU(c.MTU, option_.MTU);
  const bool needNew = !noted || !SameAddressSet(inEffect.Addresses, c.Addresses) || mtu != inEffectMTU;
  ipstack::ipStackPtr fresh;
  if (needNew) {
    auto s = ipstack::newIPStack(option_.IPStack.Mode, option_.IPStack.CongestionController, c.Addresses, mtu);
    if (!s) return Error::Wrap("create ZeroTier stack device", s.error());
    fresh = *s;
    if (Error e = fresh->Start()) {
      fresh->Close();
      return e;
    }
    if (ctx_->Done()) {
      fresh->Close();
      return ErrClosed;
    }
  }
  auto dropFresh = [&] {
    if (fresh) fresh->Close();
  };
  {
    std::shared_lock lk(stateMu_);
    if (tunDevice_ != noted || !networkConfigCurrentLocked(rt, generation, c)) {
      lk.unlock();
      dropFresh();
      return ErrStale;
    }
  }
  zt::NetworkConfig linkCfg = c;
  linkCfg.MTU = uint32_t(mtu);
  if (Error e = rt->ipLink->Apply(linkCfg)) {
    dropFresh();
    return e;
  }
  ipstack::ipStackPtr replaced;
  {
    std::unique_lock lk(stateMu_);
    if (tunDevice_ != noted || !networkConfigCurrentLocked(rt, generation, c)) {
      lk.unlock();
      if (inEffect.NetworkID == networkID_ && !inEffect.Addresses.empty()) {
        zt::NetworkConfig back = inEffect;
        back.MTU = uint32_t(EffectiveMTU(inEffect.MTU, option_.MTU));
        if (Error e = rt->ipLink->Apply(back))
          log::Warnln("[ZeroTier]({}) restore IP link after stale configuration: {}", Name(), e.Message());
      }
      dropFresh();
      return ErrStale;
    }
    config_ = c;
    if (fresh) {
      replaced = tunDevice_;
      tunDevice_ = fresh;
      tunMTU_ = mtu;
    }
    resolver_ = *res;
    networkErr_ = {};
    retryLatestConfig_ = false;
    configGeneration_++;
    announceLocked();
  }
  if (fresh) {
    asio::co_spawn(PacketLoop(),
                   runStackPackets(std::static_pointer_cast<ZeroTier>(shared_from_this()), rt, fresh, mtu),
                   asio::detached);
    if (replaced) replaced->Close();
    log::Infoln("[ZeroTier]({}) {} network {:016x} ({}), addresses={} routes={} mtu={}", Name(),
                replaced ? "updated" : "joined", c.NetworkID, c.Name, PrefixList(c.Addresses), textfmt::ListV(c.Routes),
                mtu);
  }
  return {};
}

bool ZeroTier::recordConfigFailure(const RuntimePtr& rt, uint64_t generation, const Error& err,
                                   const zt::NetworkConfig& c) {
  std::unique_lock lk(stateMu_);
  if (ctx_->Done() || !networkConfigCurrentLocked(rt, generation, c)) return false;
  networkErr_ = err;
  retryLatestConfig_ = true;
  announceLocked();
  return true;
}

bool ZeroTier::invalidateDevice(const ipstack::ipStackPtr& s, const Error& err) {
  {
    std::unique_lock lk(stateMu_);
    if (ctx_->Done() || !s || s != tunDevice_) return false;
    tunDevice_.reset();
    resolver_.reset();
    networkErr_ = err;
    retryLatestConfig_ = haveLatestConfig_;
    announceLocked();
  }
  closeStackAsync(s);
  return true;
}

// ---- readiness --------------------------------------------------------------

asio::awaitable<Error> ZeroTier::ensureStarted(Context::Ptr ctx) {
  if (Error e = start()) co_return e;
  retryNetwork();
  for (;;) {
    Context::Ptr changed;
    {
      std::shared_lock lk(stateMu_);
      if (tunDevice_) co_return networkErr_;
      if (networkErr_) co_return networkErr_;
      changed = stateCh_;
    }
    if (ctx_->Done()) co_return ErrClosed;
    if (ctx->Done()) co_return ctx->Err();
    auto ex = co_await asio::this_coro::executor;
    auto [w, wake] = Context::WithCancel(ctx);
    auto h1 = changed->AfterFunc(ex, wake);
    auto h2 = ctx_->AfterFunc(ex, wake);
    co_await w->Wait();
    h1->Stop();
    h2->Stop();
    wake();
    if (ctx_->Done()) co_return ErrClosed;
    if (ctx->Done()) co_return ctx->Err();
  }
}

void ZeroTier::retryNetwork() {
  bool applyLocally = false;
  zt::NetworkConfig copy;
  bool haveLatest = false;
  RuntimePtr rt;
  uint64_t gen = 0;
  {
    std::unique_lock lk(stateMu_);
    if (ctx_->Done() || (tunDevice_ && !networkErr_) || networkRetrying_) return;
    networkRetrying_ = true;
    networkErr_ = {};
    applyLocally = retryLatestConfig_ && haveLatestConfig_;
    copy = latestConfig_;
    haveLatest = haveLatestConfig_;
    rt = runtime_;
    gen = configGeneration_;
  }
  struct Done {
    ZeroTier* z;
    ~Done() {
      std::unique_lock lk(z->stateMu_);
      z->networkRetrying_ = false;
    }
  } done{this};
  if (applyLocally) {
    Error e = applyNetworkConfig(gen, copy);
    if (!e) return;
    if (!e.Is(ErrStale)) recordConfigFailure(rt, gen, e, copy);
  }
  if (!rt) return;
  auto node = rt->Node();
  if (!node) return;
  const bool known = node->Network(networkID_).Known;
  const char* action = known ? "refresh network configuration" : "rejoin network";
  Error e = known ? node->Refresh(networkID_) : node->Join(networkID_);
  if (!e) return;
  {
    std::unique_lock lk(stateMu_);
    if (ctx_->Done() || configGeneration_ != gen || runtime_ != rt || haveLatestConfig_ != haveLatest ||
        (haveLatest && !lib_->SameConfig(latestConfig_, copy)))
      return;
    networkErr_ = Error::Wrap(action, e);
    if (!haveLatestConfig_) retryLatestConfig_ = false;
    announceLocked();
  }
  if (applyLocally)
    log::Debugln("[ZeroTier]({}) {} after local apply failure: {}", Name(), action, e.Message());
  else
    log::Debugln("[ZeroTier]({}) {}: {}", Name(), action, e.Message());
}

// ---- packet paths -----------------------------------------------------------

void ZeroTier::frameIntake(const RuntimePtr& rt, DropCounter& drops, zt::EthernetFrame&& f) {
  {
    std::lock_guard lk(frameMu_);
    if (frameCh_.size() < kFrameQueue) {
      // The task waits only on an empty queue: wake it only then.
      const bool wake = frameCh_.empty();
      frameCh_.push_back(InboundFrame{rt, std::move(f)});
      if (wake) frameCv_.notify_one();
      return;
    }
  }
  uint64_t report = 0;
  {
    std::lock_guard lk(drops.mu);
    drops.count++;
    auto now = now_();
    if (!drops.lastReport || now - *drops.lastReport >= kDropReportEvery) {
      report = drops.count;
      drops.count = 0;
      drops.lastReport = now;
    }
  }
  if (report)
    log::Warnln("[ZeroTier]({}) dropped {} inbound frames because the bridge queue is full", Name(), report);
}

void ZeroTier::runInboundFrames() {
  std::vector<InboundFrame> batch;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<std::span<const uint8_t>> spans;
  std::vector<Error> errs;
  batch.reserve(frameBatch_);
  for (;;) {
    {
      std::unique_lock lk(frameMu_);
      frameCv_.wait(lk, [&] { return !frameCh_.empty() || ctx_->Done(); });
      if (ctx_->Done()) return;
      while (!frameCh_.empty() && batch.size() < frameBatch_) {
        batch.push_back(std::move(frameCh_.front()));
        frameCh_.pop_front();
      }
    }
    ipstack::ipStackPtr stack;
    {
      std::shared_lock op(operationMu_);
      RuntimePtr rt;
      {
        std::shared_lock lk(stateMu_);
        rt = runtime_;
        stack = tunDevice_;
      }
      if (rt) {
        for (auto& f : batch) {
          if (f.runtime != rt) continue;
          auto p = rt->ipLink->HandleFrame(f.frame);
          if (!p)
            errs.push_back(p.error());
          else if (!p->empty())
            packets.push_back(std::move(*p));
        }
      }
    }
    for (const auto& e : errs) log::Debugln("[ZeroTier]({}) process inbound frame: {}", Name(), e.Message());
    if (stack && !packets.empty()) {
      // The pass goes into the stack in one hand-off.
      spans.assign(packets.begin(), packets.end());
      Error werr = stack->WriteBatch(spans);
      if (werr && !ctx_->Done()) {
        Error wrapped = Error::Wrap("ZeroTier stack write failed", werr);
        if (invalidateDevice(stack, wrapped) && !IsClosedCause(werr))
          log::Debugln("[ZeroTier]({}) stack write: {}", Name(), wrapped.Message());
      }
    }
    batch.clear();
    packets.clear();
    errs.clear();
  }
}

// Holds the outbound only between reads: a stack read that never ends must
// not keep it alive.
asio::awaitable<void> ZeroTier::runStackPackets(std::weak_ptr<ZeroTier> weak, RuntimePtr rt, ipstack::ipStackPtr s,
                                                int mtu) {
  const size_t slot = mtu > 0 ? size_t(mtu) : 65536;
  const size_t count = std::max<size_t>(1, s->BatchSize());
  // One buffer cut into the slots, allocated once.
  std::vector<uint8_t> buf(slot * count);
  std::vector<std::span<uint8_t>> slots;
  for (size_t i = 0; i < count; i++) slots.emplace_back(buf.data() + i * slot, slot);
  std::vector<size_t> sizes(count);
  std::vector<Error> errs;
  for (;;) {
    {
      auto self = weak.lock();
      if (!self || self->ctx_->Done()) co_return;
    }
    auto n = co_await s->ReadBatch(slots, sizes);
    auto self = weak.lock();
    if (!self) co_return;
    if (!n) {
      if (self->ctx_->Done()) co_return;
      Error wrapped = Error::Wrap("ZeroTier stack read failed", n.error());
      if (self->invalidateDevice(s, wrapped) && !IsClosedCause(n.error()))
        log::Errorln("[ZeroTier]({}) stack read: {}", self->Name(), wrapped.Message());
      co_return;
    }
    {
      std::shared_lock op(self->operationMu_);
      {
        std::shared_lock lk(self->stateMu_);
        if (self->runtime_ != rt || self->tunDevice_ != s) co_return;
      }
      for (size_t i = 0; i < *n; i++)
        if (Error e = rt->ipLink->SendPacket(std::span<const uint8_t>(slots[i].data(), sizes[i]))) errs.push_back(e);
    }
    for (const auto& e : errs) log::Debugln("[ZeroTier]({}) send IP packet: {}", self->Name(), e.Message());
    errs.clear();
  }
}

Result<std::pair<zt::IPLinkPtr, ipstack::ipStackPtr>> ZeroTier::networkStackFor(const netip::IPAddr& ip) {
  std::shared_lock op(operationMu_);
  RuntimePtr rt;
  ipstack::ipStackPtr s;
  Error err;
  {
    std::shared_lock lk(stateMu_);
    rt = runtime_;
    s = tunDevice_;
    err = networkErr_;
  }
  if (!rt) return Error::New("ZeroTier core is not ready");
  if (err) return err;
  if (!s) return Error::New("ZeroTier stack is not ready");
  if (Error e = rt->ipLink->ValidateDestination(ip)) return e;
  {
    std::shared_lock lk(stateMu_);
    if (runtime_ != rt || tunDevice_ != s || networkErr_)
      return Error::New("ZeroTier stack changed while validating destination");
  }
  return std::pair{rt->ipLink, s};
}

asio::awaitable<Result<net::ConnPtr>> ZeroTier::dialStack(Context::Ptr ctx, std::string network, std::string address) {
  auto dst = dialer::detail::ParseAddrPort(address);
  if (!dst) co_return Error::Format("ParseAddrPort({}): not an IP and port", textfmt::Quote(address));
  const netip::AddrPort to{dst->addr.Unmap(), dst->port};
  auto found = networkStackFor(to.addr);
  if (!found) co_return found.error();
  ipstack::ipStackPtr s = found->second;
  const std::optional<netip::AddrPort> local;
  auto c = co_await s->DialTCP(std::move(ctx), local, to);
  co_return c;
}

asio::awaitable<Result<constant::ConnPtr>> ZeroTier::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  Error ready = co_await ensureStarted(ctx);
  if (ready) co_return ready;
  auto res = currentResolver();
  std::weak_ptr<ZeroTier> weak = std::static_pointer_cast<ZeroTier>(shared_from_this());
  Result<net::ConnPtr> c = Error::New("conn is nil");
  if (!metadata->DstIP.IsValid() || res) {
    auto nd = std::make_shared<dialer::NetDialerFunc>(
        [weak](Context::Ptr cx, std::string network, std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
          return [](std::weak_ptr<ZeroTier> w, Context::Ptr cx, std::string network,
                    std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
            auto self = w.lock();
            if (!self) co_return ErrClosed;
            co_return co_await self->dialStack(std::move(cx), std::move(network), std::move(address));
          }(weak, std::move(cx), std::move(network), std::move(address));
        });
    auto opts = DialOptions();
    opts.push_back(dialer::WithResolver(res ? res : resolver::GlobalResolver.Load()));
    opts.push_back(dialer::WithNetDialer(nd));
    auto d = dialer::NewDialer(std::move(opts));
    std::string addr = metadata->RemoteAddress();
    std::string network = "tcp";
    c = co_await d.DialContext(ctx, std::move(network), std::move(addr));
  } else {
    std::string addr = netip::JoinHostPort(metadata->DstIP.Unmap().String(), std::to_string(metadata->DstPort));
    std::string network = "tcp";
    c = co_await dialStack(ctx, std::move(network), std::move(addr));
  }
  if (!c) co_return c.error();
  if (!*c) co_return Error::New("conn is nil");
  co_return NewConn(*c, *this);
}

namespace {

// A datagram socket on one stack: every write checks that the network
// still routes its destination through that stack.
class ZeroTierPacketConn final : public net::PacketConn {
 public:
  using Validate = std::function<Error(const netip::IPAddr&)>;
  ZeroTierPacketConn(net::PacketConnPtr inner, Validate v) : in_(std::move(inner)), validate_(std::move(v)) {}
  asio::any_io_executor GetExecutor() const override { return in_->GetExecutor(); }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override { return in_->ReadFrom(b); }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    return write(b, to);
  }
  std::error_code Close() override { return in_->Close(); }
  net::Address LocalAddr() const override { return in_->LocalAddr(); }
  void SetReadDeadline(net::TimePoint t) override { in_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { in_->SetWriteDeadline(t); }
  net::PacketConnPtr Upstream() const override { return in_; }
  bool ReaderReplaceable() const override { return true; }

  // The last refusal, for callers that want its text.
  Error LastError() const {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  asio::awaitable<std::error_code> write(std::span<const uint8_t> b, net::Address to) {
    Error err;
    if (!to.IP().IsValid()) {
      err = Error::Format("invalid ZeroTier UDP destination {}", to.String());
    } else {
      err = validate_(to.IP().Unmap());
    }
    if (err) {
      {
        std::lock_guard lk(mu_);
        last_ = err;
      }
      log::Debugln("[ZeroTier] UDP write refused: {}", err.Message());
      co_return std::make_error_code(std::errc::network_unreachable);
    }
    co_return co_await in_->WriteTo(b, to);
  }

  net::PacketConnPtr in_;
  Validate validate_;
  mutable std::mutex mu_;
  Error last_;
};

}  // namespace

asio::awaitable<Result<constant::PacketConnPtr>> ZeroTier::ListenPacketContext(Context::Ptr ctx,
                                                                               constant::MetadataPtr metadata) {
  Error ready = co_await ensureStarted(ctx);
  if (ready) co_return ready;
  Error resolved = co_await ResolveUDP(ctx, metadata);
  if (resolved) co_return resolved;
  auto found = networkStackFor(metadata->DstIP.Unmap());
  if (!found) co_return found.error();
  auto [link, stack] = *found;
  auto ex = co_await asio::this_coro::executor;
  auto pc = stack->ListenUDP(ex, std::nullopt);
  if (!pc) co_return pc.error();
  if (!*pc) co_return Error::New("packetConn is nil");
  std::weak_ptr<ZeroTier> weak = std::static_pointer_cast<ZeroTier>(shared_from_this());
  auto validate = [weak, link = link, stack = stack](const netip::IPAddr& ip) -> Error {
    auto self = weak.lock();
    if (!self) return ErrClosed;
    auto now = self->networkStackFor(ip);
    if (!now) return now.error();
    if (now->first != link || now->second != stack)
      return Error::New("ZeroTier stack changed while packet connection was active");
    return {};
  };
  auto wrapped = std::make_shared<ZeroTierPacketConn>(*pc, validate);
  co_return NewPacketConn(wrapped, shared_from_this());
}

asio::awaitable<Error> ZeroTier::ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) {
  auto res = currentResolver();
  const auto prefer = Prefer();
  Error err = co_await vpn::ResolveUDP(ctx, metadata, prefer, std::move(res));
  co_return err;
}

constant::ProxyInfo ZeroTier::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error ZeroTier::Close() {
  cancel_();
  {
    RuntimePtr rt;
    {
      std::shared_lock lk(stateMu_);
      rt = runtime_;
    }
    if (rt && rt->wire) rt->wire->Close();
  }
  RuntimePtr rt;
  ipstack::ipStackPtr s;
  {
    std::unique_lock op(operationMu_);
    if (closed_) return {};
    closed_ = true;
    std::unique_lock lk(stateMu_);
    rt = std::move(runtime_);
    s = std::move(tunDevice_);
    runtime_.reset();
    tunDevice_.reset();
    resolver_.reset();
    config_ = {};
    latestConfig_ = {};
    haveLatestConfig_ = false;
    networkErr_ = ErrClosed;
    loggedNetworkFailure_.clear();
    configGeneration_++;
    announceLocked();
  }
  Error result;
  if (rt)
    result = rt->close(s);
  else if (s)
    s->Close();
  // The outbound-lifetime tasks see the cancelled context.
  {
    std::lock_guard lk(configMu_);
  }
  configCv_.notify_all();
  {
    std::lock_guard lk(frameMu_);
  }
  frameCv_.notify_all();
  auto join = [](std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  };
  join(configTask_);
  join(framesTask_);
  return result;
}

VELTRANE_REGISTER(ProxyKind, "zerotier", MakeConstructor<ZeroTierOption>(NewZeroTier));

}  // namespace veltrane::adapter::outbound::zerotier
