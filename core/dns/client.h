// The upstream client interface every kind of DNS server implements, the
// configured name-server record, and the plain client over UDP or TCP.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/dnsmsg/dnsmsg.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/asio.h"
#include "core/dns/dialer.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::dns {

// One upstream. Safe for concurrent use.
class dnsClient {
 public:
  virtual ~dnsClient() = default;
  // The upstream as logs show it ("udp://192.0.2.1:53").
  virtual std::string Address() const = 0;
  // Asks the upstream; m must stay alive until the call completes.
  virtual asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) = 0;
  // Drops the connections kept for reuse.
  virtual void ResetConnection() = 0;
};
using dnsClientPtr = std::shared_ptr<dnsClient>;

// A client that wraps another (the per-server option wrappers).
class wrappingClient : public dnsClient {
 public:
  virtual dnsClientPtr Unwrap() const = 0;
};

// One configured name server.
struct NameServer {
  std::string Net;   // "udp" (also ""), "tcp", "tls", "https", "quic", "dhcp", "system", "rcode", ...
  std::string Addr;  // host:port, URL, interface, result code or network name, by Net
  std::shared_ptr<constant::ProxyAdapter> ProxyAdapter;
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;

  // All six fields equal (proxy adapters by identity).
  bool Equal(const NameServer& o) const;
  // Equal but for the parameters the option wrappers read.
  bool transportEqual(const NameServer& o) const;
};

// Splits host:port (brackets around the host removed); both empty when
// the address does not split. netip::JoinHostPort joins them back.
void SplitAddr(std::string_view addr, std::string& host, std::string& port);

// A boolean parameter: on only for the exact value "true".
bool ParamTrue(const std::map<std::string, std::string>& params, const std::string& key);

// One query and its reply on an open connection, within 5 s of the start
// (the connection's deadlines are set for it and cleared afterwards). The
// reply buffer is 4096 bytes, or the query's EDNS0 size when that is 512 or
// more. On a datagram connection replies with another id are skipped; on a
// stream (two-byte length framing) such a reply is dnsmsg::ErrIdMismatch.
asio::awaitable<Result<dnsmsg::Msg>> exchangeOnConn(net::Conn& conn, const std::vector<uint8_t>& query,
                                                   uint16_t id, size_t udpSize, bool datagram);
// The reply buffer size for a query.
size_t replyBufferSize(const dnsmsg::Msg& m);

class pooledSocket;

// The plain client: DNS over UDP (retrying over TCP on a truncated reply)
// or TCP, one connection per query. UDP queries share a few connected
// sockets on each executor, each read by one task that hands a reply to
// the query whose id (one the socket chose) and question it carries; a
// socket takes new queries for 10 s and is dropped after a time-out.
class client : public dnsClient {
 public:
  client(std::string addr, std::shared_ptr<resolver::Resolver> r, std::string net,
         std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName);
  ~client() override;

  std::string Address() const override;
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) override;
  // Retires the pooled sockets: queries in flight finish, new ones dial.
  void ResetConnection() override;

  const std::string& port() const { return port_; }
  const std::string& host() const { return host_; }
  const std::string& schema() const { return schema_; }

 private:
  asio::awaitable<Result<dnsmsg::Msg>> exchangeUDP(Context::Ptr ctx, const dnsmsg::Msg& m, std::vector<uint8_t> packed);
  std::shared_ptr<pooledSocket> pickSocket(const asio::any_io_executor& ex);

  std::string port_;
  std::string host_;
  DNSDialerPtr dialer_;
  std::string schema_;
  std::string address_;
  const uint64_t uid_;
  // Every pooled socket on any executor, for ResetConnection and the end.
  std::mutex mu_;
  std::vector<std::weak_ptr<pooledSocket>> sockets_;
};

std::shared_ptr<client> newClient(std::string addr, std::shared_ptr<resolver::Resolver> r, std::string net,
                                  const std::map<std::string, std::string>& params,
                                  std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName);

// Writes an EDNS0 client-subnet option for prefix into m; false (and m
// unchanged) when m carries one already and override is off.
bool setEdns0Subnet(dnsmsg::Msg& m, const netip::Prefix& prefix, bool override);

}  // namespace veltrane::dns
