#include "core/adapter/outbound/easytier/easytier.h"

#include "core/adapter/outbound/registry.h"
#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/utils.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/path.h"
#include "core/log/log.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrane::adapter::outbound::easytier {

void EasyTierOption::Describe(structure::Record<EasyTierOption>& r) {
  using O = EasyTierOption;
  DescribeNamed(r);
  r.Field("NetworkName", &O::NetworkName, R"(proxy:"network-name,omitempty")");
  r.Field("NetworkSecret", &O::NetworkSecret, R"(proxy:"network-secret,omitempty")");
  r.Field("Hostname", &O::Hostname, R"(proxy:"hostname,omitempty")");
  r.Field("IPv4", &O::IPv4, R"(proxy:"ipv4,omitempty")");
  r.Field("DHCP", &O::DHCP, R"(proxy:"dhcp,omitempty")");
  r.Field("Peers", &O::Peers, R"(proxy:"peers,omitempty")");
  r.Field("Listeners", &O::Listeners, R"(proxy:"listeners,omitempty")");
  r.Field("NoListener", &O::NoListener, R"(proxy:"no-listener,omitempty")");
  r.Field("MappedListeners", &O::MappedListeners, R"(proxy:"mapped-listeners,omitempty")");
  r.Field("ExitNodes", &O::ExitNodes, R"(proxy:"exit-nodes,omitempty")");
  r.Field("ProxyNetworks", &O::ProxyNetworks, R"(proxy:"proxy-networks,omitempty")");
  r.Field("InstanceName", &O::InstanceName, R"(proxy:"instance-name,omitempty")");
  r.Field("StateDir", &O::StateDir, R"(proxy:"state-dir,omitempty")");
  r.Field("UDP", &O::UDP, R"(proxy:"udp,omitempty")");
  r.Field("AcceptDNS", &O::AcceptDNS, R"(proxy:"accept-dns,omitempty")");
  r.Field("EnableExitNode", &O::EnableExitNode, R"(proxy:"enable-exit-node,omitempty")");
  r.Field("EnableEncryption", &O::EnableEncryption, R"(proxy:"enable-encryption,omitempty")");
  r.Field("EncryptionAlgorithm", &O::EncryptionAlgorithm, R"(proxy:"encryption-algorithm,omitempty")");
  r.Field("PrivateMode", &O::PrivateMode, R"(proxy:"private-mode,omitempty")");
  r.Field("LatencyFirst", &O::LatencyFirst, R"(proxy:"latency-first,omitempty")");
  r.Field("DisableP2P", &O::DisableP2P, R"(proxy:"disable-p2p,omitempty")");
  r.Field("EnableKCPProxy", &O::EnableKCPProxy, R"(proxy:"enable-kcp-proxy,omitempty")");
  r.Field("DisableKCPInput", &O::DisableKCPInput, R"(proxy:"disable-kcp-input,omitempty")");
  r.Field("EnableQUICProxy", &O::EnableQUICProxy, R"(proxy:"enable-quic-proxy,omitempty")");
  r.Field("DisableQUICInput", &O::DisableQUICInput, R"(proxy:"disable-quic-input,omitempty")");
  r.Field("MTU", &O::MTU, R"(proxy:"mtu,omitempty")");
  r.Field("TLDDNSZone", &O::TLDDNSZone, R"(proxy:"tld-dns-zone,omitempty")");
  r.Field("SecureMode", &O::SecureMode, R"(proxy:"secure-mode,omitempty")");
  r.Field("LocalPrivateKey", &O::LocalPrivateKey, R"(proxy:"local-private-key,omitempty")");
  r.Field("LocalPublicKey", &O::LocalPublicKey, R"(proxy:"local-public-key,omitempty")");
}

et::Config EasyTierOption::structuredConfig() const {
  et::Config c = *this;
  if (c.InstanceName.empty()) c.InstanceName = Name;
  return c;
}

namespace {

constexpr std::chrono::seconds kFirstBackoff{1};
constexpr std::chrono::seconds kMaxBackoff{30};
constexpr std::chrono::seconds kRestartDelay{1};
constexpr std::chrono::seconds kShutdownTimeout{5};
constexpr uint32_t kOverlayTTL = 60;

const Error ErrClosed = Error::New("easytier outbound closed");

asio::awaitable<bool> RealSleep(Context::Ptr ctx, std::chrono::seconds d) {
  auto ex = co_await asio::this_coro::executor;
  auto [c, cancel] = Context::WithTimeout(ctx, d, ex);
  co_await c->Wait();
  cancel();
  co_return !ctx->Done();
}

// mkdir -p with mode 0755 for the directories it creates.
Error MkdirAll(const std::string& dir) {
  std::string path;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t slash = dir.find('/', i);
    if (slash == std::string::npos) slash = dir.size();
    path = dir.substr(0, slash);
    i = slash + 1;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
      return Error::Format("mkdir {}: {}", path, std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error::Format("mkdir {}: not a directory", dir);
  return {};
}

}  // namespace

std::string loadInstanceID(const std::string& dir) {
  std::ifstream f(dir + "/instance_id");
  if (!f) return {};
  std::stringstream s;
  s << f.rdbuf();
  return std::string(utils::TrimSpace(s.str()));
}

Error writeInstanceID(const std::string& dir, const std::string& id) {
  if (id.empty()) return {};
  const std::string path = dir + "/instance_id";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Format("open {}: {}", path, std::strerror(errno));
  std::string content = id + "\n";
  Error err;
  if (::fchmod(fd, 0600) != 0) err = Error::Format("chmod {}: {}", path, std::strerror(errno));
  size_t off = 0;
  while (!err && off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::Format("write {}: {}", path, std::strerror(errno));
      break;
    }
    off += size_t(n);
  }
  if (::close(fd) != 0 && !err) err = Error::Format("close {}: {}", path, std::strerror(errno));
  return err;
}

EasyTier::EasyTier(const BaseOption& base, EasyTierOption option) : Base(base), option_(std::move(option)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  hostFactory_ = et::ShippedHost();
  sleep_ = RealSleep;
}

EasyTier::~EasyTier() {
  cancel_();
  if (unregister_) unregister_();
}

Result<std::shared_ptr<EasyTier>> NewEasyTier(EasyTierOption option) {
  auto doc = option.structuredConfig().RenderTOML();
  if (!doc) return doc.error();
  std::string configTOML = et::ApplyRequiredFlags(*doc);

  std::string dir = option.StateDir;
  if (dir.empty()) dir = constant::JoinPath({"easytier", option.Name});
  auto& paths = constant::Path();
  dir = paths.Resolve(dir);
  if (!paths.IsSafePath(dir)) return paths.ErrNotSafePath(dir).ToError();

  std::string addr = option.NetworkName;
  if (addr.empty()) addr = "easytier";
  BaseOption b = NewBaseOption(option.Name, addr, constant::AdapterType::kEasyTier, option.UDP, option.Basic);
  b.TFO = b.MPTCP = false;
  auto a = std::make_shared<EasyTier>(b, option);
  a->configTOML_ = std::move(configTOML);
  a->stateDir_ = std::move(dir);
  a->zone_ = et::NormalizeZone(option.TLDDNSZone);
  a->SetDialer(a->option_.Basic.NewDialer(a->DialOptions()));
  a->unregister_ = dns::RegisterEasyTierDnsClient(
      option.Name, std::make_shared<dns::OutboundDNSClient<EasyTier>>("easytier://" + option.Name, a, ErrClosed));
  return a;
}

bool EasyTier::isClosed() {
  std::lock_guard lk(startMu_);
  return closed_;
}

asio::awaitable<Error> EasyTier::ensureStarted(Context::Ptr ctx) {
  std::call_once(loopOnce_, [this] {
    auto self = std::static_pointer_cast<EasyTier>(shared_from_this());
    auto run = [](std::shared_ptr<EasyTier> o) -> asio::awaitable<void> { co_await o->loop(); };
    runtime::Spawn(runtime::BackgroundExecutor(), run(self), "easytier loop");
  });
  auto ex = co_await asio::this_coro::executor;
  while (!ctx_->Done()) {
    Context::Ptr ready;
    {
      std::lock_guard lk(startMu_);
      if (closed_) break;
      ready = readyCh_;
    }
    {
      std::lock_guard lk(mu_);
      if (instance_ && instance_->State() == et::InstanceState::kRunning) co_return Error{};
    }
    if (!ready) {
      // Made, then the instance looked at once more: a start that
      // signalled before the channel existed is not missed.
      std::lock_guard lk(startMu_);
      if (!readyCh_) {
        auto [c, cancel] = Context::WithCancel(ctx_);
        readyCh_ = c;
        readyCancel_ = cancel;
      }
      continue;
    }
    // The first of: ready woken (or the lifetime over, which ends ready
    // too) and the caller's context.
    auto [w, wake] = Context::WithCancel(ctx);
    auto h = ready->AfterFunc(ex, wake);
    co_await w->Wait();
    h->Stop();
    wake();
    if (ctx->Done()) co_return ctx->Err();
  }
  co_return ErrClosed;
}

void EasyTier::signalReady() {
  std::lock_guard lk(startMu_);
  if (readyCh_) {
    readyCancel_();
    readyCh_.reset();
    readyCancel_ = nullptr;
  }
}

asio::awaitable<void> EasyTier::loop() {
  std::chrono::seconds delay = kFirstBackoff;
  const std::string name = Name();
  for (;;) {
    if (ctx_->Done() || isClosed()) co_return;
    Error err = co_await init();
    if (err) {
      log::Warnln("[EasyTier]({}) start failed: {}; retry in {}", name, err.Message(),
                  textfmt::FormatDuration(delay));
      co_await shutdown();
      bool waited = co_await sleep_(ctx_, delay);
      if (!waited) co_return;
      delay = std::min(delay * 2, kMaxBackoff);
      continue;
    }
    signalReady();
    std::string reason = co_await serve();
    co_await shutdown();
    if (ctx_->Done() || isClosed()) co_return;
    if (reason.empty()) reason = "instance stopped";
    log::Warnln("[EasyTier]({}) {}; restarting in {}", name, reason, textfmt::FormatDuration(kRestartDelay));
    bool waited = co_await sleep_(ctx_, kRestartDelay);
    if (!waited) co_return;
    delay = kFirstBackoff * 2;
  }
}

asio::awaitable<Error> EasyTier::init() {
  if (Error e = MkdirAll(stateDir_)) co_return Error::Wrap("easytier: create state-dir", e);
  std::string storedID = loadInstanceID(stateDir_);
  std::string instanceName = option_.InstanceName;
  if (instanceName.empty()) instanceName = Name();

  et::HostServices services{std::make_shared<et::SocketFactory>(GetDialer()),
                            std::make_shared<et::ConnectorEnvironment>(GetDialer()),
                            std::make_shared<et::DNSResolver>()};
  auto host = co_await hostFactory_(ctx_, std::move(services));
  if (!host) co_return host.error();
  {
    std::lock_guard lk(mu_);
    host_ = *host;
  }
  auto inst = co_await (*host)->CreateInstance(ctx_, instanceName, storedID, configTOML_);
  if (!inst) co_return inst.error();
  std::string id = (*inst)->ID();
  {
    std::lock_guard lk(mu_);
    instance_ = *inst;
    instanceID_ = id;
  }
  if (Error e = writeInstanceID(stateDir_, id)) co_return e;
  if (Error e = co_await (*inst)->Start(ctx_)) co_return e;
  log::Infoln("[EasyTier]({}) instance {} running", Name(), id);
  co_return Error{};
}

Result<et::InstancePtr> EasyTier::currentInstance() {
  std::lock_guard lk(mu_);
  if (!instance_) return Error::New("easytier instance is not ready");
  return instance_;
}

asio::awaitable<std::string> EasyTier::serve() {
  et::InstancePtr inst;
  {
    std::lock_guard lk(mu_);
    inst = instance_;
  }
  if (!inst) co_return std::string("instance is not ready");
  if (auto events = inst->Events()) {
    for (;;) {
      std::optional<et::Event> ev = co_await events->Next(ctx_);
      if (!ev) {
        if (ctx_->Done()) co_return std::string();
        break;
      }
      if (ev->Kind == "peer_added" || ev->Kind == "peer_removed") {
        log::Infoln("[EasyTier]({}) {}: {}", Name(), ev->Kind, ev->Message);
      } else {
        log::Debugln("[EasyTier]({}) {}: {}", Name(), ev->Kind, ev->Message);
      }
    }
  } else {
    Error e = co_await inst->Wait(ctx_);
    if (e && !ctx_->Done()) co_return e.Message();
  }
  co_return std::string("instance stopped");
}

asio::awaitable<Error> EasyTier::shutdown() {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kShutdownTimeout);
  et::InstancePtr inst;
  et::HostPtr host;
  {
    std::lock_guard lk(mu_);
    inst = std::move(instance_);
    host = std::move(host_);
    instance_.reset();
    host_.reset();
  }
  Error first;
  if (inst) first = co_await inst->Close(ctx);
  if (host) {
    Error e = co_await host->Close(ctx);
    if (!first) first = e;
  }
  cancel();
  co_return first;
}

asio::awaitable<Result<std::vector<et::Node>>> EasyTier::overlayNodes(Context::Ptr ctx) {
  auto inst = currentInstance();
  if (!inst) co_return inst.error();
  std::vector<et::Node> nodes;
  auto info = co_await (*inst)->Info(ctx);
  if (info) {
    et::Node self{info->Hostname, netip::IPAddr()};
    if (auto ip = et::ParseNodeIPv4(info->IPv4)) self.IPv4 = *ip;
    if (!self.Hostname.empty() || self.IPv4.IsValid()) nodes.push_back(std::move(self));
  }
  auto routes = co_await (*inst)->Routes(ctx);
  if (!routes) {
    if (!nodes.empty()) co_return nodes;
    co_return routes.error();
  }
  for (const auto& r : *routes) {
    if (!r.IPv4) continue;
    uint32_t v = *r.IPv4;
    nodes.push_back(et::Node{r.Hostname.value_or(std::string()),
                             netip::IPAddr::V4(uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v))});
  }
  co_return nodes;
}

asio::awaitable<Result<netip::IPAddr>> EasyTier::resolveIPv4(Context::Ptr ctx, std::string host) {
  if (auto ip = netip::IPAddr::Parse(host)) {
    netip::IPAddr a = ip->Unmap();
    if (a.Is4()) co_return a;
    co_return Error::New("easytier: overlay dial supports IPv4 only");
  }
  auto nodes = co_await overlayNodes(ctx);
  if (!nodes) co_return nodes.error();
  if (auto ip = et::LookupOverlayHost(host, zone_, *nodes)) co_return *ip;
  if (et::IsMagicDNS(host, zone_))
    co_return Error::Format("easytier: overlay hostname {} was not found", textfmt::Quote(host));
  resolver::ResolverPtr proxyResolver = resolver::GlobalProxyResolver.Load();
  auto ips = co_await resolver::LookupIPv4WithResolver(ctx, host, proxyResolver);
  if (!ips) co_return ips.error();
  if (ips->empty()) co_return Error::Format("easytier: resolve {}: no IPv4 address", textfmt::Quote(host));
  co_return ips->front().Unmap();
}

asio::awaitable<Result<constant::ConnPtr>> EasyTier::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  if (Error e = co_await ensureStarted(ctx)) co_return e;
  std::string target = metadata->Host;
  if (target.empty() && metadata->DstIP.IsValid()) target = metadata->DstIP.String();
  auto ip = co_await resolveIPv4(ctx, target);
  if (!ip) co_return ip.error();
  auto inst = currentInstance();
  if (!inst) co_return inst.error();
  std::string address = fmt::format("{}:{}", ip->String(), metadata->DstPort);
  auto c = co_await (*inst)->Dial(ctx, "tcp4", std::move(address));
  if (!c) co_return c.error();
  if (!*c) co_return Error::New("conn is nil");
  co_return NewConn(std::move(*c), *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> EasyTier::ListenPacketContext(Context::Ptr ctx,
                                                                              constant::MetadataPtr metadata) {
  if (Error e = co_await ensureStarted(ctx)) co_return e;
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  auto inst = currentInstance();
  if (!inst) co_return inst.error();
  auto pc = co_await (*inst)->ListenPacket("udp4", ":0");
  if (!pc) co_return pc.error();
  if (!*pc) co_return Error::New("packetConn is nil");
  co_return NewPacketConn(std::move(*pc), shared_from_this());
}

asio::awaitable<Error> EasyTier::ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) {
  if (!metadata->Host.empty()) {
    auto ip = co_await resolveIPv4(ctx, metadata->Host);
    if (!ip) co_return Error::Wrap("can't resolve ip", ip.error());
    metadata->DstIP = *ip;
    co_return Error{};
  }
  if (metadata->DstIP.IsValid() && !metadata->DstIP.Is4())
    co_return Error::New("easytier: overlay dial supports IPv4 only");
  co_return Error{};
}

asio::awaitable<Result<dnsmsg::Msg>> EasyTier::ExchangeDNS(Context::Ptr ctx, const dnsmsg::Msg& query) {
  if (query.Question.empty()) co_return Error::New("should have one question at least");
  if (Error e = co_await ensureStarted(ctx)) co_return e;
  const dnsmsg::Question q = query.Question.front();
  auto nodes = co_await overlayNodes(ctx);
  if (!nodes) co_return nodes.error();
  dnsmsg::Msg reply;
  reply.SetReply(query);
  reply.Authoritative = true;
  reply.RecursionAvailable = true;
  if (q.Type == dnsmsg::TypeA) {
    if (auto ip = et::LookupOverlayHost(q.Name, zone_, *nodes)) {
      reply.Answer.push_back(dnsmsg::RR{q.Name, dnsmsg::TypeA, dnsmsg::ClassINET, kOverlayTTL, dnsmsg::AddrData{*ip}});
    } else {
      reply.Rcode = dnsmsg::RcodeNameError;
    }
  } else if (q.Type == dnsmsg::TypePTR) {
    std::optional<std::string> name;
    if (auto ip = et::ParsePTRIPv4(q.Name)) name = et::LookupOverlayPTR(*ip, zone_, *nodes);
    if (name) {
      reply.Answer.push_back(
          dnsmsg::RR{q.Name, dnsmsg::TypePTR, dnsmsg::ClassINET, kOverlayTTL, dnsmsg::NameData{*name}});
    } else {
      reply.Rcode = dnsmsg::RcodeNameError;
    }
  }
  co_return reply;
}

constant::ProxyInfo EasyTier::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error EasyTier::Close() {
  cancel_();
  if (unregister_) {
    unregister_();
    unregister_ = nullptr;
  }
  {
    std::lock_guard lk(startMu_);
    closed_ = true;
    if (readyCh_) {
      readyCancel_();
      readyCh_.reset();
      readyCancel_ = nullptr;
    }
  }
  {
    std::lock_guard lk(mu_);
    if (!instance_ && !host_) return {};
  }
  // The instance and the host close on the background executor within
  // their shared time-out, which bounds the wait here too.
  auto done = std::make_shared<std::promise<Error>>();
  auto result = done->get_future();
  auto self = std::static_pointer_cast<EasyTier>(shared_from_this());
  auto run = [](std::shared_ptr<EasyTier> o, std::shared_ptr<std::promise<Error>> p) -> asio::awaitable<void> {
    Error e = co_await o->shutdown();
    p->set_value(std::move(e));
  };
  runtime::Spawn(runtime::BackgroundExecutor(), run(self, done), "easytier shutdown");
  if (result.wait_for(kShutdownTimeout + std::chrono::seconds(1)) != std::future_status::ready)
    return Error::New("easytier: closing the instance timed out");
  return result.get();
}

VELTRANE_REGISTER(ProxyKind, "easytier", MakeConstructor<EasyTierOption>(NewEasyTier));

}  // namespace veltrane::adapter::outbound::easytier
