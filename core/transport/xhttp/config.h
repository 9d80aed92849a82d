// XHTTP: one proxied stream carried over ordinary HTTP requests, so that it
// passes HTTP front ends and content-delivery networks. This header holds
// what client and server share: the configuration with its normalisers,
// the text ranges, the request paths, the browser-like request headers,
// the padding, the placement of the session id, sequence number and
// uploaded data, and the session-id generator.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/httpclient/httpclient.h"
#include "core/common/httpserver/httpserver.h"
#include "core/common/httputils/header.h"
#include "core/transport/xhttp/settings.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::xhttp {

using httputils::HeaderMap;

// A whole-number range "N" or "N-M", 0 <= Min <= Max.
struct Range {
  int64_t Min = 0;
  int64_t Max = 0;
  // Min when Min == Max, else uniform in [Min, Max] from the process-wide
  // non-cryptographic generator.
  int64_t Rand() const;
  friend bool operator==(const Range&, const Range&) = default;
};

// text (trimmed) when not blank, else def. "invalid range: %s" for a wrong
// shape or order; a range of more values than a signed 64-bit draw holds
// (0 to 2^63-1) is refused as well.
Result<Range> ParseRange(std::string_view text, std::string_view def);

// Connection reuse limits of the client, each a range text ("0" default).
struct ReuseConfig {
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;

  struct ManagerRanges {
    Range maxConcurrency, maxConnections;
  };
  struct EntryRanges {
    Range cMaxReuseTimes, hMaxRequestTimes, hMaxReusableSecs;
  };
  Result<ManagerRanges> ResolveManagerConfig() const;
  Result<EntryRanges> ResolveEntryConfig() const;
};

struct Config : Settings {
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string SessionTable;
  std::string SessionLength;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;
  std::string ScMinPostsIntervalMs;
  std::optional<xhttp::ReuseConfig> ReuseConfig;
  std::shared_ptr<const Config> DownloadConfig;

  Result<Range> GetNormalizedScStreamUpServerSecs() const;
  Result<Range> GetNormalizedScMaxBufferedPosts() const;
  Result<Range> GetNormalizedScMaxEachPostBytes() const;
  Result<Range> GetNormalizedScMinPostsIntervalMs() const;
  Result<Range> GetNormalizedUplinkChunkSize() const;
  Result<Range> GetNormalizedXPaddingBytes() const;

  // The path prefix: "/" in front, and "/" at the end when the session id
  // or the sequence number travels in the path.
  std::string NormalizedPath() const;

  // A client request's headers: the configured ones (canonical names) and
  // the browser profile of "User-Agent".
  HeaderMap GetRequestHeader() const;
  // The same with data in numbered headers "<UplinkDataKey>-<i>".
  HeaderMap GetRequestHeaderWithPayload(std::span<const uint8_t> data, Range chunk) const;
  // data in numbered cookies "<UplinkDataKey>_<i>".
  std::vector<std::pair<std::string, std::string>> GetRequestCookiesWithPayload(std::span<const uint8_t> data,
                                                                                Range chunk) const;

  // Places the session id and the sequence number (empty ones are not).
  void ApplyMetaToRequest(httpclient::Request& req, std::string_view sessionID, std::string_view seq) const;
  struct Meta {
    std::string sessionID, seq;
  };
  // Never fails: what is absent is empty. prefix is NormalizedPath(),
  // which the request path starts with.
  Meta ExtractMetaFromRequest(const httpserver::Request& req, std::string_view prefix) const;

  // Prepares a streamed upload or download: headers, padding, session id,
  // and the gRPC content type for a body unless NoGRPCHeader.
  Error FillStreamRequest(httpclient::Request& req, std::string_view sessionID) const;
  // Prepares one packet-up upload carrying data.
  Error FillPacketRequest(httpclient::Request& req, std::string_view sessionID, std::string_view seq,
                          std::span<const uint8_t> data) const;
  // The server's cross-origin headers.
  void WriteResponseHeader(httpserver::ResponseWriter& w, std::string_view method, const HeaderMap& reqHeader) const;

  // The padding found in a request (empty when none).
  std::string ExtractXPaddingFromRequest(const httpserver::Request& req, bool obfsMode) const;
  bool IsPaddingValid(std::string_view padding, int64_t min, int64_t max, std::string_view method) const;

  using SessionIDGenerator = std::function<std::string()>;
  // Session ids always come from the cryptographic source, whatever the
  // table: a guessable id would let a stranger join a session.
  Result<SessionIDGenerator> GetGenerateSessionID() const;
};

// ---- padding

// The HPACK Huffman-encoded size of s in bytes.
size_t HPACKHuffmanLength(std::string_view s);
// n characters: "X" repeated, or "tokenish" text whose HPACK size is
// within 2 bytes of n. Empty for n <= 0.
std::string GeneratePadding(std::string_view method, int64_t n);
std::string GenerateTokenishPaddingBase62(int64_t n);

// Where a padding goes: "header", "queryInHeader", "query" or "cookie".
struct PaddingPlace {
  std::string placement, key, header, url, method;
};
void ApplyXPaddingToHeader(HeaderMap& h, int64_t n, const PaddingPlace& p);
void ApplyXPaddingToRequest(httpclient::Request& req, int64_t n, const PaddingPlace& p);
void ApplyXPaddingToResponse(httpserver::ResponseWriter& w, int64_t n, const PaddingPlace& p);

// ---- browser headers

// The keyword that removes the user agent (our HTTP client sends none of
// its own): the name of the HTTP client library, Beast.
inline constexpr std::string_view kClientKeyword = "beast";

// Days and the random draws of the version rules, for tests.
int ChromeVersionAt(int64_t unixSeconds, int jitterDays);
int FirefoxVersionAt(int64_t unixSeconds, int jitterDays);
std::string CurlVersionAt(int64_t unixSeconds, int jitterDays);
std::string SafariVersionAt(int64_t unixSeconds, int jitterDays);
// The versions fixed at start-up.
int ChromeVersion();
int FirefoxVersion();
std::string SafariVersion();
std::string CurlVersion();

// The three structured-field entries, and them shuffled by V and joined.
std::vector<std::string> getUngreasedChUa(int v, std::string_view browser);
std::string getGreasedChUa(int v, std::string_view browser);

// Applies the profile h's "User-Agent" names ("chrome" when absent).
void TryDefaultHeadersWith(HeaderMap& h, std::string_view kind);
void applyMasqueradedHeaders(HeaderMap& h, std::string_view browser, std::string_view kind);

}  // namespace veltrane::transport::xhttp
