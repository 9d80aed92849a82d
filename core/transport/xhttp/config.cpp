#include "core/transport/xhttp/config.h"

#include "core/common/base64/base64.h"
#include "core/common/convert/url.h"
#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/random.h"
#include "core/common/utils/uuid.h"
#include "core/transport/xhttp/internal.h"

#include <array>
#include <charconv>
#include <limits>

namespace veltrane::transport::xhttp {

using textfmt::CanonicalHeaderKey;

namespace {

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Error::Format("parsing {}: invalid syntax", textfmt::Quote(s));
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc()) return Error::Format("parsing {}: value out of range", textfmt::Quote(s));
  return v;
}

Result<Range> parseRange(std::string_view text) {
  std::vector<std::string_view> parts;
  std::string_view s = Trim(text);
  for (;;) {
    size_t dash = s.find('-');
    parts.push_back(s.substr(0, dash));
    if (dash == std::string_view::npos) break;
    s.remove_prefix(dash + 1);
  }
  Range r;
  if (parts.size() == 1) {
    auto n = Atoi(parts[0]);
    if (!n) return n.error();
    r = {*n, *n};
  } else if (parts.size() == 2) {
    auto a = Atoi(Trim(parts[0]));
    if (!a) return a.error();
    auto b = Atoi(Trim(parts[1]));
    if (!b) return b.error();
    if (*a < 0 || *b < *a) return Error::Format("invalid range: {}", text);
    r = {*a, *b};
  } else {
    return Error::Format("invalid range: {}", text);
  }
  // Max - Min + 1 values must fit a signed 64-bit draw.
  if (r.Min == 0 && r.Max == std::numeric_limits<int64_t>::max()) return Error::Format("invalid range: {}", text);
  return r;
}

Result<Range> normalized(std::string_view text, std::string_view def, std::string_view name, bool positive) {
  auto r = ParseRange(text, def);
  if (!r) return Error::Wrap(fmt::format("invalid {}", name), r.error());
  if (positive && r->Max == 0) return Error::Format("invalid {}: must be greater than zero", name);
  return r;
}

std::string OrDefault(std::string_view v, std::string_view def) { return std::string(v.empty() ? def : v); }

}  // namespace

std::mt19937_64& FastRand() {
  thread_local std::mt19937_64 rng = [] {
    std::array<uint8_t, 8> seed{};
    utils::RandomBytes(seed);
    uint64_t s = 0;
    for (uint8_t b : seed) s = s << 8 | b;
    return std::mt19937_64(s);
  }();
  return rng;
}

int64_t Range::Rand() const {
  if (Min >= Max) return Min;
  return std::uniform_int_distribution<int64_t>(Min, Max)(FastRand());
}

Result<Range> ParseRange(std::string_view text, std::string_view def) {
  if (Trim(text).empty()) return parseRange(def);
  return parseRange(text);
}

Result<ReuseConfig::ManagerRanges> ReuseConfig::ResolveManagerConfig() const {
  ManagerRanges m;
  auto a = normalized(MaxConcurrency, "0", "max-concurrency", false);
  if (!a) return a.error();
  auto b = normalized(MaxConnections, "0", "max-connections", false);
  if (!b) return b.error();
  m.maxConcurrency = *a;
  m.maxConnections = *b;
  return m;
}

Result<ReuseConfig::EntryRanges> ReuseConfig::ResolveEntryConfig() const {
  EntryRanges e;
  auto a = normalized(CMaxReuseTimes, "0", "c-max-reuse-times", false);
  if (!a) return a.error();
  auto b = normalized(HMaxRequestTimes, "0", "h-max-request-times", false);
  if (!b) return b.error();
  auto c = normalized(HMaxReusableSecs, "0", "h-max-reusable-secs", false);
  if (!c) return c.error();
  e.cMaxReuseTimes = *a;
  e.hMaxRequestTimes = *b;
  e.hMaxReusableSecs = *c;
  return e;
}

Result<Range> Config::GetNormalizedScStreamUpServerSecs() const {
  return normalized(ScStreamUpServerSecs, "20-80", "sc-stream-up-server-secs", false);
}
Result<Range> Config::GetNormalizedScMaxBufferedPosts() const {
  return normalized(ScMaxBufferedPosts, "30", "sc-max-buffered-posts", true);
}
Result<Range> Config::GetNormalizedScMaxEachPostBytes() const {
  return normalized(ScMaxEachPostBytes, "1000000", "sc-max-each-post-bytes", true);
}
Result<Range> Config::GetNormalizedScMinPostsIntervalMs() const {
  return normalized(ScMinPostsIntervalMs, "30", "sc-min-posts-interval-ms", true);
}
Result<Range> Config::GetNormalizedXPaddingBytes() const {
  return normalized(XPaddingBytes, "100-1000", "x-padding-bytes", false);
}

Result<Range> Config::GetNormalizedUplinkChunkSize() const {
  auto r = normalized(UplinkChunkSize, "0", "uplink-chunk-size", false);
  if (!r) return r;
  if (r->Max != 0) return Range{std::max<int64_t>(r->Min, 64), std::max<int64_t>(r->Max, 64)};
  const std::string placement = OrDefault(UplinkDataPlacement, kPlacementBody);
  if (placement == kPlacementCookie) return Range{2048, 3072};
  if (placement == kPlacementHeader) return Range{3072, 4096};
  return Range{};
}

std::string Config::NormalizedPath() const {
  std::string p = Path.empty() ? "/" : Path;
  if (p.front() != '/') p.insert(p.begin(), '/');
  const bool inPath = OrDefault(SessionPlacement, kPlacementPath) == kPlacementPath ||
                      OrDefault(SeqPlacement, kPlacementPath) == kPlacementPath;
  if (inPath && p.back() != '/') p.push_back('/');
  return p;
}

HeaderMap Config::GetRequestHeader() const {
  HeaderMap h;
  for (const auto& [k, v] : Headers) h.Set(CanonicalHeaderKey(k), v);
  TryDefaultHeadersWith(h, "fetch");
  return h;
}

namespace {

// Consecutive chunks of the URL-safe unpadded base64 of data.
std::vector<std::string> PayloadChunks(std::span<const uint8_t> data, Range chunk) {
  std::vector<std::string> out;
  const std::string text = base64::Encode(data, base64::Alphabet::kURL, base64::Padding::kUnpadded);
  for (size_t at = 0; at < text.size();) {
    const size_t n = static_cast<size_t>(std::max<int64_t>(chunk.Rand(), 1));
    out.push_back(text.substr(at, n));
    at += std::min(n, text.size() - at);
  }
  return out;
}

}  // namespace

HeaderMap Config::GetRequestHeaderWithPayload(std::span<const uint8_t> data, Range chunk) const {
  HeaderMap h = GetRequestHeader();
  auto chunks = PayloadChunks(data, chunk);
  for (size_t i = 0; i < chunks.size(); i++)
    h.Set(CanonicalHeaderKey(fmt::format("{}-{}", UplinkDataKey, i)), std::move(chunks[i]));
  return h;
}

std::vector<std::pair<std::string, std::string>> Config::GetRequestCookiesWithPayload(std::span<const uint8_t> data,
                                                                                       Range chunk) const {
  std::vector<std::pair<std::string, std::string>> out;
  auto chunks = PayloadChunks(data, chunk);
  for (size_t i = 0; i < chunks.size(); i++) out.emplace_back(fmt::format("{}_{}", UplinkDataKey, i), std::move(chunks[i]));
  return out;
}

std::string QueryGet(std::string_view rawQuery, std::string_view name) {
  return convert::ParseQuery(rawQuery).values.Get(name);
}

std::string QuerySet(std::string_view rawQuery, std::string_view name, std::string_view value) {
  convert::Values v = convert::ParseQuery(rawQuery).values;
  v.Del(name);
  v.Add(std::string(name), std::string(value));
  return v.Encode();
}

std::string DefaultSessionKey(std::string_view placement) {
  if (placement == kPlacementQuery || placement == kPlacementCookie) return "x_session";
  if (placement == kPlacementHeader) return "X-Session";
  return {};
}
std::string DefaultSeqKey(std::string_view placement) {
  if (placement == kPlacementQuery || placement == kPlacementCookie) return "x_seq";
  if (placement == kPlacementHeader) return "X-Seq";
  return {};
}

namespace {

struct Placements {
  std::string session, sessionKey, seq, seqKey;
};
Placements Resolve(const Config& c) {
  Placements p;
  p.session = OrDefault(c.SessionPlacement, kPlacementPath);
  p.sessionKey = c.SessionKey.empty() ? DefaultSessionKey(p.session) : c.SessionKey;
  p.seq = OrDefault(c.SeqPlacement, kPlacementPath);
  p.seqKey = c.SeqKey.empty() ? DefaultSeqKey(p.seq) : c.SeqKey;
  return p;
}

void Place(httpclient::Request& req, std::string_view placement, std::string_view key, std::string_view value) {
  if (placement == kPlacementPath) {
    if (req.path.empty() || req.path.back() != '/') req.path.push_back('/');
    req.path += value;
  } else if (placement == kPlacementQuery) {
    req.rawQuery = QuerySet(req.rawQuery, key, value);
  } else if (placement == kPlacementCookie) {
    httputils::AddCookie(req.header, key, value);
  } else if (placement == kPlacementHeader) {
    req.header.Set(CanonicalHeaderKey(key), std::string(value));
  }
}

std::string CookieValue(const HeaderMap& h, std::string_view name) {
  if (name.empty()) return {};
  for (auto& [k, v] : httputils::ParseCookies(h.Values("Cookie")))
    if (k == name) return v;
  return {};
}

std::string Lookup(const httpserver::Request& req, std::string_view placement, std::string_view key) {
  if (placement == kPlacementQuery) return QueryGet(req.rawQuery, key);
  if (placement == kPlacementCookie) return CookieValue(req.header, key);
  if (placement == kPlacementHeader) return req.header.Get(key);
  return {};
}

}  // namespace

void Config::ApplyMetaToRequest(httpclient::Request& req, std::string_view sessionID, std::string_view seq) const {
  const Placements p = Resolve(*this);
  if (!sessionID.empty()) Place(req, p.session, p.sessionKey, sessionID);
  if (!seq.empty()) Place(req, p.seq, p.seqKey, seq);
}

Config::Meta Config::ExtractMetaFromRequest(const httpserver::Request& req, std::string_view prefix) const {
  const Placements p = Resolve(*this);
  std::vector<std::string_view> segments;
  if (p.session == kPlacementPath || p.seq == kPlacementPath) {
    std::string_view rest = std::string_view(req.path).substr(std::min(prefix.size(), req.path.size()));
    for (;;) {
      size_t slash = rest.find('/');
      segments.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  Meta m;
  size_t next = 0;
  if (p.session == kPlacementPath) {
    m.sessionID = std::string(segments[0]);
    next = 1;
  } else {
    m.sessionID = Lookup(req, p.session, p.sessionKey);
  }
  if (p.seq == kPlacementPath) {
    if (next < segments.size()) m.seq = std::string(segments[next]);
  } else {
    m.seq = Lookup(req, p.seq, p.seqKey);
  }
  return m;
}

PaddingPlace ClientPaddingPlace(const Config& c, std::string url) {
  if (!c.XPaddingObfsMode) return {"queryInHeader", "x_padding", "Referer", std::move(url), ""};
  return {c.XPaddingPlacement, c.XPaddingKey, c.XPaddingHeader, std::move(url), c.XPaddingMethod};
}

namespace {

Error ApplyClientPadding(const Config& c, httpclient::Request& req) {
  auto r = c.GetNormalizedXPaddingBytes();
  if (!r) return r.error();
  ApplyXPaddingToRequest(req, r->Rand(), ClientPaddingPlace(c, req.URL()));
  return {};
}

}  // namespace

Error Config::FillStreamRequest(httpclient::Request& req, std::string_view sessionID) const {
  req.header = GetRequestHeader();
  if (auto e = ApplyClientPadding(*this, req)) return e;
  ApplyMetaToRequest(req, sessionID, "");
  if (req.HasBody() && !NoGRPCHeader) req.header.Set("Content-Type", "application/grpc");
  return {};
}

Error Config::FillPacketRequest(httpclient::Request& req, std::string_view sessionID, std::string_view seq,
                                std::span<const uint8_t> data) const {
  const std::string placement = OrDefault(UplinkDataPlacement, kPlacementBody);
  req.bodyBytes.reset();
  req.bodyStream = nullptr;
  if (placement == kPlacementBody || placement == kPlacementAuto) {
    req.header = GetRequestHeader();
    req.bodyBytes.emplace(data.begin(), data.end());
  } else if (placement == kPlacementCookie) {
    auto chunk = GetNormalizedUplinkChunkSize();
    if (!chunk) return chunk.error();
    req.header = GetRequestHeader();
    for (auto& [k, v] : GetRequestCookiesWithPayload(data, *chunk)) httputils::AddCookie(req.header, k, v);
  } else if (placement == kPlacementHeader) {
    auto chunk = GetNormalizedUplinkChunkSize();
    if (!chunk) return chunk.error();
    req.header = GetRequestHeaderWithPayload(data, *chunk);
  }
  if (auto e = ApplyClientPadding(*this, req)) return e;
  ApplyMetaToRequest(req, sessionID, seq);
  return {};
}

void Config::WriteResponseHeader(httpserver::ResponseWriter& w, std::string_view method,
                                 const HeaderMap& reqHeader) const {
  HeaderMap& h = w.Header();
  const std::string* origin = reqHeader.Find("Origin");
  h.Set("Access-Control-Allow-Origin", origin ? *origin : "*");
  if (OrDefault(SessionPlacement, kPlacementPath) == kPlacementCookie ||
      OrDefault(SeqPlacement, kPlacementPath) == kPlacementCookie || XPaddingPlacement == kPlacementCookie ||
      OrDefault(UplinkDataPlacement, kPlacementBody) == kPlacementCookie)
    h.Set("Access-Control-Allow-Credentials", "true");
  if (method == "OPTIONS") {
    const std::string* m = reqHeader.Find("Access-Control-Request-Method");
    const std::string* hs = reqHeader.Find("Access-Control-Request-Headers");
    h.Set("Access-Control-Allow-Methods", m ? *m : "*");
    h.Set("Access-Control-Allow-Headers", hs ? *hs : "*");
  }
}

namespace {

struct NamedTable {
  std::string_view name, chars;
};
constexpr NamedTable kTables[] = {
    {"number", "0123456789"},
    {"hex", "0123456789abcdef"},
    {"HEX", "0123456789ABCDEF"},
    {"alphabet", "abcdefghijklmnopqrstuvwxyz"},
    {"ALPHABET", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
    {"Alphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
    {"base36", "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"BASE36", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
    {"Base62", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
};

// The number of ids of lengths min..max over n characters, saturated at
// limit (no wider integers needed: the only question is whether it
// reaches limit).
uint64_t IDCount(uint64_t n, int64_t min, int64_t max, uint64_t limit) {
  if (n == 0) return 0;
  if (n == 1) return std::min<uint64_t>(uint64_t(max - min) + 1, limit);
  uint64_t sum = 0;
  for (int64_t k = min; k <= max && sum < limit; k++) {
    uint64_t term = 1;
    for (int64_t i = 0; i < k && term < limit; i++) term *= n;
    sum += std::min(term, limit);
  }
  return std::min(sum, limit);
}

}  // namespace

std::string RandomFromCharset(size_t length, std::string_view chars) {
  std::string out;
  out.reserve(length);
  const unsigned n = static_cast<unsigned>(chars.size());
  const unsigned limit = 256 - 256 % n;
  std::array<uint8_t, 256> block;
  while (out.size() < length) {
    utils::RandomBytes(block);
    for (uint8_t b : block) {
      if (b >= limit) continue;
      out.push_back(chars[b % n]);
      if (out.size() == length) break;
    }
  }
  return out;
}

Result<Config::SessionIDGenerator> Config::GetGenerateSessionID() const {
  if (SessionTable.empty()) {
    return SessionIDGenerator([] {
      std::array<uint8_t, 16> b;
      utils::RandomBytes(b);
      static constexpr char kHex[] = "0123456789abcdef";
      std::string s;
      for (uint8_t x : b) {
        s.push_back(kHex[x >> 4]);
        s.push_back(kHex[x & 15]);
      }
      return s;
    });
  }
  if (SessionTable == "uuid") return SessionIDGenerator([] { return utils::NewUUIDV4().String(); });
  std::string chars = SessionTable;
  for (const auto& t : kTables)
    if (t.name == SessionTable) chars = std::string(t.chars);
  auto length = ParseRange(SessionLength, "16-32");
  if (!length) return Error::Wrap("invalid session-length", length.error());
  constexpr uint64_t kEnough = uint64_t(1) << 31;
  if (IDCount(chars.size(), length->Min, length->Max, kEnough) < kEnough)
    return Error::New("session-table or session-length is too small");
  if (length->Min == 0) return Error::New("session-length must be greater than 0");
  if (std::any_of(chars.begin(), chars.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return Error::New("session-table must contain only ASCII characters");
  const Range r = *length;
  return SessionIDGenerator([r, chars] { return RandomFromCharset(static_cast<size_t>(r.Rand()), chars); });
}

}  // namespace veltrane::transport::xhttp
