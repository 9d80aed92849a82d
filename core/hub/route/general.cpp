// The JSON form of the general settings that GET /configs answers.
#include "core/hub/route/route.h"

#include <boost/json.hpp>

#include <algorithm>
#include <iterator>

namespace veltrane::hub::route {

namespace {

namespace json = boost::json;

template <typename T>
json::array Array(const std::vector<T>& v) {
  json::array a;
  a.reserve(v.size());
  for (const auto& x : v) a.emplace_back(x);
  return a;
}

json::array Prefixes(const std::vector<netip::Prefix>& v) {
  json::array a;
  for (const auto& p : v) a.emplace_back(p.String());
  return a;
}

// Keys left out when empty.
template <typename T>
void Omit(json::object& o, std::string_view key, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v) o[key] = v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (v != 0) o[key] = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.empty()) o[key] = v;
  } else {
    if (!v.empty()) o[key] = Array(v);
  }
}

// The tun keys written even when empty or zero (an empty list as null); the
// others are left out then.
constexpr std::string_view kTunKeysAlways[] = {"dns-hijack", "auto-route", "auto-detect-interface",
                                               "file-descriptor"};

template <typename T>
void PutTunKey(json::object& o, std::string_view key, const T& v) {
  if (std::find(std::begin(kTunKeysAlways), std::end(kTunKeysAlways), key) == std::end(kTunKeysAlways)) {
    Omit(o, key, v);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    o[key] = v;
  } else if (v.empty()) {
    o[key] = nullptr;
  } else {
    o[key] = Array(v);
  }
}

json::object TunJSON(const config::Tun& t) {
  json::object o;
  o["enable"] = t.Enable;
  o["device"] = t.Device;
  o["stack"] = constant::String(t.Stack);
#define VELTRANE_TUN_JSON(field, key) PutTunKey(o, key, t.field);
  VELTRANE_TUN_KEYS_BEFORE_INET4(VELTRANE_TUN_JSON)
  Omit(o, "inet4-address", t.Inet4Address);
  VELTRANE_TUN_KEYS_AFTER_INET4(VELTRANE_TUN_JSON)
#undef VELTRANE_TUN_JSON
  return o;
}

json::object TuicJSON(const config::TuicServer& t) {
  json::object o;
  o["enable"] = t.Enable;
  o["listen"] = t.Listen;
  Omit(o, "token", t.Token);
  if (!t.Users.empty()) {
    json::object users;  // a map: sorted, as std::map keeps it
    for (const auto& [k, v] : t.Users) users[k] = v;
    o["users"] = std::move(users);
  }
  o["certificate"] = t.Certificate;
  o["private-key"] = t.PrivateKey;
  Omit(o, "client-auth-type", t.ClientAuthType);
  Omit(o, "client-auth-cert", t.ClientAuthCert);
  o["ech-key"] = t.EchKey;
  Omit(o, "congestion-controller", t.CongestionController);
  Omit(o, "max-idle-time", t.MaxIdleTime);
  Omit(o, "authentication-timeout", t.AuthenticationTimeout);
  Omit(o, "alpn", t.ALPN);
  Omit(o, "max-udp-relay-packet-size", t.MaxUdpRelayPacketSize);
  Omit(o, "max-datagram-frame-size", t.MaxDatagramFrameSize);
  Omit(o, "cwnd", t.CWND);
  Omit(o, "bbr-profile", t.BBRProfile);
  return o;
}

}  // namespace

std::string GeneralJSON(const config::General& g) {
  json::object o;
  o["port"] = g.Port;
  o["socks-port"] = g.SocksPort;
  o["redir-port"] = g.RedirPort;
  o["tproxy-port"] = g.TProxyPort;
  o["mixed-port"] = g.MixedPort;
  o["tun"] = TunJSON(g.Tun);
  o["tuic-server"] = TuicJSON(g.TuicServer);
  o["ss-config"] = g.ShadowSocksConfig;
  o["vmess-config"] = g.VmessConfig;
  o["authentication"] = Array(g.Authentication);
  o["skip-auth-prefixes"] = Prefixes(g.SkipAuthPrefixes);
  o["lan-allowed-ips"] = Prefixes(g.LanAllowedIPs);
  o["lan-disallowed-ips"] = Prefixes(g.LanDisAllowedIPs);
  o["allow-lan"] = g.AllowLan;
  o["bind-address"] = g.BindAddress;
  o["inbound-tfo"] = g.InboundTfo;
  o["inbound-mptcp"] = g.InboundMPTCP;
  o["mode"] = tunnel::String(g.Mode);
  o["unified-delay"] = g.UnifiedDelay;
  o["log-level"] = log::String(g.LogLevel);
  o["ipv6"] = g.IPv6;
  o["interface-name"] = g.Interface;
  o["routing-mark"] = g.RoutingMark;
  o["geox-url"] = json::object{{"geo-ip", g.GeoXUrl.GeoIp},
                               {"mmdb", g.GeoXUrl.Mmdb},
                               {"asn", g.GeoXUrl.ASN},
                               {"geo-site", g.GeoXUrl.GeoSite}};
  o["geo-auto-update"] = g.GeoAutoUpdate;
  o["geo-update-interval"] = g.GeoUpdateInterval;
  o["geodata-mode"] = g.GeodataMode;
  o["geodata-loader"] = g.GeodataLoader;
  o["geosite-matcher"] = g.GeositeMatcher;
  o["tcp-concurrent"] = g.TCPConcurrent;
  o["find-process-mode"] = tunnel::String(g.FindProcessMode);
  o["sniffing"] = g.Sniffing;
  o["global-ua"] = g.GlobalUA;
  o["etag-support"] = g.ETagSupport;
  o["keep-alive-idle"] = g.KeepAliveIdle;
  o["keep-alive-interval"] = g.KeepAliveInterval;
  o["disable-keep-alive"] = g.DisableKeepAlive;
  return json::serialize(o);
}

}  // namespace veltrane::hub::route
