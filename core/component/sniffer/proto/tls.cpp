#include "core/component/sniffer/proto/sniff.h"

#include <vector>

namespace veltrane::sniffer {

const Error ErrNoClue = Error::New("not enough information for making a decision");
const Error ErrAllFailed = Error::New("all sniffer failed");
const Error ErrUnsupported = Error::New("unsupported sniffer");
const Error ErrNotTLSHeader = Error::New("not TLS header");
const Error ErrNotClientHello = Error::New("not client hello");
const Error ErrNotHTTP = Error::New("not an HTTP");
const Error ErrHostIsIP = Error::New("host is ip");

SniffResult SniffResult::Need(int64_t n) {
  return {{}, n, Error::WithCause(fmt::format("{}, need at least length: {}", ErrNoClue.Message(), n), ErrNoClue)};
}

namespace {

uint32_t U16(std::span<const uint8_t> d, size_t at) { return (uint32_t(d[at]) << 8) | d[at + 1]; }

}  // namespace

Result<int64_t> ClientHelloSize(std::span<const uint8_t> d) {
  if (d.size() < 4 || d[0] != 1) return ErrNotClientHello;
  return int64_t(4 + ((uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3]));
}

SniffResult ReadClientHello(std::span<const uint8_t> d) {
  const int64_t n = int64_t(d.size());
  if (n == 0) return SniffResult::Need(1);
  if (d[0] != 1) return SniffResult::Fail(ErrNotClientHello);
  if (n < 4) return SniffResult::Need(4);
  const int64_t declared = (int64_t(d[1]) << 16) | (int64_t(d[2]) << 8) | d[3];
  const int64_t end = 4 + declared;
  if (declared < 35) return SniffResult::Fail(ErrNotClientHello);
  // Fails past the declared end, asks for more short of the present bytes.
  auto check = [&](int64_t p) -> std::optional<SniffResult> {
    if (p > end) return SniffResult::Fail(ErrNotClientHello);
    if (n < p) return SniffResult::Need(p);
    return std::nullopt;
  };
  if (auto r = check(39)) return *r;
  const int64_t s = d[38];
  if (s > 32) return SniffResult::Fail(ErrNotClientHello);
  if (auto r = check(39 + s)) return *r;
  if (auto r = check(41 + s)) return *r;
  const int64_t c = U16(d, 39 + s);
  if (c % 2 != 0) return SniffResult::Fail(ErrNotClientHello);
  if (auto r = check(41 + s + c)) return *r;
  if (auto r = check(42 + s + c)) return *r;
  const int64_t m = d[41 + s + c];
  const int64_t x = 42 + s + c + m;
  if (auto r = check(x)) return *r;
  if (x == end) return SniffResult::Fail(ErrNotClientHello);
  if (auto r = check(x + 2)) return *r;
  if (int64_t(U16(d, x)) + x + 2 != end) return SniffResult::Fail(ErrNotClientHello);
  int64_t at = x + 2;
  while (at < end) {
    if (auto r = check(at + 4)) return *r;
    const uint32_t type = U16(d, at);
    const int64_t len = U16(d, at + 2);
    const int64_t extEnd = at + 4 + len;
    if (extEnd > end) return SniffResult::Fail(ErrNotClientHello);
    if (type == 0) {
      if (len < 2) return SniffResult::Fail(ErrNotClientHello);
      if (auto r = check(at + 6)) return *r;
      if (int64_t(U16(d, at + 4)) + at + 6 != extEnd) return SniffResult::Fail(ErrNotClientHello);
      int64_t name = at + 6;
      while (name < extEnd) {
        if (auto r = check(name + 3)) return *r;
        const uint8_t nameType = d[name];
        const int64_t nameEnd = name + 3 + U16(d, name + 1);
        if (nameEnd > extEnd) return SniffResult::Fail(ErrNotClientHello);
        if (n < nameEnd) return SniffResult::Need(nameEnd);
        if (nameType == 0) {
          std::string host(reinterpret_cast<const char*>(d.data() + name + 3), size_t(nameEnd - name - 3));
          if (!host.empty() && host.back() == '.') return SniffResult::Fail(ErrNotClientHello);
          return SniffResult::Host(std::move(host));
        }
        name = nameEnd;
      }
    } else {
      if (extEnd == end) return SniffResult::Fail(ErrNotTLSHeader);
      if (n < extEnd) return SniffResult::Need(extEnd);
    }
    at = extEnd;
  }
  return SniffResult::Fail(ErrNotTLSHeader);
}

SniffResult SniffTLS(std::span<const uint8_t> d) {
  const int64_t n = int64_t(d.size());
  std::vector<uint8_t> joined;  // payloads of several records; d is never written
  std::span<const uint8_t> payload;
  int64_t start = 0;
  for (bool first = true;; first = false) {
    if (n - start < 5) return SniffResult::Need(start + 5);
    if (d[start] != 22 || d[start + 1] != 3) return SniffResult::Fail(ErrNotTLSHeader);
    const int64_t r = U16(d, start + 3);
    if (r > 16384) return SniffResult::Fail(ErrNotTLSHeader);
    if (r == 0) return SniffResult::Fail(ErrNotClientHello);
    const int64_t recEnd = start + 5 + r;
    const int64_t presentEnd = std::min(recEnd, n);
    auto part = d.subspan(size_t(start + 5), size_t(presentEnd - start - 5));
    if (first) {
      payload = part;
    } else {
      if (joined.empty()) joined.assign(payload.begin(), payload.end());
      joined.insert(joined.end(), part.begin(), part.end());
      payload = joined;
    }
    auto res = ReadClientHello(payload);
    if (res.need == 0) return res;
    if (presentEnd < recEnd) {
      const int64_t missing = std::min(recEnd - presentEnd, res.need - int64_t(payload.size()));
      return SniffResult::Need(presentEnd + missing);
    }
    start = recEnd;
  }
}

}  // namespace veltrane::sniffer
