// The mekya client: one Dial is one mKCP conversation whose packets travel
// as a session of POST requests. Each session runs one polling task that
// gathers outgoing packets into request bodies (MaxWriteDelay,
// MaxRequestSize, PollingIntervalInitial) and one task per request that
// reads the packets of its streamed response. The requests go over
// HTTP/1.1 or HTTP/2 as each server address negotiated by ALPN.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/httpclient/httpclient.h"
#include "core/common/net/packet.h"
#include "core/common/runtime/sync.h"
#include "core/transport/zorev/zorev.h"

#include <map>
#include <memory>
#include <string>

namespace veltrane::transport::zorev {

extern const Error ErrIncorrectALPN;          // "zorev: incorrect ALPN negotiated"
extern const Error ErrIncorrectALPNTryAgain;  // "... , try again"

// Sends each request over HTTP/1.1 or HTTP/2 as the server address last
// negotiated: a connection that negotiated the other protocol is parked for
// 60 s for the other client, which takes it on the next of at most five
// attempts.
class ALPNRoundTripper : public std::enable_shared_from_this<ALPNRoundTripper> {
 public:
  // dial opens the connection with TLS done; a connection without a
  // visible TLS handshake counts as the protocol expected.
  static std::shared_ptr<ALPNRoundTripper> New(httpclient::DialFunc dial, int64_t h2PoolSize);
  ~ALPNRoundTripper();
  asio::awaitable<Result<httpclient::Response>> RoundTrip(httpclient::Request req);
  void Close();

  // For tests: which HTTP/2 client of the pool the next request takes, and
  // how many connections wait parked.
  size_t NextH2() const;
  // The request body the server of addr (host:port) takes at once over
  // the protocol it negotiated (RoundTripper::RequestBodyWindow); 0: any.
  uint32_t RequestBodyWindow(const std::string& addr) const;
  size_t ParkedCount() const;
  // How long a parked connection waits (tests shorten it).
  std::chrono::milliseconds parkFor{std::chrono::seconds(60)};

 private:
  struct Parked;
  using Key = std::pair<std::string, bool>;  // address, negotiated "h2"
  asio::awaitable<Result<net::ConnPtr>> dialExpecting(Context::Ptr ctx, std::string addr, bool h2);
  void parkLocked(const Key& k, net::ConnPtr c);

  httpclient::DialFunc dial_;
  // Held across a dial: dials through one client are one at a time.
  runtime::AsyncMutex mu_;
  std::mutex state_;  // the maps below, for readers outside mu_
  std::map<std::string, bool> connectWithH1_;
  std::map<Key, std::shared_ptr<Parked>> parked_;
  bool closed_ = false;
  httpclient::RoundTripperPtr h1_;
  std::vector<httpclient::RoundTripperPtr> h2_;
  size_t next_ = 0;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails only on the URL.
  static Result<std::shared_ptr<Client>> New(const Context::Ptr& ctx, httpclient::DialFunc dial, Config cfg);
  ~Client();
  // One mKCP conversation over a new session, living on ex. Sends nothing
  // until the conversation has something to say.
  asio::awaitable<Result<net::ConnPtr>> Dial(Context::Ptr ctx, asio::any_io_executor ex);
  // The carrier of a conversation alone: each WriteTo is one packet up,
  // each ReadFrom one packet down. Dial runs mKCP over one of these.
  Result<std::shared_ptr<net::PacketConn>> NewSession(asio::any_io_executor ex);
  // Ends every session and request, and closes the connections.
  void Close();
  const std::string& URL() const { return url_; }
  const std::shared_ptr<ALPNRoundTripper>& RoundTripper() const { return rt_; }
  // Requests in flight over all sessions.
  int64_t RequestsInFlight() const { return inFlight_->load(); }

 private:
  Client() = default;
  Context::Ptr ctx_;
  Context::CancelFunc cancel_;
  Config cfg_;
  std::string url_;
  std::shared_ptr<ALPNRoundTripper> rt_;
  std::shared_ptr<std::atomic<int64_t>> inFlight_ = std::make_shared<std::atomic<int64_t>>(0);
  std::once_flag once_;
};

}  // namespace veltrane::transport::zorev
