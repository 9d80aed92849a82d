#include "core/common/convert/url.h"
#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/random.h"
#include "core/transport/xhttp/internal.h"

#include <array>
#include <cctype>
#include <cmath>

namespace veltrane::transport::xhttp {

namespace {

// The code lengths in bits of the HPACK Huffman code (RFC 7541,
// appendix B), by byte value.
constexpr std::array<uint8_t, 256> kHuffmanBits = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,
    6, 10, 10, 12, 13, 6, 8, 11, 10, 10, 8, 11, 8, 6, 6, 6,
    5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 7, 8, 15, 6, 12, 10,
    13, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 8, 7, 8, 13, 19, 13, 14, 6,
    15, 5, 6, 5, 6, 5, 6, 6, 6, 5, 7, 7, 6, 6, 6, 5,
    6, 7, 6, 5, 5, 6, 7, 7, 7, 7, 7, 15, 11, 14, 13, 28,
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26};

constexpr std::string_view kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The raw query of s when it parses as a URL.
bool ParseURLQuery(std::string_view s, std::string& query) {
  auto u = convert::ParseURL(s);
  if (!u) return false;
  query = u->RawQuery;
  return true;
}

}  // namespace

size_t HPACKHuffmanLength(std::string_view s) {
  uint64_t bits = 0;
  for (unsigned char c : s) bits += kHuffmanBits[c];
  return static_cast<size_t>((bits + 7) / 8);
}

std::string GenerateTokenishPaddingBase62(int64_t n) {
  if (n <= 0) return {};
  const size_t m = std::max<size_t>(1, static_cast<size_t>(std::ceil(static_cast<double>(n) / 0.8)));
  std::string s = RandomFromCharset(m, kBase62);
  uint64_t bits = 0;
  for (unsigned char c : s) bits += kHuffmanBits[c];
  char filler = 'X';
  for (int round = 0; round < 150; round++) {
    const int64_t l = static_cast<int64_t>((bits + 7) / 8);
    if (l - n >= -2 && l - n <= 2) break;
    if (l < n) {
      s.push_back(filler);
      bits += kHuffmanBits[static_cast<unsigned char>(filler)];
      filler = filler == 'X' ? 'Z' : 'X';
    } else {
      if (s.size() <= 1) break;
      bits -= kHuffmanBits[static_cast<unsigned char>(s.back())];
      s.pop_back();
    }
  }
  return s;
}

std::string GeneratePadding(std::string_view method, int64_t n) {
  if (n <= 0) return {};
  if (method == "tokenish") {
    std::string s = GenerateTokenishPaddingBase62(n);
    if (!s.empty()) return s;
  }
  return std::string(static_cast<size_t>(n), 'X');
}

void ApplyXPaddingToHeader(HeaderMap& h, int64_t n, const PaddingPlace& p) {
  const std::string padding = GeneratePadding(p.method, n);
  if (p.placement == kPlacementHeader) {
    h.Set(textfmt::CanonicalHeaderKey(p.header), padding);
  } else if (p.placement == "queryInHeader") {
    auto u = convert::ParseURL(p.url);
    if (!u) return;
    // The whole query replaced; a fragment stays behind it.
    std::string text = u->RawBeforeQuery + "?" + p.key + "=" + padding;
    if (u->HasFragment) text += "#" + u->RawFragment;
    h.Set(textfmt::CanonicalHeaderKey(p.header), std::move(text));
  }
}

void ApplyXPaddingToRequest(httpclient::Request& req, int64_t n, const PaddingPlace& p) {
  if (p.placement == kPlacementHeader || p.placement == "queryInHeader") {
    ApplyXPaddingToHeader(req.header, n, p);
    return;
  }
  const std::string padding = GeneratePadding(p.method, n);
  if (p.key.empty() || padding.empty()) return;
  if (p.placement == kPlacementQuery) {
    req.rawQuery = QuerySet(req.rawQuery, p.key, padding);
  } else if (p.placement == kPlacementCookie) {
    httputils::AddCookie(req.header, p.key, padding);
  }
}

void ApplyXPaddingToResponse(httpserver::ResponseWriter& w, int64_t n, const PaddingPlace& p) {
  if (p.placement == kPlacementHeader || p.placement == "queryInHeader") {
    ApplyXPaddingToHeader(w.Header(), n, p);
    return;
  }
  const std::string padding = GeneratePadding(p.method, n);
  if (p.placement == kPlacementCookie && !p.key.empty() && !padding.empty())
    w.Header().Add("Set-Cookie", p.key + "=" + padding + "; Path=/");
}

std::string Config::ExtractXPaddingFromRequest(const httpserver::Request& req, bool obfsMode) const {
  std::string query;
  if (!obfsMode) {
    if (const std::string* referer = req.header.Find("Referer")) {
      if (ParseURLQuery(*referer, query)) return QueryGet(query, "x_padding");
    } else {
      return QueryGet(req.rawQuery, "x_padding");
    }
  }
  if (!XPaddingKey.empty()) {
    for (auto& [k, v] : httputils::ParseCookies(req.header.Values("Cookie")))
      if (k == XPaddingKey) {
        if (!v.empty()) return v;
        break;
      }
  }
  if (!XPaddingHeader.empty()) {
    if (const std::string* v = req.header.Find(XPaddingHeader); v && !v->empty()) {
      if (XPaddingPlacement == kPlacementHeader) return *v;
      if (ParseURLQuery(*v, query)) return QueryGet(query, XPaddingKey);
    }
  }
  if (std::string v = QueryGet(req.rawQuery, XPaddingKey); !XPaddingKey.empty() && !v.empty()) return v;
  return {};
}

bool Config::IsPaddingValid(std::string_view padding, int64_t min, int64_t max, std::string_view method) const {
  if (padding.empty()) return false;
  if (method == "tokenish") {
    const int64_t l = static_cast<int64_t>(HPACKHuffmanLength(padding));
    return l >= std::max<int64_t>(min - 2, 0) && l <= max + 2;
  }
  const int64_t l = static_cast<int64_t>(padding.size());
  return l >= min && l <= max;
}

}  // namespace veltrane::transport::xhttp
