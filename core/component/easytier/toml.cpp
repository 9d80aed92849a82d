#include "core/component/easytier/toml.h"

#include "core/common/convert/url.h"
#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/utils.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <set>

namespace veltrane::easytier {

namespace {

std::string_view Trim(std::string_view s) { return utils::TrimSpace(s); }

std::string_view StripQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> Config::listeners() const {
  if (NoListener && *NoListener) return {};
  if (!Listeners.empty()) return Listeners;
  if (NoListener) return {std::string(kDefaultListener)};
  return {};
}

Result<ParsedPeerURI> parsePeerURI(std::string_view text) {
  const std::string_view trimmed = Trim(text);
  if (trimmed.empty()) return Error::New("uri is required");
  auto u = convert::ParseURL(trimmed);
  if (!u) return Error::Wrap("invalid uri", u.error());
  ParsedPeerURI out;
  out.uri = std::string(trimmed);
  if (u->RawQuery.empty()) return out;

  std::vector<std::string_view> kept;
  bool found = false;
  std::string_view q = u->RawQuery;
  while (true) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string_view rawKey = part.substr(0, eq);
      std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      auto key = convert::PathUnescape(rawKey);
      if (!key) return Error::Wrap("invalid uri query", key.error());
      if (*key == "peer-public-key" || *key == "peer_public_key") {
        auto value = convert::PathUnescape(rawValue);
        if (!value) return Error::Wrap("invalid peer-public-key", value.error());
        out.publicKey = std::move(*value);
        found = true;
      } else {
        kept.push_back(part);
      }
    }
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  if (!found) return out;
  std::string s = u->RawBeforeQuery;
  for (size_t i = 0; i < kept.size(); ++i) {
    s += i == 0 ? '?' : '&';
    s += kept[i];
  }
  if (u->HasFragment) {
    s += '#';
    s += u->RawFragment;
  }
  // A text that was only the key leaves no peer behind it.
  if (s.empty()) return Error::New("uri is required");
  out.uri = std::move(s);
  return out;
}

Result<std::vector<Peer>> Config::parsedPeers() const {
  std::vector<Peer> out;
  out.reserve(Peers.size());
  for (size_t i = 0; i < Peers.size(); ++i) {
    auto p = parsePeerURI(Peers[i]);
    if (!p) return Error::Wrap(fmt::format("easytier: peers[{}]", i), p.error());
    out.push_back(Peer{std::move(p->uri), std::move(p->publicKey)});
  }
  return out;
}

bool Config::hasSecureModeMaterial() const {
  if (!LocalPrivateKey.empty() || !LocalPublicKey.empty()) return true;
  auto peers = parsedPeers();
  if (!peers) return false;
  for (const auto& p : *peers) {
    if (!p.PeerPublicKey.empty()) return true;
  }
  return false;
}

bool Config::secureModeEnabled() const {
  if (SecureMode) return *SecureMode;
  return hasSecureModeMaterial();
}

Error Config::ValidateStructured() const {
  if (Trim(NetworkName).empty()) return Error::New("easytier: network-name is required");
  if (NoListener && *NoListener && !Listeners.empty())
    return Error::New("easytier: no-listener cannot be combined with listeners");
  if (Peers.empty() && listeners().empty())
    return Error::Format("easytier: peers is required when listeners are empty; implicit {} is disabled",
                         kPublicBootstrapHost);
  if (auto p = parsedPeers(); !p) return p.error();
  if (!LocalPublicKey.empty() && LocalPrivateKey.empty())
    return Error::New("easytier: local-public-key requires local-private-key");
  if (SecureMode && !*SecureMode && hasSecureModeMaterial())
    return Error::New("easytier: local keys and peer-public-key require secure-mode");
  return {};
}

std::string quoteTOMLString(std::string_view s) {
  std::string out;
  textfmt::AppendHTMLSafeJSON(out, boost::json::serialize(boost::json::value(boost::json::string(s))));
  return out;
}

void writeTOMLStringField(std::string& b, std::string_view key, std::string_view value) {
  fmt::format_to(std::back_inserter(b), "{} = {}\n", key, quoteTOMLString(value));
}

void writeTOMLStringArrayField(std::string& b, std::string_view key, const std::vector<std::string>& values) {
  b += key;
  b += " = [";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) b += ", ";
    b += quoteTOMLString(values[i]);
  }
  b += "]\n";
}

void writeTOMLBoolField(std::string& b, std::string_view key, bool value) {
  fmt::format_to(std::back_inserter(b), "{} = {}\n", key, value ? "true" : "false");
}

void writeOptionalBoolField(std::string& b, std::string_view key, const std::optional<bool>& value) {
  if (value) writeTOMLBoolField(b, key, *value);
}

Result<std::string> Config::RenderTOML() const {
  if (Error e = ValidateStructured()) return e;
  auto peers = parsedPeers();
  if (!peers) return peers.error();
  std::string b;
  if (!InstanceName.empty()) writeTOMLStringField(b, "instance_name", InstanceName);
  if (!Hostname.empty()) writeTOMLStringField(b, "hostname", Hostname);
  const bool ipv4Blank = Trim(IPv4).empty();
  if (!ipv4Blank) writeTOMLStringField(b, "ipv4", IPv4);
  if (DHCP || ipv4Blank) writeTOMLBoolField(b, "dhcp", true);
  writeTOMLStringArrayField(b, "listeners", listeners());
  if (!MappedListeners.empty()) writeTOMLStringArrayField(b, "mapped_listeners", MappedListeners);
  if (!ExitNodes.empty()) writeTOMLStringArrayField(b, "exit_nodes", ExitNodes);

  b += "\n[network_identity]\n";
  writeTOMLStringField(b, "network_name", NetworkName);
  writeTOMLStringField(b, "network_secret", NetworkSecret);

  if (secureModeEnabled()) {
    b += "\n[secure_mode]\n";
    writeTOMLBoolField(b, "enabled", true);
    if (!LocalPrivateKey.empty()) writeTOMLStringField(b, "local_private_key", LocalPrivateKey);
    if (!LocalPublicKey.empty()) writeTOMLStringField(b, "local_public_key", LocalPublicKey);
  }
  for (const auto& p : *peers) {
    b += "\n[[peer]]\n";
    writeTOMLStringField(b, "uri", p.URI);
    if (!p.PeerPublicKey.empty()) writeTOMLStringField(b, "peer_public_key", p.PeerPublicKey);
  }
  for (const auto& cidr : ProxyNetworks) {
    b += "\n[[proxy_network]]\n";
    writeTOMLStringField(b, "cidr", cidr);
  }

  b += "\n[flags]\n";
  for (const auto& [key, value] : RequiredFlags()) fmt::format_to(std::back_inserter(b), "{} = {}\n", key, value);
  writeOptionalBoolField(b, "accept_dns", AcceptDNS);
  writeOptionalBoolField(b, "enable_exit_node", EnableExitNode);
  writeOptionalBoolField(b, "enable_encryption", EnableEncryption);
  if (!EncryptionAlgorithm.empty()) writeTOMLStringField(b, "encryption_algorithm", EncryptionAlgorithm);
  writeOptionalBoolField(b, "private_mode", PrivateMode);
  writeOptionalBoolField(b, "latency_first", LatencyFirst);
  writeOptionalBoolField(b, "disable_p2p", DisableP2P);
  writeOptionalBoolField(b, "enable_kcp_proxy", EnableKCPProxy);
  writeOptionalBoolField(b, "disable_kcp_input", DisableKCPInput);
  writeOptionalBoolField(b, "enable_quic_proxy", EnableQUICProxy);
  writeOptionalBoolField(b, "disable_quic_input", DisableQUICInput);
  if (MTU > 0) fmt::format_to(std::back_inserter(b), "mtu = {}\n", MTU);
  if (!TLDDNSZone.empty()) writeTOMLStringField(b, "tld_dns_zone", TLDDNSZone);
  return b;
}

bool isTOMLSection(std::string_view t) {
  if (t.empty() || t.front() != '[') return false;
  size_t close = 0;
  if (t.substr(0, 2) == "[[") {
    close = t.find("]]");
    if (close == std::string_view::npos) return false;
    close += 2;
  } else {
    close = t.find(']');
    if (close == std::string_view::npos) return false;
    close += 1;
  }
  std::string_view rest = Trim(t.substr(close));
  return rest.empty() || rest.front() == '#';
}

std::string sectionName(std::string_view t) {
  size_t close = 0;
  if (t.substr(0, 2) == "[[" && t.find("]]") != std::string_view::npos) {
    close = t.find("]]") + 2;
  } else {
    close = t.find(']');
    close = close == std::string_view::npos ? t.size() : close + 1;
  }
  std::string_view n = Trim(t.substr(0, close));
  if (n.substr(0, 2) == "[[") {
    n.remove_prefix(2);
  } else if (n.substr(0, 1) == "[") {
    n.remove_prefix(1);
  }
  if (n.size() >= 2 && n.substr(n.size() - 2) == "]]") {
    n.remove_suffix(2);
  } else if (!n.empty() && n.back() == ']') {
    n.remove_suffix(1);
  }
  return std::string(StripQuotes(n));
}

std::string flagKey(std::string_view t) {
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return {};
  return std::string(StripQuotes(Trim(t.substr(0, eq))));
}

std::string ApplyRequiredFlags(std::string_view text) {
  const auto& required = RequiredFlags();
  auto requiredValue = [&](const std::string& key) -> const std::string* {
    for (const auto& [k, v] : required) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  std::vector<std::string> out;
  std::string current;
  std::set<std::string> seen;
  bool metFlags = false;
  auto appendMissing = [&] {
    for (const auto& [k, v] : required) {
      if (!seen.count(k)) out.push_back(k + " = " + v);
    }
  };

  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view t = Trim(line);
    if (isTOMLSection(t)) {
      if (current == "flags") {
        appendMissing();
        seen.clear();
        metFlags = true;
      }
      out.emplace_back(line);
      current = sectionName(t);
    } else if (current == "flags") {
      std::string key = flagKey(t);
      if (const std::string* v = requiredValue(key)) {
        out.push_back(key + " = " + *v);
        seen.insert(key);
      } else {
        out.emplace_back(line);
      }
    } else {
      out.emplace_back(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (current == "flags") {
    appendMissing();
    metFlags = true;
  }
  if (!metFlags) {
    if (!out.empty() && !Trim(out.back()).empty()) out.emplace_back();
    out.emplace_back("[flags]");
    for (const auto& [k, v] : required) out.push_back(k + " = " + v);
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '\n';
    joined += out[i];
  }
  std::string r(Trim(joined));
  r += '\n';
  return r;
}

}  // namespace veltrane::easytier
