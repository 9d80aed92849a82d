#include "core/transport/hysteria/utils/utils.h"

#include "core/common/netip/netip.h"

#include <charconv>

namespace veltrane::transport::hysteria {

namespace {

// Digits only: no sign, no spaces, no other base.
bool ParsePort(std::string_view s, uint16_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view text) {
  std::string_view host, port;
  std::string err;
  if (!netip::SplitHostPort(text, host, port, &err)) return Error::New(err);
  uint16_t p;
  if (!ParsePort(port, p)) return Error::Format("invalid port {}", port);
  return std::pair<std::string, uint16_t>{std::string(host), p};
}

Result<std::vector<uint16_t>> ParsePorts(std::string_view text) {
  std::vector<uint16_t> out;
  for (size_t from = 0;;) {
    const size_t comma = text.find(',', from);
    const std::string_view item = text.substr(from, comma == std::string_view::npos ? comma : comma - from);
    if (const size_t dash = item.find('-'); dash == std::string_view::npos) {
      uint16_t p;
      if (!ParsePort(item, p)) return Error::New("invalid port");
      out.push_back(p);
    } else {
      uint16_t a, b;
      const std::string_view rest = item.substr(dash + 1);
      if (rest.find('-') != std::string_view::npos || !ParsePort(item.substr(0, dash), a) || !ParsePort(rest, b))
        return Error::New("invalid port range");
      if (a > b) std::swap(a, b);
      for (uint32_t p = a; p <= b; p++) out.push_back(static_cast<uint16_t>(p));
    }
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  if (out.empty()) return Error::New("invalid port");
  return out;
}

}  // namespace veltrane::transport::hysteria
