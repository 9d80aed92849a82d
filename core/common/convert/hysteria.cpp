// Hysteria, Hysteria 2, TUIC, AnyTLS and Mieru share links.
#include "core/common/convert/handlers.h"

namespace veltrane::convert::detail {

using yaml::Mapping;
using yaml::Sequence;
using yaml::Value;

void HandleHysteria(Conversion& c, const Link& link) {
  auto u = ParseURL(link.line);
  if (!u) return;
  Values q = u->Query();
  Mapping hy = NewRecord(c, u->Fragment, "hysteria", u->Hostname(), u->Port());
  hy.Set("sni", q.Get("peer"));
  hy.Set("obfs", q.Get("obfs"));
  if (std::string alpn = q.Get("alpn"); !alpn.empty()) hy.Set("alpn", SplitComma(alpn));
  hy.Set("auth_str", q.Get("auth"));
  hy.Set("protocol", q.Get("protocol"));
  std::string up = q.Get("up");
  if (up.empty()) up = q.Get("upmbps");
  std::string down = q.Get("down");
  if (down.empty()) down = q.Get("downmbps");
  hy.Set("up", up);
  hy.Set("down", down);
  hy.Set("skip-cert-verify", ParseBool(q.Get("insecure")).value_or(false));
  c.out.push_back(std::move(hy));
}

VELTRANE_REGISTER(SchemeKind, "hysteria", HandleHysteria);

void HandleHysteria2(Conversion& c, const Link& link) {
  bool realm = link.scheme.ends_with("+realm");
  SplitPorts split = splitHysteria2Ports(link.line);
  auto u = ParseURL(split.link);
  if (!u) return;
  Values q = u->Query();
  std::string port = u->Port();
  Mapping hy = NewRecord(c, u->Fragment, "hysteria2", u->Hostname(), port.empty() ? std::string("443") : port);
  if (!split.ports.empty()) hy.Set("ports", split.ports);
  hy.Set("obfs", q.Get("obfs"));
  hy.Set("obfs-password", q.Get("obfs-password"));
  hy.Set("sni", q.Get("sni"));
  hy.Set("skip-cert-verify", ParseBool(q.Get("insecure")).value_or(false));
  if (std::string alpn = q.Get("alpn"); !alpn.empty()) hy.Set("alpn", SplitComma(alpn));
  hy.Set("fingerprint", q.Get("pinSHA256"));
  hy.Set("up", q.Get("up"));
  hy.Set("down", q.Get("down"));
  if (realm) {
    if (std::string auth = q.Get("auth"); !auth.empty()) hy.Set("password", auth);
    auto token = PathUnescape(u->UserinfoText());
    std::string realm_id = u->Path.starts_with('/') ? u->Path.substr(1) : u->Path;
    Mapping opts;
    opts.Set("enable", true);
    opts.Set("server-url", "https://" + u->RawAuthorityHost);
    if (token && !token->empty()) opts.Set("token", *token);
    if (!realm_id.empty()) opts.Set("realm-id", realm_id);
    if (const auto& stun = q.All("stun"); !stun.empty()) {
      Sequence servers(stun.begin(), stun.end());
      opts.Set("stun-servers", std::move(servers));
    }
    hy.Set("realm-opts", std::move(opts));
  } else if (u->HasUser) {
    // Stored decoded, so that a password with reserved characters logs in.
    std::string password = u->Username;
    if (u->HasPassword) password += ":" + u->Password;
    if (!password.empty()) hy.Set("password", std::move(password));
  }
  c.out.push_back(std::move(hy));
}

VELTRANE_REGISTER(SchemeKind, "hysteria2", HandleHysteria2);
VELTRANE_REGISTER(SchemeKind, "hy2", HandleHysteria2);
VELTRANE_REGISTER(SchemeKind, "hysteria2+realm", HandleHysteria2);
VELTRANE_REGISTER(SchemeKind, "hy2+realm", HandleHysteria2);

void HandleTUIC(Conversion& c, const Link& link) {
  auto u = ParseURL(link.line);
  if (!u) return;
  Values q = u->Query();
  Mapping tuic = NewRecord(c, u->Fragment, "tuic", u->Hostname(), u->Port());
  tuic.Set("udp", true);
  if (u->HasPassword) {
    tuic.Set("uuid", u->Username);
    tuic.Set("password", u->Password);
  } else {
    tuic.Set("token", u->Username);
  }
  if (std::string cc = q.Get("congestion_control"); !cc.empty()) tuic.Set("congestion-controller", cc);
  if (std::string alpn = q.Get("alpn"); !alpn.empty()) tuic.Set("alpn", SplitComma(alpn));
  if (std::string sni = q.Get("sni"); !sni.empty()) tuic.Set("sni", sni);
  if (q.Get("disable_sni") == "1") tuic.Set("disable-sni", true);
  if (std::string mode = q.Get("udp_relay_mode"); !mode.empty()) tuic.Set("udp-relay-mode", mode);
  c.out.push_back(std::move(tuic));
}

VELTRANE_REGISTER(SchemeKind, "tuic", HandleTUIC);

void HandleAnyTLS(Conversion& c, const Link& link) {
  auto u = ParseURL(link.line);
  if (!u) return;
  std::string host = u->Hostname();
  std::string port = u->Port();
  if (host.empty() || port.empty()) return;
  Values q = u->Query();
  std::string name = u->Fragment.empty() ? fmt::format("{}:{}", host, port) : u->Fragment;
  Mapping any = NewRecord(c, name, "anytls", host, port);
  any.Set("username", u->Username);
  any.Set("password", u->HasPassword ? u->Password : u->Username);
  any.Set("sni", q.Get("sni"));
  any.Set("fingerprint", q.Get("hpkp"));
  any.Set("skip-cert-verify", q.Get("insecure") == "1");
  any.Set("udp", true);
  c.out.push_back(std::move(any));
}

VELTRANE_REGISTER(SchemeKind, "anytls", HandleAnyTLS);

void HandleMieru(Conversion& c, const Link& link) {
  auto u = ParseURL(link.line);
  if (!u) return;
  std::string host = u->Hostname();
  if (host.empty()) return;
  Values q = u->Query();
  std::string base = u->Fragment.empty() ? q.Get("profile") : u->Fragment;
  const auto& ports = q.All("port");
  const auto& protocols = q.All("protocol");
  if (ports.empty() || ports.size() != protocols.size()) return;
  for (size_t i = 0; i < ports.size(); i++) {
    Mapping mieru;
    mieru.Set("name", uniqueName(c.names, fmt::format("{}:{}/{}", base.empty() ? host : base, ports[i], protocols[i])));
    mieru.Set("type", "mieru");
    mieru.Set("server", host);
    if (ports[i].find('-') != std::string::npos) {
      mieru.Set("port-range", ports[i]);
    } else {
      auto port = ParseInt(ports[i]);
      if (!port) continue;
      mieru.Set("port", *port);
    }
    mieru.Set("transport", protocols[i]);
    mieru.Set("udp", true);
    mieru.Set("username", u->Username);
    mieru.Set("password", u->Password);
    if (std::string v = q.Get("multiplexing"); !v.empty()) mieru.Set("multiplexing", v);
    if (std::string v = q.Get("handshake-mode"); !v.empty()) mieru.Set("handshake-mode", v);
    if (std::string v = q.Get("traffic-pattern"); !v.empty()) mieru.Set("traffic-pattern", v);
    c.out.push_back(std::move(mieru));
  }
}

VELTRANE_REGISTER(SchemeKind, "mierus", HandleMieru);

}  // namespace veltrane::convert::detail
