// The HTTP proxy port: CONNECT hands the raw connection to the tunnel;
// other requests are forwarded through an in-process client whose
// connections are themselves tunnel connections; upgrade requests become a
// two-way relay after a 101. Proxy authentication is Basic.
#pragma once

#include "core/listener/base/server.h"
#include "core/listener/http/message.h"

#include <optional>
#include <string>

namespace veltrane::listener::http {

// Serves one client connection until it ends or is handed over. Each
// request head must arrive within the handshake time-out, counted for the
// first from the connect and for later ones from the response before.
asio::awaitable<void> HandleConn(net::ConnPtr conn, ProxyConn pc);

inline constexpr ProxyPort kHTTPPort{"DEFAULT-HTTP", "http", HandleConn};
// Empty additions mean in-name "DEFAULT-HTTP" and the LAN policy.
using Listener = ProxyPortListener<kHTTPPort>;

struct AuthResult {
  std::optional<Response> response;  // sent instead of forwarding
  std::string user;                  // the decoded user name
  bool verified = false;             // the credentials passed the check
  bool refused = false;              // credentials were given and failed it
};
// Basic proxy authentication of one request against a (may be null) authenticator.
AuthResult authenticate(const Request& r, const auth::Authenticator* authenticator);

// The credentials after "Basic " (any case); nothing without them.
std::optional<std::string> parseBasicProxyAuthorization(const Request& r);
// user and password of standard base64 "user:password"; "invalid login"
// for text without a colon.
Result<std::pair<std::string, std::string>> decodeBasicProxyAuthorization(std::string_view credential);
void removeProxyHeaders(Header& h);
void removeHopByHopHeaders(Header& h);
void removeExtraHTTPHostPort(Request& r);
bool isUpgradeRequest(const Request& r);

}  // namespace veltrane::listener::http
