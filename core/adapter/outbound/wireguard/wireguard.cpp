#include "core/adapter/outbound/wireguard/wireguard.h"

#include "core/adapter/outbound/registry.h"
#include "core/common/base64/base64.h"
#include "core/common/textfmt/textfmt.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/component/slowdown/slowdown.h"
#include "core/log/log.h"

#include <fmt/format.h>

namespace veltrane::adapter::outbound::wireguard {

namespace wg = transport::wireguard;

void WireGuardPeerOption::Describe(structure::Record<WireGuardPeerOption>& r) {
  r.Field("Server", &WireGuardPeerOption::Server, R"(proxy:"server")");
  r.Field("Port", &WireGuardPeerOption::Port, R"(proxy:"port")");
  r.Field("PublicKey", &WireGuardPeerOption::PublicKey, R"(proxy:"public-key,omitempty")");
  r.Field("PreSharedKey", &WireGuardPeerOption::PreSharedKey, R"(proxy:"pre-shared-key,omitempty")");
  r.Field("Reserved", &WireGuardPeerOption::Reserved, R"(proxy:"reserved,omitempty")");
  r.Field("AllowedIPs", &WireGuardPeerOption::AllowedIPs, R"(proxy:"allowed-ips,omitempty")");
}

void AmneziaWGOption::Describe(structure::Record<AmneziaWGOption>& r) {
  using O = AmneziaWGOption;
  r.Field("Version", &O::Version, R"(proxy:"version,omitempty")");
  r.Field("JC", &O::JC, R"(proxy:"jc,omitempty")");
  r.Field("JMin", &O::JMin, R"(proxy:"jmin,omitempty")");
  r.Field("JMax", &O::JMax, R"(proxy:"jmax,omitempty")");
  r.Field("S1", &O::S1, R"(proxy:"s1,omitempty")");
  r.Field("S2", &O::S2, R"(proxy:"s2,omitempty")");
  r.Field("S3", &O::S3, R"(proxy:"s3,omitempty")");
  r.Field("S4", &O::S4, R"(proxy:"s4,omitempty")");
  r.Field("H1", &O::H1, R"(proxy:"h1,omitempty")");
  r.Field("H2", &O::H2, R"(proxy:"h2,omitempty")");
  r.Field("H3", &O::H3, R"(proxy:"h3,omitempty")");
  r.Field("H4", &O::H4, R"(proxy:"h4,omitempty")");
  r.Field("I1", &O::I1, R"(proxy:"i1,omitempty")");
  r.Field("I2", &O::I2, R"(proxy:"i2,omitempty")");
  r.Field("I3", &O::I3, R"(proxy:"i3,omitempty")");
  r.Field("I4", &O::I4, R"(proxy:"i4,omitempty")");
  r.Field("I5", &O::I5, R"(proxy:"i5,omitempty")");
  r.Field("J1", &O::J1, R"(proxy:"j1,omitempty")");
  r.Field("J2", &O::J2, R"(proxy:"j2,omitempty")");
  r.Field("J3", &O::J3, R"(proxy:"j3,omitempty")");
  r.Field("Itime", &O::Itime, R"(proxy:"itime,omitempty")");
  r.Field("HeaderProtectionKey", &O::HeaderProtectionKey, R"(proxy:"header-protection-key,omitempty")");
  r.Field("ContentPaddingAddition", &O::ContentPaddingAddition, R"(proxy:"content-padding-addition,omitempty")");
  r.Field("RekeyAfterTime", &O::RekeyAfterTime, R"(proxy:"rekey-after-time,omitempty")");
  r.Field("RekeyTimeout", &O::RekeyTimeout, R"(proxy:"rekey-timeout,omitempty")");
  r.Field("RejectAfterTime", &O::RejectAfterTime, R"(proxy:"reject-after-time,omitempty")");
  r.Field("KeepaliveTimeout", &O::KeepaliveTimeout, R"(proxy:"keepalive-timeout,omitempty")");
  r.Field("MaxHandshakeAttempts", &O::MaxHandshakeAttempts, R"(proxy:"max-handshake-attempts,omitempty")");
  r.Field("RandomTrailers", &O::RandomTrailers, R"(proxy:"random-trailers,omitempty")");
  r.Field("DisableCookies", &O::DisableCookies, R"(proxy:"disable-cookies,omitempty")");
}

void WireGuardOption::Describe(structure::Record<WireGuardOption>& r) {
  using O = WireGuardOption;
  DescribeNamed(r);
  r.Embed("WireGuardPeerOption", &O::Peer);
  r.Field("Ip", &O::Ip, R"(proxy:"ip,omitempty")");
  r.Field("Ipv6", &O::Ipv6, R"(proxy:"ipv6,omitempty")");
  r.Field("PrivateKey", &O::PrivateKey, R"(proxy:"private-key")");
  r.Field("Workers", &O::Workers, R"(proxy:"workers,omitempty")");
  r.Field("MTU", &O::MTU, R"(proxy:"mtu,omitempty")");
  r.Field("UDP", &O::UDP, R"(proxy:"udp,omitempty")");
  r.Field("PersistentKeepalive", &O::PersistentKeepalive, R"(proxy:"persistent-keepalive,omitempty")");
  r.Field("IPStackRaw", &O::IPStackRaw, R"(proxy:"ip-stack,omitempty")");
  r.Field("AmneziaWG", &O::AmneziaWG, R"(proxy:"amnezia-wg-option,omitempty")");
  r.Field("Peers", &O::Peers, R"(proxy:"peers,omitempty")");
  r.Field("RemoteDnsResolve", &O::RemoteDnsResolve, R"(proxy:"remote-dns-resolve,omitempty")");
  r.Field("Dns", &O::Dns, R"(proxy:"dns,omitempty")");
  r.Field("RefreshServerIPInterval", &O::RefreshServerIPInterval, R"(proxy:"refresh-server-ip-interval,omitempty")");
}

namespace {

Result<netip::Prefix> ParseLocal(std::string text, const char* bits, const char* what) {
  if (text.find('/') == std::string::npos) text += bits;
  auto p = netip::Prefix::Parse(text);
  if (!p) return Error::Format("{}: netip.ParsePrefix({}): invalid prefix", what, textfmt::Quote(text));
  return *p;
}

}  // namespace

Result<std::vector<netip::Prefix>> WireGuardOption::Prefixes() const {
  std::vector<netip::Prefix> out;
  if (!Ip.empty()) {
    auto p = ParseLocal(Ip, "/32", "ip address parse error");
    if (!p) return p.error();
    out.push_back(*p);
  }
  if (!Ipv6.empty()) {
    auto p = ParseLocal(Ipv6, "/128", "ipv6 address parse error");
    if (!p) return p.error();
    out.push_back(*p);
  }
  if (out.empty()) return Error::New("missing local address");
  return out;
}

std::string PeerAddr::Key() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

namespace {

PeerAddr MakePeerAddr(std::string server, int port) {
  PeerAddr a;
  if (server.size() >= 2 && server.front() == '[' && server.back() == ']') server = server.substr(1, server.size() - 2);
  a.host = server;
  if (auto ip = netip::IPAddr::Parse(server)) a.ip = *ip;
  a.port = uint16_t(port);
  return a;
}

std::string Hex(std::string_view bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) fmt::format_to(std::back_inserter(s), "{:02x}", c);
  return s;
}

// A base64 key as hex; errors carry the decoder's message, never the key.
Result<std::string> KeyHex(const std::string& b64) {
  auto raw = base64::Decode(b64);
  if (!raw) return raw.error();
  return Hex(*raw);
}

// A value copied into the configuration text as written must stay on its
// line: a line break or NUL would add keys or peers of its own.
bool Injects(std::string_view v) { return v.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos; }

Error CheckText(std::string_view key, std::string_view v) {
  if (Injects(v)) return Error::Format("invalid {}: holds a line break or NUL", key);
  return {};
}

wg::ReservedBytes::Bytes ToBytes(const std::vector<uint8_t>& v) { return {v[0], v[1], v[2]}; }

std::string EndpointText(const netip::AddrPort& a) { return netip::AddrPort{a.addr.Unmap(), a.port}.String(); }

}  // namespace

WireGuard::WireGuard(const BaseOption& base, WireGuardOption option) : Base(base), option_(std::move(option)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  runCtx_ = ctx;
  runCancel_ = cancel;
  now_ = [] { return std::chrono::steady_clock::now(); };
}

WireGuard::~WireGuard() { Close(); }

Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option) {
  // 1. The address and the Base with its dialer.
  BaseOption b = NewBaseOption(option.Name, netip::JoinHostPort(option.Peer.Server, std::to_string(option.Peer.Port)),
                               constant::AdapterType::kWireGuard, option.UDP, option.Basic);
  b.TFO = b.MPTCP = false;
  auto a = std::make_shared<WireGuard>(b, option);
  auto& o = a->option_;
  a->SetDialer(o.Basic.NewDialer(a->DialOptions()));
  // 2. The bind's dialer backs off after repeated failures.
  auto slow = std::make_shared<proxydialer::SlowDownDialer>(
      a->GetDialer(), std::make_shared<slowdown::SlowDown>(2, true, std::chrono::milliseconds(10), std::chrono::seconds(1)));
  // 3. Default reserved bytes.
  wg::ReservedBytes::Bytes defaults{0, 0, 0};
  if (!o.Peer.Reserved.empty()) {
    if (o.Peer.Reserved.size() != 3)
      return Error::Format("invalid reserved value, required 3 bytes, got {}", o.Peer.Reserved.size());
    defaults = ToBytes(o.Peer.Reserved);
  }
  // 4. The connect address of a single peer.
  if (o.Peers.size() < 2) {
    if (o.Peers.size() == 1)
      a->connectAddr_ = MakePeerAddr(o.Peers[0].Server, o.Peers[0].Port);
    else
      a->connectAddr_ = MakePeerAddr(o.Peer.Server, o.Peer.Port);
  }
  // 5 and 6: the run context (made with the adapter) and the bind.
  std::optional<netip::AddrPort> connect;
  if (a->connectAddr_ && a->connectAddr_->ip.IsValid())
    connect = netip::AddrPort{a->connectAddr_->ip.Unmap(), a->connectAddr_->port};
  const std::string name = o.Name;
  auto onError = [name](const Error& e) {
    if (e.Is(NetErrc::closed) || e.Is(NetErrc::eof) || e.Is(NetErrc::timeout) ||
        e.Is(std::make_error_code(std::errc::operation_canceled)) || e.Is(ErrCanceled) || e.Is(ErrDeadlineExceeded))
      log::Debugln("[WG]({}) connection closed: {}", name, e.Message());
    else
      log::Errorln("[WG]({}) {}", name, e.Message());
  };
  const bool reservedOn = !o.AmneziaWG.has_value();  // 13
  a->bind_ = std::make_shared<Bind>(a->runCtx_, slow, onError, o.Peers.size() < 2, connect, defaults, reservedOn);
  // 7. Local addresses.
  auto prefixes = o.Prefixes();
  if (!prefixes) return prefixes.error();
  a->localPrefixes_ = *prefixes;
  // 8. Keys to hex.
  {
    auto k = KeyHex(o.PrivateKey);
    if (!k) return Error::Wrap("decode private key", k.error());
    o.PrivateKey = *k;
  }
  // 9. Peers.
  if (!o.Peers.empty()) {
    for (size_t i = 0; i < o.Peers.size(); i++) {
      auto& p = o.Peers[i];
      auto k = KeyHex(p.PublicKey);
      if (!k) return Error::Wrap(fmt::format("decode public key for peer {}", i), k.error());
      p.PublicKey = *k;
      if (!p.PreSharedKey.empty()) {
        auto psk = KeyHex(p.PreSharedKey);
        if (!psk) return Error::Wrap(fmt::format("decode pre shared key for peer {}", i), psk.error());
        p.PreSharedKey = *psk;
      }
      if (p.AllowedIPs.empty()) return Error::Format("missing allowed_ips for peer {}", i);
      for (const auto& ip : p.AllowedIPs)
        if (Injects(ip)) return Error::Format("invalid allowed-ips for peer {}: holds a line break or NUL", i);
      if (!p.Reserved.empty() && p.Reserved.size() != 3)
        return Error::Format("invalid reserved value for peer {}, required 3 bytes, got {}", i, p.Reserved.size());
    }
  } else {
    auto k = KeyHex(o.Peer.PublicKey);
    if (!k) return Error::Wrap("decode peer public key", k.error());
    o.Peer.PublicKey = *k;
    if (!o.Peer.PreSharedKey.empty()) {
      auto psk = KeyHex(o.Peer.PreSharedKey);
      if (!psk) return Error::Wrap("decode pre shared key", psk.error());
      o.Peer.PreSharedKey = *psk;
    }
  }
  // 10. AmneziaWG: the header protection key to hex; texts stay on their line.
  if (o.AmneziaWG) {
    auto& w = *o.AmneziaWG;
    if (!w.HeaderProtectionKey.empty()) {
      auto k = KeyHex(w.HeaderProtectionKey);
      if (!k) return Error::Wrap("decode header protection key", k.error());
      w.HeaderProtectionKey = *k;
    }
    const std::pair<const char*, const std::string*> texts[] = {
        {"h1", &w.H1}, {"h2", &w.H2}, {"h3", &w.H3}, {"h4", &w.H4}, {"i1", &w.I1}, {"i2", &w.I2},
        {"i3", &w.I3}, {"i4", &w.I4}, {"i5", &w.I5}, {"j1", &w.J1}, {"j2", &w.J2}, {"j3", &w.J3},
        {"content-padding-addition", &w.ContentPaddingAddition}, {"rekey-after-time", &w.RekeyAfterTime},
        {"rekey-timeout", &w.RekeyTimeout}, {"reject-after-time", &w.RejectAfterTime},
        {"keepalive-timeout", &w.KeepaliveTimeout}, {"max-handshake-attempts", &w.MaxHandshakeAttempts}};
    for (const auto& [key, v] : texts)
      if (Error e = CheckText(fmt::format("amnezia-wg-option {}", key), *v)) return e;
  }
  // 11. The MTU.
  if (o.MTU == 0) o.MTU = 1408;
  // 12. The stack's mode.
  auto st = vpn::DecodeIPStack(o.IPStackRaw);
  if (!st) return st.error();
  o.IPStack = *st;
  // 14. DNS through the tunnel.
  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    bool v6 = false;
    for (const auto& p : a->localPrefixes_)
      if (!p.Addr().Is4() && !p.Addr().Is4In6()) v6 = true;
    std::weak_ptr<ProxyAdapter> weak = std::static_pointer_cast<ProxyAdapter>(a);
    auto r = vpn::NewTunnelResolver(o.Dns, weak, v6);
    if (!r) return r.error();
    a->resolver_ = *r;
  }
  return a;
}

wg::Generation WireGuard::DeviceGeneration() const {
  if (!option_.AmneziaWG) return wg::Generation::kPlain;
  return option_.AmneziaWG->Version == 3 ? wg::Generation::kAmneziaCurrent : wg::Generation::kAmneziaEarlier;
}

asio::awaitable<Result<netip::AddrPort>> WireGuard::resolve(Context::Ptr ctx, const PeerAddr& addr) {
  if (addr.ip.IsValid()) co_return netip::AddrPort{addr.ip, addr.port};
  const std::string text = addr.Key();
  auto r = co_await resolveUDPAddr(ctx, "udp", text, Prefer());
  if (!r) co_return r.error();
  co_return netip::AddrPort{r->addr.Unmap(), r->port};
}

asio::awaitable<Result<std::string>> WireGuard::genIpcConf(Context::Ptr ctx, bool updateOnly) {
  const auto& o = option_;
  std::string t;
  auto line = [&t](std::string_view k, std::string_view v) {
    t += k;
    t += v;
    t += '\n';
  };
  if (!updateOnly) {
    line("private_key=", o.PrivateKey);
    if (o.AmneziaWG) {
      const auto& w = *o.AmneziaWG;
      const std::pair<const char*, int> nums[] = {{"jc=", w.JC}, {"jmin=", w.JMin}, {"jmax=", w.JMax}, {"s1=", w.S1},
                                                  {"s2=", w.S2}, {"s3=", w.S3},     {"s4=", w.S4}};
      for (const auto& [k, v] : nums)
        if (v != 0) line(k, std::to_string(v));
      const std::pair<const char*, const std::string*> texts[] = {
          {"h1=", &w.H1}, {"h2=", &w.H2}, {"h3=", &w.H3}, {"h4=", &w.H4}, {"i1=", &w.I1}, {"i2=", &w.I2},
          {"i3=", &w.I3}, {"i4=", &w.I4}, {"i5=", &w.I5}, {"j1=", &w.J1}, {"j2=", &w.J2}, {"j3=", &w.J3}};
      for (const auto& [k, v] : texts)
        if (!v->empty()) line(k, *v);
      if (w.Itime != 0) line("itime=", std::to_string(w.Itime));
      if (!w.HeaderProtectionKey.empty()) line("header_protection_key=", w.HeaderProtectionKey);
      const std::pair<const char*, const std::string*> timers[] = {
          {"content_padding_addition=", &w.ContentPaddingAddition}, {"rekey_after_time=", &w.RekeyAfterTime},
          {"rekey_timeout=", &w.RekeyTimeout},                      {"reject_after_time=", &w.RejectAfterTime},
          {"keepalive_timeout=", &w.KeepaliveTimeout},              {"max_handshake_attempts=", &w.MaxHandshakeAttempts}};
      for (const auto& [k, v] : timers)
        if (!v->empty()) line(k, *v);
      if (w.RandomTrailers) t += "random_trailers=1\n";
      if (w.DisableCookies) t += "disable_cookies=1\n";
    }
  }
  auto tail = [&](const std::string& psk, const std::vector<std::string>* allowed) {
    if (!psk.empty()) line("preshared_key=", psk);
    if (allowed) {
      for (const auto& ip : *allowed) line("allowed_ip=", ip);
    } else {
      bool v4 = false, v6 = false;
      for (const auto& p : localPrefixes_) {
        if (p.Addr().Is4()) v4 = true;
        else v6 = true;
      }
      if (v4) t += "allowed_ip=0.0.0.0/0\n";
      if (v6) t += "allowed_ip=::/0\n";
    }
    if (o.PersistentKeepalive != 0) line("persistent_keepalive_interval=", std::to_string(o.PersistentKeepalive));
  };
  if (!o.Peers.empty()) {
    for (size_t i = 0; i < o.Peers.size(); i++) {
      const auto& p = o.Peers[i];
      const PeerAddr addr = MakePeerAddr(p.Server, p.Port);
      auto ep = co_await resolve(ctx, addr);
      if (!ep) co_return Error::Wrap(fmt::format("resolve endpoint domain for peer {}", i), ep.error());
      const std::string key = addr.Key();
      auto it = serverAddrMap_.find(key);
      const bool same = it != serverAddrMap_.end() && it->second == *ep;
      if (updateOnly && same) continue;
      if (!same) serverAddrMap_[key] = *ep;
      if (o.Peers.size() == 1) bind_->SetConnectAddr(*ep);
      line("public_key=", p.PublicKey);
      if (updateOnly) t += "update_only=true\n";
      line("endpoint=", EndpointText(*ep));
      if (!p.Reserved.empty()) bind_->Reserved().Set(*ep, ToBytes(p.Reserved));
      if (!updateOnly) tail(p.PreSharedKey, &p.AllowedIPs);
    }
  } else {
    auto ep = co_await resolve(ctx, *connectAddr_);
    if (!ep) co_return Error::Wrap("resolve endpoint domain", ep.error());
    const std::string key = connectAddr_->Key();
    auto it = serverAddrMap_.find(key);
    const bool same = it != serverAddrMap_.end() && it->second == *ep;
    if (updateOnly && same) co_return std::string();
    if (!same) serverAddrMap_[key] = *ep;
    bind_->SetConnectAddr(*ep);
    line("public_key=", o.Peer.PublicKey);
    if (updateOnly) t += "update_only=true\n";
    line("endpoint=", EndpointText(*ep));
    if (!updateOnly) tail(o.Peer.PreSharedKey, nullptr);
  }
  co_return t;
}

void WireGuard::logDevice(bool error, const std::string& msg) const {
  if (error)
    log::Errorln("[WG]({}) {}", Name(), msg);
  else
    log::Debugln("[WG]({}) {}", Name(), msg);
}

asio::awaitable<Error> WireGuard::init0(Context::Ptr ctx) {
  if (initOk_.load()) co_return Error{};
  const auto ex = co_await asio::this_coro::executor;
  {
    CancelOnDone onDone(ctx, ex);
    auto lock = initMutex_.Lock();
    auto ec = co_await asio::co_spawn(ex, std::move(lock), asio::bind_cancellation_slot(onDone.slot(), asio::use_awaitable));
    if (ec) co_return ctx->Done() ? ctx->Err() : Error(ec);
  }
  net::AsyncLockGuard guard(initMutex_);
  if (initOk_.load()) co_return Error{};
  if (initErr_) co_return *initErr_;

  bind_->Reserved().Reset();
  serverAddrMap_.clear();
  auto text = co_await genIpcConf(ctx, false);
  if (!text) co_return text.error();
  if (ctx->Done()) co_return ctx->Err();

  auto st = ipstack::newIPStack(option_.IPStack.Mode, option_.IPStack.CongestionController, localPrefixes_, option_.MTU);
  if (!st) {
    initErr_ = Error::Wrap("create WireGuard stack", st.error());
    co_return *initErr_;
  }
  auto stack = *st;
  if (Error e = stack->Start()) {
    stack->Close();
    initErr_ = Error::Wrap("create WireGuard device", e);
    co_return *initErr_;
  }
  std::weak_ptr<WireGuard> weak = std::static_pointer_cast<WireGuard>(shared_from_this());
  DeviceLogger logger;
  logger.Verbosef = [weak](const std::string& m) {
    if (auto s = weak.lock()) s->logDevice(false, m);
  };
  logger.Errorf = [weak](const std::string& m) {
    if (auto s = weak.lock()) s->logDevice(true, m);
  };
  auto dev = std::make_shared<Tunnel>(DeviceGeneration(), stack, bind_, logger, ex, option_.MTU);
  if (Error e = dev->IpcSet(*text)) {
    dev->Close();
    initErr_ = Error::Wrap("setup wireguard", e);
    co_return *initErr_;
  }
  serverAddrTime_.store(now_().time_since_epoch().count());
  dev->Start();
  {
    std::lock_guard lk(deviceMutex_);
    if (runCtx_->Done()) {
      Error e = runCtx_->Err();
      dev->Close();
      co_return e;
    }
    device_ = dev;
    tunDevice_ = stack;
    initOk_.store(true);
  }
  co_return Error{};
}

asio::awaitable<Error> WireGuard::init(Context::Ptr ctx) {
  if (Error e = co_await init0(ctx)) co_return e;
  co_await updateServerAddr(ctx);
  co_return Error{};
}

asio::awaitable<void> WireGuard::updateServerAddr(Context::Ptr ctx) {
  const int interval = option_.RefreshServerIPInterval;
  if (interval == 0) co_return;
  const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(serverAddrTime_.load()));
  if (now_() - last <= std::chrono::seconds(interval)) co_return;
  if (!serverAddrMutex_.TryLock()) co_return;
  net::AsyncLockGuard guard(serverAddrMutex_);
  auto text = co_await genIpcConf(ctx, true);
  if (!text) {
    log::Warnln("[WG]({})UpdateServerAddr failed to generate wireguard ipc conf: {}", Name(), text.error().Message());
    co_return;
  }
  std::shared_ptr<wireguardRunningDevice> dev;
  {
    std::lock_guard lk(deviceMutex_);
    dev = device_;
  }
  if (!dev) co_return;
  if (Error e = dev->IpcSet(*text)) {
    log::Warnln("[WG]({})UpdateServerAddr failed to update wireguard ipc conf: {}", Name(), e.Message());
    co_return;
  }
  serverAddrTime_.store(now_().time_since_epoch().count());
}

void WireGuard::SetDeviceForTest(std::shared_ptr<wireguardRunningDevice> d) {
  std::lock_guard lk(deviceMutex_);
  device_ = std::move(d);
  serverAddrTime_.store(now_().time_since_epoch().count());
  initOk_.store(true);
}

ipstack::ipStackPtr WireGuard::liveStack() {
  std::lock_guard lk(deviceMutex_);
  return tunDevice_;
}

asio::awaitable<Result<constant::ConnPtr>> WireGuard::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  const auto start = std::chrono::steady_clock::now();
  if (Error e = co_await init(ctx)) co_return e;
  auto stack = liveStack();
  if (!stack) co_return Error(make_error_code(NetErrc::closed));
  const vpn::Frame f{this, stack, resolver_};
  auto r = co_await f.DialContext(ctx, metadata);
  if (!r && (r.error().IsTimeout() || ctx->Err().Is(ErrDeadlineExceeded))) {
    if (Error e = handshakeMissing(start)) co_return e;
  }
  co_return r;
}

Error WireGuard::handshakeMissing(std::chrono::steady_clock::time_point since) {
  // Keys from a handshake stay good this long, so a time-out within it is
  // the destination's.
  constexpr auto kKeysLast = std::chrono::seconds(180);
  std::shared_ptr<wireguardRunningDevice> dev;
  {
    std::lock_guard lk(deviceMutex_);
    dev = device_;
  }
  if (!dev || dev->HandshakeSince(since - kKeysLast)) return {};
  const auto waited = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - since);
  return Error::Format("WireGuard handshake with {} did not complete in {}s: check public-key and pre-shared-key",
                       Addr(), waited.count());
}

asio::awaitable<Result<constant::PacketConnPtr>> WireGuard::ListenPacketContext(Context::Ptr ctx,
                                                                               constant::MetadataPtr metadata) {
  if (Error e = co_await init(ctx)) co_return e;
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  auto stack = liveStack();
  if (!stack) co_return Error(make_error_code(NetErrc::closed));
  const vpn::Frame f{this, stack, resolver_};
  co_return co_await f.ListenPacket(ctx, shared_from_this());
}

asio::awaitable<Error> WireGuard::ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) {
  return vpn::ResolveUDP(std::move(ctx), std::move(metadata), Prefer(), resolver_);
}

constant::ProxyInfo WireGuard::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error WireGuard::Close() {
  runCancel_();
  std::shared_ptr<wireguardRunningDevice> dev;
  {
    std::lock_guard lk(deviceMutex_);
    dev = device_;
  }
  if (dev) dev->Close();
  return {};
}

VELTRANE_REGISTER(ProxyKind, "wireguard", MakeConstructor<WireGuardOption>(NewWireGuard));

}  // namespace veltrane::adapter::outbound::wireguard
