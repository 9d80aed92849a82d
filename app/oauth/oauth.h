// The browser steps of Google and Apple sign-in. Google's runs the
// authorization-code flow with PKCE (S256) and a one-shot loopback listener
// on 127.0.0.1: the browser comes back with the code, which is returned with
// the verifier and the redirect URI for the web UI to trade at the service.
// Apple's only opens the start URL the web UI built. The verifier, state
// and code are never stored or logged.
#pragma once

#include "app/errors/app_error.h"
#include "app/runtime/asio.h"
#include "app/shell/app.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tamrix::oauth {

struct GoogleOAuthResult {
  std::string code;
  std::string code_verifier;
  std::string redirect_uri;
  // {"code", "code_verifier", "redirect_uri"}.
  std::string ToJSON() const;
};

inline constexpr std::string_view kGoogleAuthEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
// VELTRANE_GOOGLE_AUTH_URL when set and not empty, else Google's endpoint.
std::string GoogleAuthEndpoint();

struct GoogleOptions {
  std::string endpoint = std::string(kGoogleAuthEndpoint);
  // How long the browser may take to come back.
  std::chrono::seconds wait_limit{300};
  // How long one connection may take to send its request line.
  std::chrono::seconds read_timeout{10};
};

// n random bytes as base64url without padding; throws when the random
// source fails.
std::string RandomTokenB64(size_t n);
// The S256 challenge of a verifier, encoded like RandomTokenB64.
std::string CodeChallenge(std::string_view verifier);
// Every byte but ASCII letters, digits and "-._~" as %XX.
std::string PercentEncode(std::string_view s);
std::string AuthorizationUrl(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                             std::string_view challenge, std::string_view state);

// The query parameters of a request line (values decoded, the last of a
// name wins); none when the line is not UTF-8 or has no blank.
std::optional<std::map<std::string, std::string>> ParseCallbackRequestLine(std::string_view line);

// The blocking step: listener, browser, and the wait for the callback.
AppResult<GoogleOAuthResult> GoogleAuthorizeBlocking(Opener& opener, const std::string& client_id,
                                                     const GoogleOptions& opts);

// google_oauth_authorize: the blocking step on the runtime's blocking pool.
asio::awaitable<AppResult<GoogleOAuthResult>> GoogleOAuthAuthorize(AppHandle app, std::string client_id);
// apple_oauth_open.
AppResult<void> AppleOAuthOpen(App& app, const std::string& start_url);

}  // namespace tamrix::oauth
