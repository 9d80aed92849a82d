#include "core/component/resolver/resolver.h"

#include "core/common/buf/buf.h"
#include "core/common/runtime/runtime.h"
#include "core/component/resolver/hosts/fastrand.h"
#include "core/log/log.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_set>

namespace veltrane::resolver {

const Error ErrIPNotFound = Error::New("couldn't find ip");
const Error ErrIPVersion = Error::New("ip version error");
const Error ErrIPv6Disabled = Error::New("ipv6 disabled");

atomic::TypedValue<ResolverPtr> GlobalResolver;
atomic::TypedValue<ResolverPtr> GlobalProxyResolver;
atomic::TypedValue<ResolverPtr> GlobalDirectResolver;
atomic::TypedValue<EnhancerPtr> GlobalEnhancer;
atomic::TypedValue<ServicePtr> GlobalDnsService;
atomic::Bool GlobalDisableIPv6{true};
atomic::Bool GlobalIP4PConvert{false};

namespace {

const Error ErrNoECHConfig = Error::New("no ECH config found in DNS records");

// Stands in for the system resolver until the DNS client installs one: it
// finds nothing.
class NoSystemResolver final : public Resolver {
 public:
  bool Invalid() const override { return false; }
  asio::awaitable<Result<IPList>> LookupIP(Context::Ptr, std::string) override { co_return ErrIPNotFound; }
  asio::awaitable<Result<IPList>> LookupIPv4(Context::Ptr, std::string) override { co_return ErrIPNotFound; }
  asio::awaitable<Result<IPList>> LookupIPv6(Context::Ptr, std::string) override { co_return ErrIPNotFound; }
  asio::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context::Ptr, std::string) override {
    co_return ErrNoECHConfig;
  }
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr, const dnsmsg::Msg&) override {
    co_return ErrIPNotFound;
  }
  void ClearCache() override {}
  void ResetConnection() override {}
};

const ResolverPtr& StandIn() {
  static const ResolverPtr r = std::make_shared<NoSystemResolver>();
  return r;
}

atomic::TypedValue<ResolverPtr>& SystemSlot() {
  static atomic::TypedValue<ResolverPtr> slot{StandIn()};
  return slot;
}

bool Usable(const ResolverPtr& r) { return r && r->Invalid(); }

// The hosts table's address entry for a name, if any.
std::optional<hosts::HostValue> SearchHosts(const std::string& host) {
  hosts::HostsPtr table = hosts::GlobalHosts.Load();
  if (!table) return std::nullopt;
  return table->Search(host, false);
}

IPList Only(const IPList& ips, bool v4) {
  IPList out;
  for (const auto& ip : ips) {
    if (v4 ? ip.Is4() : ip.Is6()) out.push_back(ip);
  }
  return out;
}

Error NotFound(const std::string& host) {
  return Error::WithCause(fmt::format("{}: {}", ErrIPNotFound.Message(), host), ErrIPNotFound);
}

Result<netip::IPAddr> PickOne(Result<IPList> r, const std::string& host) {
  if (!r) return r.error();
  if (r->empty()) return NotFound(host);
  return (*r)[hosts::FastRandN(r->size())];
}

Result<netip::IPAddr> PickPreferred(Result<IPList> r, const std::string& host, bool prefer6) {
  if (!r) return r.error();
  if (r->empty()) return NotFound(host);
  IPList v4, v6;
  for (const auto& ip : *r) (ip.Unmap().Is4() ? v4 : v6).push_back(ip);
  const IPList& first = prefer6 ? v6 : v4;
  const IPList& second = prefer6 ? v4 : v6;
  const IPList& from = first.empty() ? second : first;
  return from[hosts::FastRandN(from.size())];
}

}  // namespace

ResolverPtr GlobalSystemResolver() {
  ResolverPtr r = SystemSlot().Load();
  return r ? r : StandIn();
}

void SetSystemResolver(ResolverPtr r) { SystemSlot().Store(r ? std::move(r) : StandIn()); }

namespace {

// LookupIPv4WithResolver past its hosts search.
asio::awaitable<Result<IPList>> LookupIPv4Past(Context::Ptr ctx, std::string host, ResolverPtr r) {
  auto ip = netip::IPAddr::Parse(host);
  if (!ip) {
    ResolverPtr use = Usable(r) ? std::move(r) : GlobalSystemResolver();
    co_return co_await use->LookupIPv4(std::move(ctx), std::move(host));
  }
  netip::IPAddr a = ip->Unmap();
  if (a.Is4()) co_return IPList{a};
  co_return ErrIPVersion;
}

}  // namespace

asio::awaitable<Result<IPList>> LookupIPv4WithResolver(Context::Ptr ctx, std::string host, ResolverPtr r) {
  if (auto v = SearchHosts(host)) {
    IPList v4 = Only(v->IPs, true);
    if (!v4.empty()) co_return v4;
  }
  co_return co_await LookupIPv4Past(std::move(ctx), std::move(host), std::move(r));
}

asio::awaitable<Result<IPList>> LookupIPv6WithResolver(Context::Ptr ctx, std::string host, ResolverPtr r) {
  if (GlobalDisableIPv6.Load()) co_return ErrIPv6Disabled;
  if (auto v = SearchHosts(host)) {
    IPList v6 = Only(v->IPs, false);
    if (!v6.empty()) co_return v6;
  }
  auto ip = netip::IPAddr::Parse(host);
  if (!ip) {
    ResolverPtr use = Usable(r) ? std::move(r) : GlobalSystemResolver();
    co_return co_await use->LookupIPv6(std::move(ctx), std::move(host));
  }
  netip::IPAddr a = ip->Unmap();
  if (a.Is4()) co_return ErrIPVersion;
  co_return IPList{a};
}

asio::awaitable<Result<IPList>> LookupIPWithResolver(Context::Ptr ctx, std::string host, ResolverPtr r) {
  // A hosts entry answers with both families, even while IPv6 is off.
  if (auto v = SearchHosts(host)) co_return v->IPs;
  bool no6 = GlobalDisableIPv6.Load();
  if (Usable(r)) {
    if (no6) co_return co_await r->LookupIPv4(std::move(ctx), std::move(host));
    co_return co_await r->LookupIP(std::move(ctx), std::move(host));
  }
  // The hosts table was searched above: one search per connection.
  if (no6) co_return co_await LookupIPv4Past(std::move(ctx), std::move(host), std::move(r));
  if (auto ip = netip::IPAddr::Parse(host)) co_return IPList{ip->Unmap()};
  co_return co_await GlobalSystemResolver()->LookupIP(std::move(ctx), std::move(host));
}

asio::awaitable<Result<netip::IPAddr>> ResolveIPv4WithResolver(Context::Ptr ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPv4WithResolver(std::move(ctx), host, std::move(r));
  co_return PickOne(std::move(ips), host);
}

asio::awaitable<Result<netip::IPAddr>> ResolveIPv6WithResolver(Context::Ptr ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPv6WithResolver(std::move(ctx), host, std::move(r));
  co_return PickOne(std::move(ips), host);
}

asio::awaitable<Result<netip::IPAddr>> ResolveIPWithResolver(Context::Ptr ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(std::move(ctx), host, std::move(r));
  co_return PickPreferred(std::move(ips), host, false);
}

asio::awaitable<Result<netip::IPAddr>> ResolveIPPrefer6WithResolver(Context::Ptr ctx, std::string host,
                                                                   ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(std::move(ctx), host, std::move(r));
  co_return PickPreferred(std::move(ips), host, true);
}

asio::awaitable<Result<std::vector<uint8_t>>> ResolveECHWithResolver(Context::Ptr ctx, std::string host,
                                                                    ResolverPtr r) {
  ResolverPtr use = Usable(r) ? std::move(r) : GlobalSystemResolver();
  co_return co_await use->ResolveECH(std::move(ctx), std::move(host));
}

std::pair<netip::IPAddr, std::string> LookupIP4P(const netip::IPAddr& addr, std::string port) {
  if (!GlobalIP4PConvert.Load() || !addr.Is6()) return {addr, std::move(port)};
  const uint8_t* b = addr.data();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0x00 || b[3] != 0x00) return {addr, std::move(port)};
  netip::IPAddr v4 = netip::IPAddr::V4(b[12], b[13], b[14], b[15]);
  std::string p = std::to_string(static_cast<unsigned>(b[10]) * 256 + b[11]);
  log::Debugln("Convert IP4P address {} to {}", addr.String(), netip::JoinHostPort(v4.String(), p));
  return {v4, std::move(p)};
}

std::pair<std::string, bool> FindHostByIP(const netip::IPAddr& ip) {
  EnhancerPtr e = GlobalEnhancer.Load();
  if (!e) return {"", false};
  return e->FindHostByIP(ip);
}

asio::awaitable<Result<dnsmsg::Msg>> ServeMsg(Context::Ptr ctx, const dnsmsg::Msg& msg) {
  ServicePtr s = GlobalDnsService.Load();
  if (!s) co_return ErrIPNotFound;
  co_return co_await s->ServeMsg(std::move(ctx), msg);
}

asio::awaitable<Result<PackedReply>> relayDnsPacket(Context::Ptr ctx, std::span<const uint8_t> query,
                                                    std::span<uint8_t> out, size_t max_size) {
  auto parsed = dnsmsg::Unpack(query);
  if (!parsed) co_return parsed.error();
  const dnsmsg::Msg& q = *parsed;
  // From here on the query bytes are not read again, so out may overlap them.

  dnsmsg::Msg answer;
  auto served = co_await ServeMsg(std::move(ctx), q);
  if (!served) {
    answer.SetRcode(q, dnsmsg::RcodeServerFailure);
  } else {
    answer = std::move(*served);
    uint16_t rcode = answer.Rcode;
    answer.SetReply(q);
    answer.Rcode = rcode;
    if (max_size > 0) {
      size_t client = dnsmsg::MinMsgSize;
      if (const dnsmsg::RR* opt = q.Opt()) client = dnsmsg::OptUDPSize(*opt);
      answer.Truncate(std::min(client, max_size));
    }
  }

  auto n = dnsmsg::PackInto(answer, out, {.compress = true});
  if (n && *n > 0) co_return PackedReply(std::span<const uint8_t>(out.data(), *n));
  if (!n && !n.error().Is(dnsmsg::ErrBufferTooSmall)) co_return n.error();
  auto own = dnsmsg::Pack(answer, {.compress = true});
  if (!own) co_return own.error();
  co_return PackedReply(std::move(*own));
}

asio::awaitable<Error> RelayDnsConn(Context::Ptr ctx, net::ConnPtr conn, std::chrono::nanoseconds read_timeout) {
  constexpr size_t kMaxQuery = 16384;
  constexpr auto kQueryTimeout = std::chrono::seconds(5);
  if (!ctx) ctx = Context::Background();
  struct Closer {
    net::Conn& c;
    ~Closer() { c.Close(); }
  } closer{*conn};
  buf::Buffer b = buf::Buffer::NewSize(kMaxQuery);
  std::span<uint8_t> area(b.FreeBytes().data(), kMaxQuery);

  for (;;) {
    if (read_timeout.count() > 0) {
      conn->SetReadDeadline(net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(read_timeout));
    }
    uint8_t lenbuf[2];
    if (auto awaited = co_await net::ReadFull(*conn, lenbuf)) co_return Error();
    size_t len = (static_cast<size_t>(lenbuf[0]) << 8) | lenbuf[1];
    if (len > kMaxQuery) co_return Error();
    if (auto awaited = co_await net::ReadFull(*conn, area.first(len))) co_return Error();

    auto [qctx, cancel] = Context::WithTimeout(ctx, kQueryTimeout);
    auto reply = co_await relayDnsPacket(qctx, area.first(len), area.subspan(2), 0);
    cancel();
    if (!reply) co_return reply.error();

    std::span<const uint8_t> r = reply->Bytes();
    net::IoResult w;
    if (reply->InPlace()) {
      area[0] = static_cast<uint8_t>(r.size() >> 8);
      area[1] = static_cast<uint8_t>(r.size());
      w = co_await conn->Write(area.first(r.size() + 2));
    } else {
      buf::Buffer out = buf::Buffer::NewSize(r.size() + 2);
      std::span<uint8_t> o(out.FreeBytes().data(), r.size() + 2);
      o[0] = static_cast<uint8_t>(r.size() >> 8);
      o[1] = static_cast<uint8_t>(r.size());
      std::copy(r.begin(), r.end(), o.begin() + 2);
      w = co_await conn->Write(o);
    }
    if (w.ec) co_return Error(w.ec);
  }
}

namespace {

void InBackground(std::function<void()> fn) { asio::post(runtime::BackgroundExecutor(), std::move(fn)); }

}  // namespace

void ClearCache() {
  if (ResolverPtr r = GlobalResolver.Load()) InBackground([r] { r->ClearCache(); });
  ResolverPtr sys = GlobalSystemResolver();
  InBackground([sys] { sys->ClearCache(); });
}

void ResetConnection() {
  if (ResolverPtr r = GlobalResolver.Load()) InBackground([r] { r->ResetConnection(); });
  ResolverPtr sys = GlobalSystemResolver();
  InBackground([sys] { sys->ResetConnection(); });
}

namespace {

struct Blacklist {
  std::mutex mu;
  std::unordered_set<std::string> servers;
};

Blacklist& SystemDnsBlacklist() {
  static Blacklist b;
  return b;
}

}  // namespace

void AddSystemDnsBlacklist(const std::vector<std::string>& servers) {
  auto& b = SystemDnsBlacklist();
  std::lock_guard lk(b.mu);
  b.servers.insert(servers.begin(), servers.end());
}

void RemoveSystemDnsBlacklist(const std::vector<std::string>& servers) {
  auto& b = SystemDnsBlacklist();
  std::lock_guard lk(b.mu);
  for (const auto& s : servers) b.servers.erase(s);
}

bool IsSystemDnsBlacklisted(const std::vector<std::string>& servers) {
  auto& b = SystemDnsBlacklist();
  std::lock_guard lk(b.mu);
  return std::any_of(servers.begin(), servers.end(), [&](const std::string& s) { return b.servers.count(s) > 0; });
}

}  // namespace veltrane::resolver
