#include "core/transport/wireguard/ipc.h"

#include <charconv>
#include <set>

namespace veltrane::transport::wireguard {

namespace {

std::optional<int64_t> Int(std::string_view s, int64_t lo, int64_t hi) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<Key> HexKey(std::string_view s) {
  if (s.size() != 64) return std::nullopt;
  Key k{};
  for (size_t i = 0; i < 32; i++) {
    auto [p, ec] = std::from_chars(s.data() + 2 * i, s.data() + 2 * i + 2, k[i], 16);
    if (ec != std::errc() || p != s.data() + 2 * i + 2) return std::nullopt;
  }
  // Only lower-case digits, as the text protocol writes them.
  for (char c : s)
    if (c >= 'A' && c <= 'F') return std::nullopt;
  return k;
}

bool Bool(std::string_view s, bool& out) {
  if (s == "true" || s == "1") {
    out = true;
    return true;
  }
  if (s == "false" || s == "0") {
    out = false;
    return true;
  }
  return false;
}

// The AmneziaWG keys each generation defines (docs/architecture.md).
bool Defines(Generation g, std::string_view key) {
  static const std::set<std::string_view> common = {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4", "i1",
                                                    "i2", "i3", "i4", "i5", "rekey_after_time", "rekey_timeout",
                                                    "reject_after_time", "keepalive_timeout",
                                                    "max_handshake_attempts", "disable_cookies"};
  static const std::set<std::string_view> current = {"s3", "s4"};
  static const std::set<std::string_view> earlier = {"j1", "j2", "j3", "itime"};
  if (g == Generation::kPlain) return false;
  if (common.contains(key)) return true;
  return g == Generation::kAmneziaCurrent ? current.contains(key) : earlier.contains(key);
}

}  // namespace

std::optional<netip::AddrPort> ParseEndpoint(std::string_view s) {
  std::string_view host, port;
  std::string err;
  if (!netip::SplitHostPort(s, host, port, &err)) return std::nullopt;
  auto ip = netip::IPAddr::Parse(host);
  auto p = Int(port, 0, 65535);
  if (!ip || !p) return std::nullopt;
  return netip::AddrPort{*ip, uint16_t(*p)};
}

Result<IpcConfig> ParseIpc(std::string_view text, Generation gen) {
  IpcConfig c;
  IpcPeer* peer = nullptr;
  int lineNo = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    lineNo++;
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Error::Format("line {}: no = in the line", lineNo);
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    auto bad = [&] { return Error::Format("line {}: invalid value for {}", lineNo, key); };

    if (key == "public_key") {
      auto k = HexKey(value);
      if (!k) return bad();
      c.peers.push_back(IpcPeer{});
      peer = &c.peers.back();
      peer->publicKey = *k;
      continue;
    }
    if (peer) {
      if (key == "update_only") {
        if (!Bool(value, peer->updateOnly)) return bad();
      } else if (key == "remove") {
        if (!Bool(value, peer->remove)) return bad();
      } else if (key == "preshared_key") {
        auto k = HexKey(value);
        if (!k) return bad();
        peer->presharedKey = *k;
      } else if (key == "endpoint") {
        auto a = ParseEndpoint(value);
        if (!a) return bad();
        peer->endpoint = *a;
      } else if (key == "persistent_keepalive_interval") {
        auto v = Int(value, 0, 65535);
        if (!v) return bad();
        peer->persistentKeepalive = int(*v);
      } else if (key == "replace_allowed_ips") {
        if (!Bool(value, peer->replaceAllowedIPs)) return bad();
      } else if (key == "allowed_ip") {
        auto p = netip::Prefix::Parse(value);
        if (!p) return bad();
        peer->allowedIPs.push_back(*p);
      } else if (key == "protocol_version") {
        if (value != "1") return bad();
      } else {
        return Error::Format("line {}: unknown peer key {}", lineNo, key);
      }
      continue;
    }
    if (key == "private_key") {
      auto k = HexKey(value);
      if (!k) return bad();
      c.privateKey = *k;
    } else if (key == "listen_port") {
      auto v = Int(value, 0, 65535);
      if (!v) return bad();
      c.listenPort = int(*v);
    } else if (key == "fwmark") {
      if (!Int(value, 0, 0xFFFFFFFFLL)) return bad();
    } else if (key == "replace_peers") {
      bool b = false;
      if (!Bool(value, b)) return bad();
      c.replacePeers = b;
    } else if (!Defines(gen, key)) {
      return Error::Format("line {}: key {} is not supported by this device", lineNo, key);
    } else if (key == "jc" || key == "jmin" || key == "jmax") {
      auto v = Int(value, 0, 65535);
      if (!v) return bad();
      (key == "jc" ? c.jc : key == "jmin" ? c.jmin : c.jmax) = int(*v);
    } else if (key.size() == 2 && key[0] == 's') {
      auto v = Int(value, 0, 65535);
      if (!v) return bad();
      c.s[size_t(key[1] - '1')] = int(*v);
    } else if (key.size() == 2 && key[0] == 'h') {
      auto r = ParseHeaderRange(value);
      // The earlier generation takes one value per kind.
      if (!r || (gen == Generation::kAmneziaEarlier && r->lo != r->hi)) return bad();
      c.h[size_t(key[1] - '1')] = *r;
    } else if (key.size() == 2 && (key[0] == 'i' || key[0] == 'j')) {
      auto t = PacketTemplate::Parse(value);
      if (!t) return Error::Format("line {}: invalid value for {}: {}", lineNo, key, t.error().Message());
      if (key[0] == 'i')
        c.i[size_t(key[1] - '1')] = *t;
      else
        c.j[size_t(key[1] - '1')] = *t;
    } else if (key == "itime") {
      auto v = Int(value, 0, int64_t(1) << 40);
      if (!v) return bad();
      c.itime = *v;
    } else if (key == "rekey_after_time" || key == "rekey_timeout" || key == "reject_after_time" ||
               key == "keepalive_timeout") {
      auto v = Int(value, 1, 86400 * 365);
      if (!v) return bad();
      auto& slot = key == "rekey_after_time" ? c.rekeyAfterTime
                   : key == "rekey_timeout"  ? c.rekeyTimeout
                   : key == "reject_after_time" ? c.rejectAfterTime
                                                : c.keepaliveTimeout;
      slot = std::chrono::seconds(*v);
    } else if (key == "max_handshake_attempts") {
      auto v = Int(value, 1, 1000000);
      if (!v) return bad();
      c.maxHandshakeAttempts = int(*v);
    } else if (key == "disable_cookies") {
      bool b = false;
      if (!Bool(value, b)) return bad();
      c.disableCookies = b;
    } else {
      return Error::Format("line {}: key {} is not supported by this device", lineNo, key);
    }
  }
  return c;
}

}  // namespace veltrane::transport::wireguard
