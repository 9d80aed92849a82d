#include "core/transport/mieru/client.h"

#include "core/common/crypto/cipher.h"
#include "core/common/netip/netip.h"
#include "core/transport/mieru/datagram.h"

#include <charconv>

namespace veltrane::transport::mieru {

namespace {

std::string IPText(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return netip::IPAddr::V4(ip[0], ip[1], ip[2], ip[3]).String();
  if (ip.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::copy(ip.begin(), ip.end(), a.begin());
    return netip::IPAddr::V6(a).String();
  }
  return "";
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

size_t MaxSessions(MultiplexingLevel level) {
  switch (level) {
    case MultiplexingLevel::kOff: return 1;
    case MultiplexingLevel::kMiddle: return 16;
    case MultiplexingLevel::kHigh: return 64;
    case MultiplexingLevel::kDefault:
    case MultiplexingLevel::kLow: break;
  }
  return 4;
}

Result<std::pair<int, int>> ParsePortRange(std::string_view text) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return Error::New("invalid port range");
  int a = 0, b = 0;
  auto s1 = text.substr(0, dash), s2 = text.substr(dash + 1);
  auto r1 = std::from_chars(s1.data(), s1.data() + s1.size(), a);
  auto r2 = std::from_chars(s2.data(), s2.data() + s2.size(), b);
  if (s1.empty() || s2.empty() || r1.ec != std::errc() || r1.ptr != s1.data() + s1.size() || r2.ec != std::errc() ||
      r2.ptr != s2.data() + s2.size())
    return Error::Format("invalid port range {}", text);
  return std::pair<int, int>{a, b};
}

Error ValidatePortBinding(const PortBinding& b) {
  if (b.protocol != TransportProtocol::kTCP && b.protocol != TransportProtocol::kUDP)
    return Error::New("port binding has no transport protocol");
  if (b.port != 0 && !b.portRange.empty()) return Error::New("port binding has both a port and a port range");
  if (!b.portRange.empty()) {
    auto r = ParsePortRange(b.portRange);
    if (!r) return r.error();
    if (r->first < 1 || r->second > 65535 || r->first > r->second)
      return Error::Format("invalid port range {}", b.portRange);
    return {};
  }
  if (b.port < 1 || b.port > 65535) return Error::Format("port {} is out of range", b.port);
  return {};
}

std::string NetAddrSpec::String() const {
  if (!fqdn.empty()) return JoinHostPort(fqdn, port);
  return JoinHostPort(IPText(ip), port);
}

Client::~Client() { Stop(); }

Error Client::Store(ClientConfig cfg) {
  const auto& p = cfg.profile;
  if (p.profileName.empty()) return Error::New("profile name is empty");
  if (p.userName.empty()) return Error::New("user name is empty");
  if (p.password.empty()) return Error::New("password is empty");
  if (p.servers.empty()) return Error::New("no server");
  for (const auto& s : p.servers) {
    if (s.ipAddress.empty() && s.domainName.empty()) return Error::New("server has neither an IP address nor a name");
    if (s.portBindings.empty()) return Error::New("server has no port binding");
    for (const auto& b : s.portBindings)
      if (Error err = ValidatePortBinding(b)) return err;
  }
  if (p.trafficPattern)
    if (Error err = ValidateTrafficPattern(*p.trafficPattern)) return err;
  std::lock_guard lk(mu_);
  cfg_ = std::move(cfg);
  return {};
}

Result<ClientConfig> Client::Load() const {
  std::lock_guard lk(mu_);
  if (!cfg_) return Error::New("no client configuration is stored");
  return *cfg_;
}

bool Client::IsRunning() const {
  std::lock_guard lk(mu_);
  return running_;
}

Error Client::Start() {
  std::lock_guard lk(mu_);
  if (!cfg_) return Error::New("no client configuration is stored");
  if (!cfg_->dialer) return Error::New("no dialer");
  for (const auto& s : cfg_->profile.servers) {
    if (!s.ipAddress.empty() && !netip::IPAddr::Parse(s.ipAddress))
      return Error::Format("server IP address {} is not an IP address", s.ipAddress);
    for (const auto& b : s.portBindings)
      if (b.protocol == TransportProtocol::kUDP && !cfg_->packetDialer)
        return Error::New("no packet dialer for the UDP transport");
  }
  running_ = true;
  return {};
}

Error Client::Stop() {
  std::vector<SessionHostPtr> all;
  {
    std::lock_guard lk(mu_);
    running_ = false;
    all.swap(underlays_);
  }
  for (auto& u : all) u->Close();
  return {};
}

size_t Client::NumUnderlays() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& u : underlays_) n += !u->IsClosed();
  return n;
}

asio::awaitable<Result<SessionHostPtr>> Client::newUnderlay(Context::Ptr ctx, const ClientConfig& cfg) {
  const auto& p = cfg.profile;
  const ServerEndpoint& srv = p.servers.front();
  RandomSource rnd = cfg.random;
  if (!rnd) rnd = [](std::span<uint8_t> b) { crypto::RandomBytes(b); };
  const PortBinding& b = srv.portBindings.front();
  int port = b.port;
  if (!b.portRange.empty()) {
    auto r = ParsePortRange(b.portRange);
    if (!r) co_return r.error();
    uint8_t x[4];
    rnd(x);
    const uint32_t v = uint32_t(x[0]) << 24 | uint32_t(x[1]) << 16 | uint32_t(x[2]) << 8 | x[3];
    port = r->first + int(v % uint32_t(r->second - r->first + 1));
  }
  std::string host = srv.ipAddress;
  if (host.empty()) {
    host = srv.domainName;
    if (cfg.dnsBypassDialer && cfg.resolver) {
      auto ips = co_await cfg.resolver->LookupIP(ctx, "ip", srv.domainName);
      if (!ips) co_return ips.error();
      if (ips->empty()) co_return Error::Format("no address of {}", srv.domainName);
      host = IPText(ips->front());
    }
  }
  Clock clock = cfg.clock;
  if (!clock) clock = SystemUnixTime;
  const auto hashed = HashPassword(p.userName, p.password);
  UnderlayOptions opt;
  if (p.trafficPattern) opt.pattern = *p.trafficPattern;
  opt.random = cfg.random;
  opt.clock = cfg.clock;
  opt.userHint = cfg.sendUserHint;
  opt.idleTimeout = cfg.idleTimeout;
  opt.maxSessions = MaxSessions(p.multiplexing.value_or(MultiplexingLevel::kDefault));
  if (b.protocol == TransportProtocol::kUDP) {
    // Datagrams go to an address, so a name is resolved here.
    auto ip = netip::IPAddr::Parse(host);
    if (!ip && cfg.resolver) {
      auto ips = co_await cfg.resolver->LookupIP(ctx, "ip", host);
      if (!ips) co_return ips.error();
      if (ips->empty()) co_return Error::Format("no address of {}", host);
      ip = netip::IPAddr::Parse(IPText(ips->front()));
    }
    if (!ip) co_return Error::Format("no address of {}", host);
    const netip::AddrPort to{*ip, uint16_t(port)};
    auto pc = co_await cfg.packetDialer->ListenPacket(ctx, "udp", "", to.String());
    if (!pc) co_return pc.error();
    auto u = PacketUnderlay::NewClient(*pc, net::Address::UDP(to), p.userName, hashed, std::move(opt));
    u->Start();
    co_return SessionHostPtr(u);
  }
  auto c = co_await cfg.dialer->DialContext(ctx, "tcp", JoinHostPort(host, port));
  if (!c) co_return c.error();
  const Key key = DeriveKey(hashed, clock());
  auto u = Underlay::NewClient(*c, p.userName, key, std::move(opt));
  co_await u->Run();
  co_return SessionHostPtr(u);
}

asio::awaitable<Result<SessionHostPtr>> Client::underlay(Context::Ptr ctx, const ClientConfig& cfg) {
  {
    std::lock_guard lk(mu_);
    std::erase_if(underlays_, [](const SessionHostPtr& u) { return u->IsClosed(); });
    for (const auto& u : underlays_)
      if (u->HasRoom()) co_return u;
  }
  auto u = co_await newUnderlay(std::move(ctx), cfg);
  if (!u) co_return u;
  std::lock_guard lk(mu_);
  if (!running_) {
    (*u)->Close();
    co_return Error::New("mieru client is stopped");
  }
  underlays_.push_back(*u);
  co_return u;
}

asio::awaitable<Result<net::ConnPtr>> Client::dial(Context::Ptr ctx, const NetAddrSpec& dst, uint8_t command) {
  std::optional<ClientConfig> cfg;
  {
    std::lock_guard lk(mu_);
    if (!running_) co_return Error::New("mieru client is not running");
    cfg = cfg_;
  }
  Request req;
  req.command = command;
  req.fqdn = dst.fqdn;
  req.ip = dst.ip;
  req.port = dst.port;
  auto head = EncodeRequest(req);
  if (!head) co_return head.error();
  const bool wait = cfg->profile.handshakeMode.value_or(HandshakeMode::kDefault) != HandshakeMode::kNoWait;
  // A pooled underlay may have just ended; one fresh try then follows.
  for (int attempt = 0;; attempt++) {
    auto u = co_await underlay(ctx, *cfg);
    if (!u) co_return u.error();
    auto s = co_await (*u)->OpenSession(*head, wait);
    if (!s) {
      if (attempt == 0 && (*u)->IsClosed()) continue;
      co_return s.error();
    }
    (*s)->ExpectReply();
    if (wait) {
      if (Error err = co_await (*s)->ReadReply()) {
        (*s)->Close();
        co_return err;
      }
    }
    co_return net::ConnPtr(*s);
  }
}

asio::awaitable<Result<net::ConnPtr>> Client::DialContext(Context::Ptr ctx, NetAddrSpec dst) {
  co_return co_await dial(std::move(ctx), dst, kCmdConnect);
}

asio::awaitable<Result<net::ConnPtr>> Client::DialUDPAssociation(Context::Ptr ctx, NetAddrSpec dst) {
  co_return co_await dial(std::move(ctx), dst, kCmdUDPAssociate);
}

}  // namespace veltrane::transport::mieru
