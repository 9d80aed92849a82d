// DNS over QUIC (RFC 9250): one QUIC connection per upstream shared by all
// queries, one bidirectional stream per query. A stale connection is closed
// and the query retried on a fresh one.
#pragma once

#include "core/common/net/sync.h"
#include "core/common/quic/quic.h"
#include "core/dns/client.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace veltrane::dns {

class dnsOverQUIC final : public dnsClient, public std::enable_shared_from_this<dnsOverQUIC> {
 public:
  dnsOverQUIC(std::string addr, std::shared_ptr<resolver::Resolver> r, const std::map<std::string, std::string>& params,
              std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName);
  ~dnsOverQUIC() override;

  // host:port as configured.
  std::string Address() const override { return addr_; }
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) override;
  // Closes the shared connection with code 0 and forgets it.
  void ResetConnection() override;
  Error Close();

  // The shared connection (tests).
  quic::ConnectionPtr current() const;
  quic::Config getQUICConfig() const;

 private:
  asio::awaitable<Result<dnsmsg::Msg>> exchangeQUIC(Context::Ptr ctx, const dnsmsg::Msg& q, quic::ConnectionPtr& used);
  asio::awaitable<Result<quic::ConnectionPtr>> getConnection(Context::Ptr ctx, bool reuse);
  asio::awaitable<Result<quic::StreamPtr>> openStream(Context::Ptr ctx, quic::ConnectionPtr& conn);
  asio::awaitable<Result<quic::ConnectionPtr>> openConnection(Context::Ptr ctx);
  // Closes used (or, when none, the stored connection) with code 1 when err
  // is set, 0 when not; forgets it only while it is still the stored one,
  // so a connection another query opened meanwhile survives.
  void closeConnWithError(const Error& err, const quic::ConnectionPtr& used);
  void resetQUICConfig();

  mutable std::mutex quicConfigGuard_;
  quic::Config quicConfig_;
  mutable std::mutex connMu_;  // guards conn_
  net::AsyncMutex openMu_;     // one query opens a connection at a time
  quic::ConnectionPtr conn_;
  std::string addr_;
  DNSDialerPtr dialer_;
  bool skipCertVerify_ = false;
  std::string nameCertVerify_;
  std::shared_ptr<quic::SessionCache> sessions_ = std::make_shared<quic::SessionCache>(4);
};

std::shared_ptr<dnsOverQUIC> newDoQ(std::string addr, std::shared_ptr<resolver::Resolver> r,
                                    const std::map<std::string, std::string>& params,
                                    std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName);

// Reads one reply (2-byte length, then the message) into buf, which holds
// at least 65535 bytes; addr names the server in the error texts.
asio::awaitable<Result<dnsmsg::Msg>> readDoQReply(net::Conn& s, std::span<uint8_t> buf, const std::string& addr);

// Whether err is a close a fresh connection may cure (used by DoH over
// HTTP/3 too).
bool isQUICRetryError(const Error& err);

}  // namespace veltrane::dns
