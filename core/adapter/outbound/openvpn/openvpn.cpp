#include "core/adapter/outbound/openvpn/openvpn.h"

#include "core/adapter/outbound/registry.h"
#include "core/common/sockopt/sockopt.h"
#include "core/common/textfmt/textfmt.h"
#include "core/log/log.h"

#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>


namespace veltrane::adapter::outbound::openvpn {

void OpenVPNOption::Describe(structure::Record<OpenVPNOption>& r) {
  using O = OpenVPNOption;
  DescribeNamed(r);
  r.Field("Server", &O::Server, R"(proxy:"server")");
  r.Field("Port", &O::Port, R"(proxy:"port")");
  r.Field("Proto", &O::Proto, R"(proxy:"proto,omitempty")");
  r.Field("Dev", &O::Dev, R"(proxy:"dev,omitempty")");
  r.Field("Cipher", &O::Cipher, R"(proxy:"cipher,omitempty")");
  r.Field("DataCiphers", &O::DataCiphers, R"(proxy:"data-ciphers,omitempty")");
  r.Field("DataCipherFallback", &O::DataCipherFallback, R"(proxy:"data-ciphers-fallback,omitempty")");
  r.Field("Auth", &O::Auth, R"(proxy:"auth,omitempty")");
  r.Field("CompLZO", &O::CompLZO, R"(proxy:"comp-lzo,omitempty")");
  r.Field("CA", &O::CA, R"(proxy:"ca")");
  r.Field("Cert", &O::Cert, R"(proxy:"cert,omitempty")");
  r.Field("Key", &O::Key, R"(proxy:"key,omitempty")");
  r.Field("TLSAuth", &O::TLSAuth, R"(proxy:"tls-auth,omitempty")");
  r.Field("KeyDirection", &O::KeyDirection, R"(proxy:"key-direction,omitempty")");
  r.Field("TLSCrypt", &O::TLSCrypt, R"(proxy:"tls-crypt,omitempty")");
  r.Field("TLSCryptV2", &O::TLSCryptV2, R"(proxy:"tls-crypt-v2,omitempty")");
  r.Field("Username", &O::Username, R"(proxy:"username,omitempty")");
  r.Field("Password", &O::Password, R"(proxy:"password,omitempty")");
  r.Field("PeerInfo", &O::PeerInfo, R"(proxy:"peer-info,omitempty")");
  r.Field("Ping", &O::Ping, R"(proxy:"ping,omitempty")");
  r.Field("PingRestart", &O::PingRestart, R"(proxy:"ping-restart,omitempty")");
  r.Field("TranWindow", &O::TranWindow, R"(proxy:"tran-window,omitempty")");
  r.Field("HandshakeTimeout", &O::HandshakeTimeout, R"(proxy:"handshake-timeout,omitempty")");
  r.Field("MTU", &O::MTU, R"(proxy:"mtu,omitempty")");
  r.Field("UDP", &O::UDP, R"(proxy:"udp,omitempty")");
  r.Field("IPStackRaw", &O::IPStackRaw, R"(proxy:"ip-stack,omitempty")");
  r.Field("RemoteDnsResolve", &O::RemoteDnsResolve, R"(proxy:"remote-dns-resolve,omitempty")");
  r.Field("Dns", &O::Dns, R"(proxy:"dns,omitempty")");
}

namespace {

// The largest number of seconds whose nanoseconds fit a signed 64-bit count.
constexpr int64_t kMaxSeconds = 9223372036;

bool IsCancelled(const Error& e) {
  return e.Is(ErrCanceled) || e.Is(std::make_error_code(std::errc::operation_canceled));
}
bool IsClosedConn(const Error& e) { return e.Is(NetErrc::closed); }
bool IsClosed(const Error& e) {
  return IsClosedConn(e) || e.Is(std::make_error_code(std::errc::bad_file_descriptor));
}

std::string Seconds(std::chrono::nanoseconds d) {
  return textfmt::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)));
}

template <typename T>
std::string ListText(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ' ';
    out += v[i].String();
  }
  return out + "]";
}

// Waits d, or until ctx ends: false then.
asio::awaitable<bool> Sleep(const Context::Ptr& ctx, std::chrono::nanoseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  CancelOnDone onDone(ctx, ex);
  boost::system::error_code ec;
  co_await t.async_wait(asio::bind_cancellation_slot(onDone.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  co_return !ec && !ctx->Done();
}

}  // namespace

// One up session: its client and stack, and the loop context its tasks
// share; stopped once.
struct OpenVPN::Session {
  std::shared_ptr<ov::Client> client;
  ipstack::ipStackPtr stack;
  Context::Ptr ctx;
  Context::CancelFunc cancel;
  std::atomic<bool> stopped{false};
};

OpenVPN::OpenVPN(const BaseOption& base, OpenVPNOption option, ov::ClientConfig config)
    : Base(base), option_(std::move(option)), config_(std::make_shared<const ov::ClientConfig>(std::move(config))) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  runCtx_ = ctx;
  runCancel_ = cancel;
}

OpenVPN::~OpenVPN() { Close(); }

Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption option) {
  auto& o = option;
  // 1 and 2: the time limits.
  if (o.HandshakeTimeout < 0) return Error::New("openvpn handshake timeout must be non-negative");
  ov::ClientConfig c;
  if (o.TranWindow) {
    if (*o.TranWindow < 0) return Error::New("openvpn tran-window must be non-negative");
    if (*o.TranWindow > kMaxSeconds) return Error::New("openvpn tran-window is too large");
    c.TransitionWindow = std::chrono::seconds(*o.TranWindow);
    c.TransitionWindowSet = true;
  }
  if (o.Ping < 0 || o.Ping > kMaxSeconds) return Error::New("openvpn ping interval must be positive");
  if (o.PingRestart < 0 || o.PingRestart > kMaxSeconds) return Error::New("openvpn ping restart must be positive");
  if (o.HandshakeTimeout > kMaxSeconds) return Error::New("openvpn handshake timeout is too large");
  // 3. The stack.
  auto st = vpn::DecodeIPStack(o.IPStackRaw);
  if (!st) return st.error();
  o.IPStack = *st;
  // 4. The client configuration, field by field.
  c.RemoteHost = o.Server;
  c.RemotePort = o.Port;
  c.Proto = o.Proto;
  c.Dev = o.Dev;
  c.Cipher = o.Cipher;
  c.DataCiphers = o.DataCiphers;
  c.FallbackCipher = o.DataCipherFallback;
  c.Auth = o.Auth;
  c.CompLZO = o.CompLZO;
  c.CA = o.CA;
  c.Cert = o.Cert;
  c.Key = o.Key;
  c.TLSAuth = o.TLSAuth;
  c.KeyDirection = o.KeyDirection;
  c.TLSCrypt = o.TLSCrypt;
  c.TLSCryptV2 = o.TLSCryptV2;
  c.Username = o.Username;
  c.Password = o.Password;
  c.PeerInfo = o.PeerInfo;
  c.PingInterval = std::chrono::seconds(o.Ping);
  c.PingRestart = std::chrono::seconds(o.PingRestart);
  if (Error e = ov::Prepare(&c)) return e;
  // 5. The Base.
  BaseOption b = NewBaseOption(o.Name, c.RemoteAddress(), constant::AdapterType::kOpenVPN, true, o.Basic);
  auto a = std::make_shared<OpenVPN>(b, o, std::move(c));
  // 6. The tunnel's name servers: checked now, the resolver made at the
  // first start (its IPv6 look-ups follow the pushed prefixes).
  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    std::weak_ptr<ProxyAdapter> weak = std::static_pointer_cast<ProxyAdapter>(a);
    auto r = vpn::NewTunnelResolver(o.Dns, weak, false);
    if (!r) return r.error();
    a->dnsThroughTunnel_ = true;
  }
  // 7. The dialer.
  a->SetDialer(a->option_.Basic.NewDialer(a->DialOptions()));
  return a;
}

asio::awaitable<Result<std::shared_ptr<ov::PacketIO>>> OpenVPN::openPacketIO(Context::Ptr ctx) {
  const std::string& proto = config_->Proto;
  if (proto == "tcp") {
    auto c = co_await GetDialer()->DialContext(ctx, "tcp", Addr());
    if (!c) co_return c.error();
    co_return std::shared_ptr<ov::PacketIO>(std::make_shared<ov::streamPacketIO>(*c));
  }
  if (proto == "udp") {
    auto remote = co_await resolveUDPAddr(ctx, "udp", Addr(), Prefer());
    if (!remote) co_return remote.error();
    const netip::AddrPort to{remote->addr.Unmap(), remote->port};
    auto pc = co_await GetDialer()->ListenPacket(ctx, "udp", "", to);
    if (!pc) co_return pc.error();
    // A key change releases the writes it held back at once, on top of the
    // bursts every tunnel sees.
    sockopt::WidenUDPBuffers(*pc, 4 << 20);
    const bool own = ov::IsOwnUDPSocket(*pc);
    co_return std::shared_ptr<ov::PacketIO>(std::make_shared<ov::datagramPacketIO>(*pc, net::Address::UDP(to), own));
  }
  co_return Error::Format("unsupported openvpn proto {}", textfmt::Quote(proto));
}

asio::awaitable<Result<OpenVPN::Live>> OpenVPN::startLocked(Context::Ptr ctx) {
  const auto ex = co_await asio::this_coro::executor;
  auto pio = co_await openPacketIO(ctx);
  if (!pio) co_return Error::Wrap("connect OpenVPN server", pio.error());
  auto client = ov::Client::New(ex, config_, *pio);
  if (!client) {
    (*pio)->Close();
    co_return client.error();
  }
  auto c = *client;
  starts_++;
  auto reply = co_await c->Handshake(ctx);
  if (!reply) {
    c->Close();
    co_return Error::Wrap("make OpenVPN handshake", reply.error());
  }
  std::vector<std::string> dns;
  for (const auto& ip : reply->dns) dns.push_back(ip.String());
  log::Debugln("[OpenVPN]({}) handshake complete: prefixes={} routes={} peer-id={} dns=[{}] redirect={} block-ipv6={}",
               Name(), ListText(reply->prefixes), ListText(reply->routes), reply->peerID, fmt::join(dns, " "),
               reply->redirect, reply->blockIPv6);
  const int mtu = option_.MTU == 0 ? 1500 : option_.MTU;
  auto st = ipstack::newIPStack(option_.IPStack.Mode, option_.IPStack.CongestionController, reply->prefixes, mtu);
  if (!st) {
    c->Close();
    co_return Error::Wrap("create OpenVPN stack device", st.error());
  }
  auto stack = *st;
  if (Error e = stack->Start()) {
    c->Close();
    stack->Close();
    co_return e;
  }
  bool ipv6 = false;
  for (const auto& p : reply->prefixes)
    if (!p.Addr().Is4() && !p.Addr().Is4In6()) ipv6 = true;
  std::shared_ptr<resolver::Resolver> made;
  bool needResolver = false;
  {
    std::lock_guard lk(mu_);
    needResolver = dnsThroughTunnel_ && !resolver_;
  }
  if (needResolver) {
    std::weak_ptr<ProxyAdapter> weak = shared_from_this();
    auto r = vpn::NewTunnelResolver(option_.Dns, weak, ipv6);
    if (r) made = *r;
  }
  Live live;
  {
    std::lock_guard lk(mu_);
    // Close came while the session was coming up: it must not outlive it.
    if (runCtx_->Done()) {
      c->Close();
      stack->Close();
      co_return runCtx_->Err();
    }
    client_ = c;
    tunDevice_ = stack;
    running_ = true;
    if (made && !resolver_) resolver_ = made;
    live = Live{stack, resolver_};
  }
  startPacketLoops(ex, c, stack);
  co_return live;
}

asio::awaitable<Result<OpenVPN::Live>> OpenVPN::run(Context::Ptr ctx) {
  const auto ex = co_await asio::this_coro::executor;
  // The call context also ends with the outbound, so Close aborts a start.
  auto call = Context::WithCancel(ctx);
  const Context::Ptr callCtx = call.first;
  const Context::CancelFunc callCancel = call.second;
  auto onClose = runCtx_->AfterFunc(ex, callCancel);
  struct Done {
    Context::CancelFunc cancel;
    std::shared_ptr<Context::AfterFuncHandle> h;
    ~Done() {
      h->Stop();
      cancel();
    }
  } done{callCancel, onClose};
  {
    CancelOnDone onDone(callCtx, ex);
    auto lock = runLock_.Lock();
    auto ec = co_await asio::co_spawn(ex, std::move(lock), asio::bind_cancellation_slot(onDone.slot(), asio::use_awaitable));
    if (ec) {
      Error e = callCtx->Err();
      if (!e) e = Error(ec);
      co_return e;
    }
  }
  runtime::AsyncLockGuard guard(runLock_);
  {
    std::lock_guard lk(mu_);
    if (running_) {
      if (!tunDevice_) co_return Error(make_error_code(NetErrc::closed));
      co_return Live{tunDevice_, resolver_};
    }
  }
  if (runCtx_->Done()) co_return runCtx_->Err();
  if (option_.HandshakeTimeout == 0) co_return co_await startLocked(callCtx);

  // The start belongs to the outbound: a caller that gives up leaves it
  // running, and the lock held until it ends.
  struct Slot {
    explicit Slot(const asio::any_io_executor& e) : ready(std::make_shared<runtime::Waker>(e)) {}
    std::shared_ptr<runtime::Waker> ready;
    std::optional<Result<Live>> result;
  };
  auto slot = std::make_shared<Slot>(ex);
  guard.Release();
  auto self = std::static_pointer_cast<OpenVPN>(shared_from_this());
  asio::co_spawn(
      ex,
      [](std::shared_ptr<OpenVPN> self, std::shared_ptr<Slot> slot) -> asio::awaitable<void> {
        runtime::AsyncLockGuard held(self->runLock_);
        const auto here = co_await asio::this_coro::executor;
        auto limited = Context::WithTimeout(self->runCtx_, std::chrono::seconds(self->option_.HandshakeTimeout), here);
        Result<Live> r = co_await self->startLocked(limited.first);
        limited.second();
        slot->result = std::move(r);
        slot->ready->Wake();
      }(self, slot),
      asio::detached);
  {
    CancelOnDone onDone(callCtx, ex);
    auto wait = slot->ready->Wait();
    co_await asio::co_spawn(ex, std::move(wait), asio::bind_cancellation_slot(onDone.slot(), asio::use_awaitable));
  }
  if (slot->result) co_return std::move(*slot->result);
  Error e = callCtx->Err();
  if (!e) e = Error::New("openvpn start abandoned");
  co_return e;
}

void OpenVPN::stopSession(const std::shared_ptr<Session>& s) {
  if (s->stopped.exchange(true)) return;
  s->cancel();
  s->client->Close();
  s->stack->Close();
  std::lock_guard lk(mu_);
  if (client_ == s->client) {
    client_.reset();
    tunDevice_.reset();
    running_ = false;
  }
}

void OpenVPN::startPacketLoops(asio::any_io_executor ex, std::shared_ptr<ov::Client> client, ipstack::ipStackPtr stack) {
  auto s = std::make_shared<Session>();
  s->client = std::move(client);
  s->stack = std::move(stack);
  auto loop = Context::WithCancel(runCtx_);
  s->ctx = loop.first;
  s->cancel = loop.second;
  auto self = std::static_pointer_cast<OpenVPN>(shared_from_this());
  asio::co_spawn(ex, self->stackToLink(s), asio::detached);
  asio::co_spawn(ex, self->linkToStack(s), asio::detached);
  if (option_.Ping > 0) asio::co_spawn(ex, self->pinger(s), asio::detached);
  if (option_.PingRestart > 0) asio::co_spawn(ex, self->pingRestart(s), asio::detached);
}

asio::awaitable<void> OpenVPN::stackToLink(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await s->stack->Read(buf);
    if (!n) {
      if (!s->ctx->Done() && !IsClosed(n.error()))
        log::Errorln("[OpenVPN]({}) error reading from stack device: {}", Name(), n.error().Message());
      break;
    }
    Error e = co_await s->client->writeDataPacket(s->ctx, std::span<const uint8_t>(buf.data(), *n), true);
    if (e) {
      if (!IsCancelled(e) && !IsClosedConn(e))
        log::Warnln("[OpenVPN]({}) error writing packet to OpenVPN link: {}", Name(), e.Message());
      break;
    }
  }
  stopSession(s);
}

asio::awaitable<void> OpenVPN::linkToStack(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  for (;;) {
    auto p = co_await s->client->ReadIPPacket(s->ctx);
    if (!p) {
      const Error& e = p.error();
      if (!s->ctx->Done() && IsClosed(e))
        log::Warnln("[OpenVPN]({}) OpenVPN link closed while reading packet: {}", Name(), e.Message());
      else if (!IsCancelled(e) && !IsClosed(e))
        log::Warnln("[OpenVPN]({}) error reading packet from OpenVPN link: {}", Name(), e.Message());
      break;
    }
    if (Error e = s->stack->Write(*p)) {
      if (!IsClosedConn(e)) log::Errorln("[OpenVPN]({}) error writing to stack device: {}", Name(), e.Message());
      break;
    }
  }
  stopSession(s);
}

asio::awaitable<void> OpenVPN::pinger(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  const std::chrono::nanoseconds interval = std::chrono::seconds(option_.Ping);
  for (;;) {
    if (bool live = co_await Sleep(s->ctx, interval); !live) break;
    const std::chrono::nanoseconds idle(ov::MonoNanos() - s->client->lastSendNano());
    if (idle < interval) continue;
    Error e = co_await s->client->writeDataPacket(s->ctx, ov::kPingPayload, false);
    if (e) {
      if (!IsCancelled(e) && !IsClosedConn(e))
        log::Warnln("[OpenVPN]({}) error writing ping packet: {}", Name(), e.Message());
      break;
    }
    log::Debugln("[OpenVPN]({}) sent ping packet after {} idle", Name(), Seconds(idle));
  }
  stopSession(s);
}

asio::awaitable<void> OpenVPN::pingRestart(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  const std::chrono::nanoseconds interval = std::chrono::seconds(option_.PingRestart);
  for (;;) {
    if (bool live = co_await Sleep(s->ctx, interval); !live) break;
    const std::chrono::nanoseconds silent(ov::MonoNanos() - s->client->lastReceiveNano());
    if (silent < interval) continue;
    log::Warnln("[OpenVPN]({}) ping-restart timeout: no packet received for {}", Name(), Seconds(silent));
    break;
  }
  stopSession(s);
}

asio::awaitable<Result<constant::ConnPtr>> OpenVPN::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  auto live = co_await run(ctx);
  if (!live) co_return live.error();
  const vpn::Frame f{this, live->stack, live->resolver};
  co_return co_await f.DialContext(ctx, metadata);
}

asio::awaitable<Result<constant::PacketConnPtr>> OpenVPN::ListenPacketContext(Context::Ptr ctx,
                                                                             constant::MetadataPtr metadata) {
  auto live = co_await run(ctx);
  if (!live) co_return live.error();
  if (Error e = co_await vpn::ResolveUDP(ctx, metadata, Prefer(), live->resolver)) co_return e;
  const vpn::Frame f{this, live->stack, live->resolver};
  co_return co_await f.ListenPacket(ctx, shared_from_this());
}

asio::awaitable<Error> OpenVPN::ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) {
  auto live = co_await run(ctx);
  if (!live) co_return live.error();
  co_return co_await vpn::ResolveUDP(ctx, metadata, Prefer(), live->resolver);
}

constant::ProxyInfo OpenVPN::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error OpenVPN::Close() {
  runCancel_();
  std::shared_ptr<ov::Client> c;
  ipstack::ipStackPtr st;
  {
    std::lock_guard lk(mu_);
    c = std::move(client_);
    st = std::move(tunDevice_);
    client_.reset();
    tunDevice_.reset();
    running_ = false;
  }
  if (c) c->Close();
  if (st) st->Close();
  return {};
}

VELTRANE_REGISTER(ProxyKind, "openvpn", MakeConstructor<OpenVPNOption>(NewOpenVPN));

}  // namespace veltrane::adapter::outbound::openvpn
