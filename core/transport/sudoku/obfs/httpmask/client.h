// The client of the stream and poll tunnel modes: a session is authorized
// with one GET, then the download is a series of long GETs and the upload a
// series of numbered POSTs, carried by the project's HTTP client (HTTP/1.1,
// or HTTP/2 over TLS when the server picks it). The
// connection handed out queues between the user and the two tasks that run
// those requests; it ignores deadlines.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/httpclient/httpclient.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/sync.h"
#include "core/transport/sudoku/obfs/httpmask/tunnel.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::sudoku::httpmask {

// Opens a stream to address ("tcp"); the tunnel's TLS goes on top of it.
using TunnelDialFunc = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr ctx, std::string address)>;
// The TLS client handshake over raw for serverName, offering ALPN "h2"
// then "http/1.1": the connection and the protocol the server picked
// (empty for none). HTTP/2 is spoken where the server picks "h2".
struct TunnelTLSConn {
  net::ConnPtr conn;
  std::string alpn;
};
using TunnelTLSFunc = std::function<asio::awaitable<Result<TunnelTLSConn>>(Context::Ptr ctx, net::ConnPtr raw,
                                                                           std::string serverName)>;
// Runs on the finished tunnel connection (the sudoku client handshake); a
// null result keeps the connection.
using TunnelUpgradeFunc = std::function<asio::awaitable<Result<net::ConnPtr>>(net::ConnPtr tunnel)>;

// The timers of the tunnel client's sessions: the steady clock unless a
// test gives its own.
class TunnelClock {
 public:
  virtual ~TunnelClock() = default;
  virtual net::TimePoint Now() const = 0;
  // Returns at t, or earlier once w has been woken.
  virtual asio::awaitable<void> WaitUntil(std::shared_ptr<runtime::Waker> w, net::TimePoint t) = 0;
};
std::shared_ptr<TunnelClock> SteadyTunnelClock();

// How long a tunnel request waits for its response's head.
inline constexpr std::chrono::seconds kTunnelHeaderTimeout{20};

struct TunnelDialOptions {
  std::string Mode;
  bool TLSEnabled = false;
  std::string HostOverride;
  std::string PathRoot;
  std::string AuthKey;
  std::shared_ptr<ClientEarlyHandshake> EarlyHandshake;
  TunnelUpgradeFunc Upgrade;
  TunnelDialFunc DialContext;
  TunnelTLSFunc TLS;  // required when TLSEnabled
  std::shared_ptr<TunnelClock> Clock;  // none: the steady clock
};

// Where the tunnel's requests go: the URL host, the address dialled, the
// TLS server name and the Host header.
struct HTTPDialTarget {
  std::string scheme, urlHost, dialAddr, serverName, headerHost;
};
Result<HTTPDialTarget> NormalizeHTTPDialTarget(std::string_view serverAddress, bool tls,
                                               std::string_view hostOverride);

struct AuthorizeResponse {
  std::string token;
  std::vector<uint8_t> earlyPayload;
};
// "token=...", optionally "ed=...", and "cap=upload-seq", one a line.
Result<AuthorizeResponse> ParseAuthorizeResponse(std::string_view body);
// The rest of the first line that starts with prefix, trimmed; empty when
// there is none.
std::string FindAuthorizeField(std::string_view body, std::string_view prefix);
// One line of a poll download (its line feed removed): a carriage return
// at its end is dropped, the rest is standard padded base64; an empty line
// carries nothing.
Result<std::vector<uint8_t>> DecodePollLine(std::string_view line);
// "seq=<n>&token=..." from "token=..." (keys in ascending order).
std::string UploadQuery(std::string_view tokenQuery, uint64_t seq);

// The forward proxy the environment gives a tunnel's requests: HTTP_PROXY
// (not under CGI, where REQUEST_METHOD is set) or http_proxy for "http",
// HTTPS_PROXY or https_proxy for "https", unless NO_PROXY or no_proxy
// exempts the URL host (entries "*", names matching themselves and their
// subdomains, ".name" for subdomains only, IP addresses, CIDR prefixes,
// each with an optional port); localhost and loopback addresses never use
// one. Only http:// proxies, reached by CONNECT to the URL host.
struct TunnelProxy {
  std::string address;        // host:port dialled
  std::string authorization;  // "Basic ..." from the URL's user, or empty
};
using EnvLookup = std::function<std::string(std::string_view name)>;
Result<std::optional<TunnelProxy>> TunnelProxyFor(std::string_view scheme, std::string_view urlHost,
                                                  const EnvLookup& env);
EnvLookup ProcessEnvironment();
// The verdict of a proxy's answer head to a CONNECT for target: no error
// for "HTTP/1.x 200", else "proxy CONNECT to <target>: <status>".
Error ProxyConnectStatus(std::string_view head, std::string_view target);

// Whether an error of a tunnel request is worth another try: connection
// ends and resets, time-outs of the socket, and the statuses 408, 429 and
// 5xx; never a cancelled request or one whose own time limit ran out.
bool IsRetryableTunnelError(const Error& e);
// Whether the error came from opening the connection.
bool IsTunnelDialError(const Error& e);
// "bad status: 503 Service Unavailable"; retryable for 408, 429 and 5xx.
Error HTTPStatusError(int code, std::string_view status);

// The shared HTTP side of many tunnel connections.
class TunnelHTTPClient;

// One HTTP client for many tunnel connections of the stream, poll and auto
// modes; safe to share between workers (each keeps its own connections,
// idle ones closed after 30 s).
class TunnelClient {
 public:
  static Result<std::shared_ptr<TunnelClient>> New(std::string_view serverAddress, bool tls,
                                                   std::string_view hostOverride, TunnelDialFunc dial,
                                                   TunnelTLSFunc tlsDial,
                                                   std::shared_ptr<TunnelClock> clock = nullptr);
  // The same over a transport of the caller's (tests script one).
  static std::shared_ptr<TunnelClient> NewOnTransport(HTTPDialTarget target, httpclient::RoundTripperPtr rt,
                                                      std::shared_ptr<TunnelClock> clock);
  // Mode, PathRoot, EarlyHandshake and Upgrade of o are used; the target,
  // TLS and dial are the client's own.
  asio::awaitable<Result<net::ConnPtr>> DialTunnel(Context::Ptr ctx, TunnelDialOptions o);
  void CloseIdleConnections();
  void Close();

  std::shared_ptr<TunnelHTTPClient> client;
};

// A one-off tunnel with an HTTP client of its own, closed with it.
asio::awaitable<Result<net::ConnPtr>> DialTunnel(Context::Ptr ctx, std::string serverAddress, TunnelDialOptions o);

// Waits until the tunnel connection under c has seen one download and one
// upload succeed (at once for other connections); the close reason when it
// closes first.
asio::awaitable<Error> WaitTunnelReady(net::ConnPtr c, Context::Ptr ctx);

}  // namespace veltrane::sudoku::httpmask
