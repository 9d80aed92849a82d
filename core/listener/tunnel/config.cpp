#include "core/listener/tunnel/config.h"

#include "core/common/netip/netip.h"

namespace veltrane::listener::config {
namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

bool IsHostPort(std::string_view s) {
  std::string_view h, p;
  return netip::SplitHostPort(s, h, p);
}

}  // namespace

Error Tunnel::UnmarshalText(std::string_view text) {
  auto parts = Split(text, ',');
  for (auto& p : parts) p = TrimSpace(p);
  if (parts.size() != 3 && parts.size() != 4) return Error::Format("invalid tunnel config {}", text);
  std::vector<std::string> network;
  for (auto n : Split(parts[0], '/')) {
    if (n != "tcp" && n != "udp") return Error::Format("invalid tunnel network {}", n);
    network.emplace_back(n);
  }
  for (size_t i = 1; i <= 2; ++i) {
    if (!IsHostPort(parts[i])) return Error::Format("invalid tunnel target or address {}", parts[i]);
  }
  Network = std::move(network);
  Address = std::string(parts[1]);
  Target = std::string(parts[2]);
  Proxy = parts.size() == 4 ? std::string(parts[3]) : std::string();
  return {};
}

Error Tunnel::UnmarshalYAML(const yaml::Value& v) {
  if (v.kind() == yaml::Kind::kString) return UnmarshalText(v.AsString());
  Tunnel t;
  structure::Decoder d({.TagKey = "yaml"});
  if (auto err = d.Decode(v, &t)) return err;
  *this = std::move(t);
  return {};
}

}  // namespace veltrane::listener::config
