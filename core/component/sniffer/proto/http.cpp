#include "core/common/netip/netip.h"
#include "core/component/sniffer/proto/sniff.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string_view>

namespace veltrane::sniffer {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::array<std::string_view, 9> kMethods = {"GET",     "POST",    "HEAD",  "PUT",  "DELETE",
                                                      "OPTIONS", "CONNECT", "PATCH", "TRACE"};

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsMethod(std::string_view w) {
  return std::any_of(kMethods.begin(), kMethods.end(), [&](std::string_view m) { return EqualFold(w, m); });
}

bool IsMethodPrefix(std::string_view w) {
  return std::any_of(kMethods.begin(), kMethods.end(),
                     [&](std::string_view m) { return w.size() <= m.size() && EqualFold(w, m.substr(0, w.size())); });
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

SniffResult ParseHost(std::string_view text) {
  if (text.empty()) return SniffResult::Fail(ErrNoClue);
  std::string_view host = text, port;
  if (!netip::SplitHostPort(text, host, port)) host = text;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return SniffResult::Fail(ErrNoClue);
  std::string out(host);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (netip::IPAddr::Parse(out)) return SniffResult::Fail(ErrHostIsIP);
  return SniffResult::Host(std::move(out));
}

SniffResult ParseHeaderHostH1(std::string_view data) {
  size_t at = 0;
  for (;;) {
    const size_t eol = data.find("\r\n", at);
    if (eol == std::string_view::npos) return SniffResult::Need(int64_t(data.size()) + 1);
    const std::string_view line = data.substr(at, eol - at);
    if (line.empty()) return SniffResult::Fail(ErrNoClue);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualFold(line.substr(0, colon), "host")) {
      return ParseHost(TrimSpace(line.substr(colon + 1)));
    }
    at = eol + 2;
  }
}

SniffResult SniffHTTP1(std::string_view data) {
  const size_t sp = data.find(' ');
  if (sp == std::string_view::npos) {
    if (IsMethodPrefix(data)) return SniffResult::Need(int64_t(data.size()) + 1);
    return SniffResult::Fail(ErrNotHTTP);
  }
  if (!IsMethod(data.substr(0, sp))) return SniffResult::Fail(ErrNotHTTP);
  const size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos) return SniffResult::Need(int64_t(data.size()) + 1);
  const std::string_view line = data.substr(0, eol);
  if (line.size() < 14) return SniffResult::Fail(ErrNoClue);
  const size_t sp2 = line.find(' ', sp + 1);
  if (sp2 == std::string_view::npos || sp2 == sp + 1) return SniffResult::Fail(ErrNoClue);
  std::string_view target = line.substr(sp + 1, sp2 - sp - 1);
  if (target.front() != '*' && target.front() != '/') {
    if (auto p = target.find("://"); p != std::string_view::npos) target = target.substr(p + 3);
    if (auto p = target.find_first_of("/?#"); p != std::string_view::npos) target = target.substr(0, p);
    if (auto p = target.find('@'); p != std::string_view::npos) target = target.substr(p + 1);
    auto r = ParseHost(target);
    if (r.ok()) return r;
  }
  return ParseHeaderHostH1(data);
}

struct InflaterDeleter {
  void operator()(nghttp2_hd_inflater* p) const { nghttp2_hd_inflate_del(p); }
};

// Feeds one header-block fragment; reports a name as soon as one is known.
struct H2Headers {
  std::unique_ptr<nghttp2_hd_inflater, InflaterDeleter> inflater;
  std::string authority, host;
  bool failed = false;

  void Feed(std::span<const uint8_t> in, bool final) {
    auto* p = const_cast<uint8_t*>(in.data());
    size_t left = in.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const ssize_t used = nghttp2_hd_inflate_hd2(inflater.get(), &nv, &flags, p, left, final ? 1 : 0);
      if (used < 0) {
        failed = true;
        return;
      }
      p += used;
      left -= size_t(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        if (name == ":authority") authority = value;
        if (name == "host") host = value;
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater.get());
        return;
      }
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return;
    }
  }
  bool Known() const { return !authority.empty() || !host.empty(); }
  SniffResult Name() const { return ParseHost(!authority.empty() ? authority : host); }
};

SniffResult SniffHTTP2(std::span<const uint8_t> d) {
  const int64_t n = int64_t(d.size());
  H2Headers hd;
  {
    nghttp2_hd_inflater* raw = nullptr;
    if (nghttp2_hd_inflate_new(&raw) != 0) return SniffResult::Fail(ErrNoClue);
    hd.inflater.reset(raw);
    nghttp2_hd_inflate_change_table_size(raw, 4096);
  }
  auto fail = [] { return SniffResult::Fail(ErrNoClue); };
  int64_t f = int64_t(kPreface.size());
  bool firstFrame = true;
  int64_t openStream = -1;  // stream of an unfinished header block
  bool seenHeaders = false;
  for (;;) {
    if (n - f < 9) return SniffResult::Need(f + 9);
    const int64_t m = (int64_t(d[f]) << 16) | (int64_t(d[f + 1]) << 8) | d[f + 2];
    const uint8_t type = d[f + 3], flags = d[f + 4];
    const uint32_t stream = ((uint32_t(d[f + 5]) << 24) | (uint32_t(d[f + 6]) << 16) | (uint32_t(d[f + 7]) << 8) |
                             uint32_t(d[f + 8])) & 0x7fffffffu;
    if (m > 16384) return fail();
    if (firstFrame && (type != 4 || (flags & 0x1))) return fail();
    firstFrame = false;
    if (type == 4) {
      if (stream != 0) return fail();
      if ((flags & 0x1) ? m != 0 : m % 6 != 0) return fail();
    }
    const int64_t payload = f + 9;
    if (openStream >= 0) {
      if (type != 9 || int64_t(stream) != openStream) return fail();
    } else {
      if (type == 9 || (type == 1 && stream == 0)) return fail();
      if (type != 1) {
        if (seenHeaders) return fail();
        if (n < payload + m) return SniffResult::Need(payload + m);
        f = payload + m;
        continue;
      }
    }
    int64_t fragStart = 0, fragEnd = m;
    if (type == 1) {
      seenHeaders = true;
      openStream = stream;
      if (flags & 0x8) {
        if (m == 0) return fail();
        if (n < payload + 1) return SniffResult::Need(f + 10);
        const int64_t pad = d[payload];
        if (pad >= m) return fail();
        fragStart = 1;
        fragEnd = m - pad;
      }
      if (flags & 0x20) {
        if (fragEnd - fragStart < 5) return fail();
        fragStart += 5;
      }
    }
    const bool endHeaders = flags & 0x4;
    const int64_t from = payload + fragStart, to = payload + fragEnd;
    const int64_t presentTo = std::min(to, n);
    if (presentTo > from) {
      const bool whole = presentTo == to;
      hd.Feed(d.subspan(size_t(from), size_t(presentTo - from)), whole && endHeaders);
      if (hd.failed) return fail();
      if (hd.Known()) {
        auto r = hd.Name();
        return r.ok() ? r : fail();
      }
    }
    if (presentTo < to) {
      if (n < from) return SniffResult::Need(f + 10 + fragStart);
      return SniffResult::Need(n + 1);
    }
    if (endHeaders) return fail();
    f = payload + m;
  }
}

}  // namespace

SniffResult SniffHTTP(std::span<const uint8_t> data) {
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  if (s.size() < kPreface.size()) {
    if (kPreface.substr(0, s.size()) == s) return SniffResult::Need(int64_t(s.size()) + 1);
    return SniffHTTP1(s);
  }
  if (s.substr(0, kPreface.size()) == kPreface) return SniffHTTP2(data);
  return SniffHTTP1(s);
}

}  // namespace veltrane::sniffer
