// The one door through which the engine turns a host name into addresses:
// the hosts table first, then literal addresses, then the configured
// resolver, with the system resolver as the last resort. Also the IPv6
// switch, IP4P conversion, and the relay of raw DNS messages into the
// internal DNS service.
#pragma once

#include "core/common/atomic/atomic.h"
#include "core/common/contextutils/context.h"
#include "core/common/dnsmsg/dnsmsg.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/asio.h"
#include "core/component/resolver/hosts/hosts.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::resolver {

using IPList = std::vector<netip::IPAddr>;

// "couldn't find ip", "ip version error", "ipv6 disabled".
extern const Error ErrIPNotFound;
extern const Error ErrIPVersion;
extern const Error ErrIPv6Disabled;

// A DNS resolver. Hosts are passed by value: each call may outlive the
// caller's text.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // True when the resolver can be used (it has a main nameserver).
  virtual bool Invalid() const = 0;
  // Addresses of both families.
  virtual asio::awaitable<Result<IPList>> LookupIP(Context::Ptr ctx, std::string host) = 0;
  virtual asio::awaitable<Result<IPList>> LookupIPv4(Context::Ptr ctx, std::string host) = 0;
  virtual asio::awaitable<Result<IPList>> LookupIPv6(Context::Ptr ctx, std::string host) = 0;
  // The ECH configuration list of the host's HTTPS record.
  virtual asio::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context::Ptr ctx, std::string host) = 0;
  // One exchange; msg must stay alive until the call completes.
  virtual asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& msg) = 0;
  virtual void ClearCache() = 0;
  virtual void ResetConnection() = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The DNS enhancer: fake-IP pools and the address-to-host mapping.
class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual bool FakeIPEnabled() const = 0;
  virtual bool MappingEnabled() const = 0;
  virtual bool IsFakeIP(const netip::IPAddr& ip) const = 0;
  virtual bool IsFakeBroadcastIP(const netip::IPAddr& ip) const = 0;
  virtual bool IsExistFakeIP(const netip::IPAddr& ip) const = 0;
  // The host recorded for a fake or mapped address, and whether there is one.
  virtual std::pair<std::string, bool> FindHostByIP(const netip::IPAddr& ip) const = 0;
  virtual void InsertHostByIP(const netip::IPAddr& ip, std::string host) = 0;
  virtual Error FlushFakeIP() = 0;
  virtual void StoreFakePoolState() = 0;
};
using EnhancerPtr = std::shared_ptr<Enhancer>;

// The internal DNS service over the DNS handler chain.
class Service {
 public:
  virtual ~Service() = default;
  // msg must stay alive until the call completes.
  virtual asio::awaitable<Result<dnsmsg::Msg>> ServeMsg(Context::Ptr ctx, const dnsmsg::Msg& msg) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// Process-wide state, each replaced whole by the configuration apply; every
// operation reads each one once.
// The DNS section's resolver (its operations act on the main resolver), or none.
extern atomic::TypedValue<ResolverPtr> GlobalResolver;
// The proxy-server and direct resolvers (the main one when they are absent
// or unusable), or none while DNS is disabled.
extern atomic::TypedValue<ResolverPtr> GlobalProxyResolver;
extern atomic::TypedValue<ResolverPtr> GlobalDirectResolver;
extern atomic::TypedValue<EnhancerPtr> GlobalEnhancer;
extern atomic::TypedValue<ServicePtr> GlobalDnsService;
// Initially true: IPv6 lookups are off until a configuration says otherwise.
extern atomic::Bool GlobalDisableIPv6;
extern atomic::Bool GlobalIP4PConvert;
using hosts::GlobalHosts;
using hosts::GlobalUseSystemHosts;

// The resolver over the system's DNS client. Until the DNS client installs
// its own with SetSystemResolver, a stand-in answers that finds nothing and
// reports itself unusable; it is never none.
ResolverPtr GlobalSystemResolver();
// Replaces the system resolver; none restores the stand-in.
void SetSystemResolver(ResolverPtr r);

// Lookups in the fixed order. r may be none; an unusable r counts as none.
asio::awaitable<Result<IPList>> LookupIPWithResolver(Context::Ptr ctx, std::string host, ResolverPtr r);
asio::awaitable<Result<IPList>> LookupIPv4WithResolver(Context::Ptr ctx, std::string host, ResolverPtr r);
asio::awaitable<Result<IPList>> LookupIPv6WithResolver(Context::Ptr ctx, std::string host, ResolverPtr r);
// One address at random; an empty answer is "couldn't find ip: <host>".
// ResolveIP prefers IPv4 (by the unmapped form), ResolveIPPrefer6 IPv6; the
// address is returned as listed.
asio::awaitable<Result<netip::IPAddr>> ResolveIPWithResolver(Context::Ptr ctx, std::string host, ResolverPtr r);
asio::awaitable<Result<netip::IPAddr>> ResolveIPPrefer6WithResolver(Context::Ptr ctx, std::string host,
                                                                   ResolverPtr r);
asio::awaitable<Result<netip::IPAddr>> ResolveIPv4WithResolver(Context::Ptr ctx, std::string host, ResolverPtr r);
asio::awaitable<Result<netip::IPAddr>> ResolveIPv6WithResolver(Context::Ptr ctx, std::string host, ResolverPtr r);
// The host's ECH configuration list; hosts entries play no part.
asio::awaitable<Result<std::vector<uint8_t>>> ResolveECHWithResolver(Context::Ptr ctx, std::string host,
                                                                    ResolverPtr r);

// With IP4P conversion on, an address in 2001:0::/32 carries an IPv4
// address in its last four bytes and a port in bytes 10 and 11; anything
// else comes back unchanged.
std::pair<netip::IPAddr, std::string> LookupIP4P(const netip::IPAddr& addr, std::string port);

// The host the enhancer recorded for an address; ("", false) without one.
std::pair<std::string, bool> FindHostByIP(const netip::IPAddr& ip);

// The internal DNS service's reply, or "couldn't find ip" without a service.
asio::awaitable<Result<dnsmsg::Msg>> ServeMsg(Context::Ptr ctx, const dnsmsg::Msg& msg);

// A packed reply: inside the caller's output buffer when it fitted there,
// else in storage of its own.
class PackedReply {
 public:
  PackedReply(std::span<const uint8_t> in_place) : bytes_(in_place), in_place_(true) {}  // NOLINT
  explicit PackedReply(std::vector<uint8_t> own) : own_(std::move(own)), bytes_(own_), in_place_(false) {}
  PackedReply(PackedReply&& o) noexcept { *this = std::move(o); }
  PackedReply& operator=(PackedReply&& o) noexcept {
    // A moved vector keeps its storage, so the view stays valid.
    own_ = std::move(o.own_);
    bytes_ = o.bytes_;
    in_place_ = o.in_place_;
    return *this;
  }
  PackedReply(const PackedReply&) = delete;
  PackedReply& operator=(const PackedReply&) = delete;

  std::span<const uint8_t> Bytes() const { return bytes_; }
  bool InPlace() const { return in_place_; }

 private:
  std::vector<uint8_t> own_;
  std::span<const uint8_t> bytes_;
  bool in_place_ = false;
};

// Answers one packed query through ServeMsg: a failing or absent service
// gives SERVFAIL. With max_size above 0 the answer is cut to the smaller of
// the query's EDNS0 size (512 without one) and max_size, setting TC. A
// malformed query or an answer that cannot be packed gives an error and no
// reply. The output buffer may overlap the query: the query is read first.
asio::awaitable<Result<PackedReply>> relayDnsPacket(Context::Ptr ctx, std::span<const uint8_t> query,
                                                    std::span<uint8_t> out, size_t max_size);

// Serves DNS over a stream (2-byte lengths, one query at a time, 5 seconds
// each) until the client stops; read_timeout 0 means none. A read failure
// or a length above 16,384 ends it without error; a failed answer or write
// ends it with that error. The connection is closed at the end.
asio::awaitable<Error> RelayDnsConn(Context::Ptr ctx, net::ConnPtr conn, std::chrono::nanoseconds read_timeout);

// Clear the answer caches / drop the upstream connections of GlobalResolver
// and the system resolver in background tasks; both return at once.
void ClearCache();
void ResetConnection();

// DNS servers (address texts) the system DNS client must skip.
void AddSystemDnsBlacklist(const std::vector<std::string>& servers);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& servers);
// True when any of servers is listed.
bool IsSystemDnsBlacklisted(const std::vector<std::string>& servers);

}  // namespace veltrane::resolver
