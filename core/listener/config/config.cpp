#include "core/listener/config/config.h"

#include <boost/json.hpp>

namespace veltrane::listener::config {
namespace {

namespace json = boost::json;

template <typename T, typename F>
json::value ListOrNull(const std::optional<std::vector<T>>& l, F each) {
  if (!l) return nullptr;
  json::array a;
  for (const auto& e : *l) a.push_back(each(e));
  return a;
}

json::value Strings(const std::optional<std::vector<std::string>>& l) {
  return ListOrNull(l, [](const std::string& s) { return json::value(s); });
}

json::object HandshakeJSON(const ShadowTLSHandshakeOptions& h) { return {{"Dest", h.Dest}, {"Proxy", h.Proxy}}; }

json::object ShadowTLSJSON(const ShadowTLS& s) {
  json::value perName = nullptr;
  if (s.HandshakeForServerName) {
    json::object m;  // std::map iterates sorted, as the text wants
    for (const auto& [name, h] : *s.HandshakeForServerName) m[name] = HandshakeJSON(h);
    perName = std::move(m);
  }
  return {{"Enable", s.Enable},
          {"Version", s.Version},
          {"Password", s.Password},
          {"Users", ListOrNull(s.Users, [](const ShadowTLSUser& u) {
             return json::value(json::object{{"Name", u.Name}, {"Password", u.Password}});
           })},
          {"Handshake", HandshakeJSON(s.Handshake)},
          {"HandshakeForServerName", std::move(perName)},
          {"StrictMode", s.StrictMode},
          {"WildcardSNI", s.WildcardSNI}};
}

json::object ResTLSJSON(const ResTLS& r) {
  return {{"Enable", r.Enable},
          {"Dest", r.Dest},
          {"Password", r.Password},
          {"RestlsScript", r.RestlsScript},
          {"MinRecordLen", r.MinRecordLen},
          {"RateLimit", r.RateLimit},
          {"Proxy", r.Proxy}};
}

json::object JLSJSON(const JLSConfig& j) {
  return {{"Enable", j.Enable},
          {"Users", ListOrNull(j.Users, [](const JLSUser& u) {
             return json::value(json::object{{"Username", u.Username}, {"Password", u.Password}});
           })},
          {"SNI", j.SNI},
          {"Dest", j.Dest},
          {"ALPN", Strings(j.ALPN)},
          {"Proxy", j.Proxy},
          {"RateLimit", j.RateLimit}};
}

json::object LimitJSON(const RealityFallbackLimit& l) {
  return {{"AfterBytes", l.AfterBytes}, {"BytesPerSec", l.BytesPerSec}, {"BurstBytesPerSec", l.BurstBytesPerSec}};
}

json::object RealityJSON(const RealityConfig& r) {
  return {{"Dest", r.Dest},
          {"PrivateKey", r.PrivateKey},
          {"ShortID", Strings(r.ShortID)},
          {"ServerNames", Strings(r.ServerNames)},
          {"MaxTimeDifference", r.MaxTimeDifference},
          {"Proxy", r.Proxy},
          {"LimitFallbackUpload", LimitJSON(r.LimitFallbackUpload)},
          {"LimitFallbackDownload", LimitJSON(r.LimitFallbackDownload)}};
}

json::object MuxJSON(const MuxOption& m) {
  json::object o;
  if (m.Padding) o["padding"] = true;
  json::object b{{"enabled", m.Brutal.Enabled}};
  if (!m.Brutal.Up.empty()) b["up"] = m.Brutal.Up;
  if (!m.Brutal.Down.empty()) b["down"] = m.Brutal.Down;
  o["brutal"] = std::move(b);
  return o;
}

json::object KcpTunJSON(const KcpTun& k) {
  json::object o{{"enable", k.Enable}};
#define VELTRANE_KCPTUN_JSON(field, key) o[key] = k.field;
  VELTRANE_KCPTUN_KEYS(VELTRANE_KCPTUN_JSON)
#undef VELTRANE_KCPTUN_JSON
  return o;
}

json::object XHTTPJSON(const XHTTPConfig& x) {
  json::object o{{"Path", x.Path}, {"Host", x.Host}, {"Mode", x.Mode}};
#define VELTRANE_XHTTP_JSON(field, key) o[#field] = x.field;
  VELTRANE_XHTTP_KEYS_UP_TO_SESSION(VELTRANE_XHTTP_JSON)
  VELTRANE_XHTTP_KEYS_FROM_SEQ(VELTRANE_XHTTP_JSON)
#undef VELTRANE_XHTTP_JSON
  o["NoSSEHeader"] = x.NoSSEHeader;
  o["ScStreamUpServerSecs"] = x.ScStreamUpServerSecs;
  o["ScMaxBufferedPosts"] = x.ScMaxBufferedPosts;
  o["ScMaxEachPostBytes"] = x.ScMaxEachPostBytes;
  return o;
}

// Keys of these records are left out when empty.
template <typename T>
void Omit(json::object& o, std::string_view key, const T& v) {
  if (v != T{}) o[key] = v;
}

json::object TLSMirrorJSON(const TLSMirrorConfig& t) {
  json::object o;
  Omit(o, "primary-key", t.PrimaryKey);
  Omit(o, "dest", t.Dest);
  Omit(o, "proxy", t.Proxy);
  if (t.ExplicitNonceCipherSuites && !t.ExplicitNonceCipherSuites->empty()) {
    json::array a;
    for (uint16_t s : *t.ExplicitNonceCipherSuites) a.push_back(s);
    o["explicit-nonce-ciphersuites"] = std::move(a);
  }
  json::object time;
  Omit(time, "base-nanoseconds", t.DeferInstanceDerivedWriteTime.BaseNanoseconds);
  Omit(time, "uniform-random-multiplier-nanoseconds", t.DeferInstanceDerivedWriteTime.UniformRandomMultiplierNanoseconds);
  o["defer-instance-derived-write-time"] = std::move(time);
  json::object padding;
  Omit(padding, "enabled", t.TransportLayerPadding);
  o["transport-layer-padding"] = std::move(padding);
  if (t.ConnectionEnrolment) {
    json::object e;
    Omit(e, "primary-ingress-outbound", t.ConnectionEnrolment->PrimaryIngressOutbound);
    Omit(e, "primary-egress-outbound", t.ConnectionEnrolment->PrimaryEgressOutbound);
    o["connection-enrolment"] = std::move(e);
  }
  Omit(o, "sequence-watermarking-enabled", t.SequenceWatermarkingEnabled);
  return o;
}

json::object MKCPJSON(const MKCPConfig& k) {
  json::object o;
  Omit(o, "enable", k.Enable);
  Omit(o, "mtu", k.MTU);
  Omit(o, "tti", k.TTI);
  Omit(o, "uplink-capacity", k.UplinkCapacity);
  Omit(o, "downlink-capacity", k.DownlinkCapacity);
  Omit(o, "congestion", k.Congestion);
  Omit(o, "write-buffer", k.WriteBuffer);
  Omit(o, "read-buffer", k.ReadBuffer);
  Omit(o, "seed", k.Seed);
  Omit(o, "header", k.Header);
  return o;
}

json::object ZorevJSON(const ZorevConfig& z) {
  json::object o;
  Omit(o, "enable", z.Enable);
  Omit(o, "url", z.URL);
  Omit(o, "h2-pool-size", z.H2PoolSize);
  Omit(o, "max-write-delay", z.MaxWriteDelay);
  Omit(o, "max-request-size", z.MaxRequestSize);
  Omit(o, "polling-interval-initial", z.PollingIntervalInitial);
  Omit(o, "max-write-size", z.MaxWriteSize);
  Omit(o, "max-write-duration-ms", z.MaxWriteDurationMs);
  Omit(o, "max-simultaneous-write-connection", z.MaxSimultaneousWriteConnection);
  Omit(o, "packet-writing-buffer", z.PacketWritingBuffer);
  o["kcp"] = MKCPJSON(z.KCP);
  return o;
}

json::value StringList(const std::vector<std::string>& l) {
  json::array a;
  for (const auto& e : l) a.push_back(json::value(e));
  return a;
}

json::value UserMap(const std::map<std::string, std::string>& m) {
  json::object o;  // std::map iterates sorted
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// The certificate keys under their field names.
void PutTLSKeys(json::object& o, const ServerTLSKeys& k) {
  o["Certificate"] = k.Certificate;
  o["PrivateKey"] = k.PrivateKey;
  o["ClientAuthType"] = k.ClientAuthType;
  o["ClientAuthCert"] = k.ClientAuthCert;
  o["EchKey"] = k.EchKey;
}

// The camouflage layers of a record that has all three.
template <typename Record>
void PutCamouflage(json::object& o, const Record& r) {
  o["shadow-tls"] = ShadowTLSJSON(r.ShadowTLS);
  o["res-tls"] = ResTLSJSON(r.ResTLS);
  o["jls-config"] = JLSJSON(r.JLSConfig);
}

// Keys left out when empty: false, 0, "", an empty list or map.
struct Omitting {
  json::object o;
  Omitting& Put(std::string_view key, json::value v) {
    o[key] = std::move(v);
    return *this;
  }
  Omitting& Put(std::string_view key, const std::string& v) { return Put(key, json::value(json::string(v))); }
  Omitting& Opt(std::string_view key, const std::string& v) { return v.empty() ? *this : Put(key, v); }
  Omitting& Opt(std::string_view key, bool v) { return v ? Put(key, true) : *this; }
  Omitting& Opt(std::string_view key, int v) { return v ? Put(key, v) : *this; }
  Omitting& Opt(std::string_view key, uint64_t v) { return v ? Put(key, v) : *this; }
  Omitting& Opt(std::string_view key, const std::vector<std::string>& v) {
    return v.empty() ? *this : Put(key, StringList(v));
  }
  Omitting& Opt(std::string_view key, const std::map<std::string, std::string>& v) {
    return v.empty() ? *this : Put(key, UserMap(v));
  }
  template <typename T>
  Omitting& Opt(std::string_view key, const std::optional<T>& v) {
    return v ? Put(key, *v) : *this;
  }
  // The certificate keys: certificate and key always written, or left out
  // when empty; the client-auth pair always left out when empty.
  Omitting& TLS(const ServerTLSKeys& k, bool omitPair, bool omitEch) {
    if (omitPair) {
      Opt("certificate", k.Certificate).Opt("private-key", k.PrivateKey);
    } else {
      Put("certificate", k.Certificate).Put("private-key", k.PrivateKey);
    }
    Opt("client-auth-type", k.ClientAuthType).Opt("client-auth-cert", k.ClientAuthCert);
    return omitEch ? Opt("ech-key", k.EchKey) : Put("ech-key", k.EchKey);
  }
  std::string Text() const { return json::serialize(o); }
};

}  // namespace

std::string AnyTLSServer::String() const {
  Omitting w;
  w.Put("enable", Enable).Put("listen", Listen).Opt("users", Users);
  w.TLS(*this, true, true);
  PutCamouflage(w.o, *this);
  w.Opt("allow-insecure", AllowInsecure).Opt("padding-scheme", PaddingScheme);
  return w.Text();
}

std::string Hysteria2Server::String() const {
  Omitting w;
  w.Put("enable", Enable).Put("listen", Listen).Opt("users", Users);
  w.Opt("obfs", Obfs).Opt("obfs-password", ObfsPassword);
  w.Opt("obfs-min-packet-size", ObfsMinPacketSize).Opt("obfs-max-packet-size", ObfsMaxPacketSize);
  w.TLS(*this, false, true);
  w.Opt("max-idle-time", MaxIdleTime).Opt("alpn", ALPN).Opt("up", Up).Opt("down", Down);
  w.Opt("ignore-client-bandwidth", IgnoreClientBandwidth).Opt("masquerade", Masquerade);
  w.Opt("cwnd", CWND).Opt("bbr-profile", BBRProfile).Opt("udp-mtu", UdpMTU);
  w.Put("mux-option", MuxJSON(MuxOption));
  Omitting realm;
  realm.Opt("enable", RealmOpts.Enable).Opt("server-url", RealmOpts.ServerURL).Opt("token", RealmOpts.Token);
  realm.Opt("realm-id", RealmOpts.RealmID).Opt("stun-servers", RealmOpts.STUNServers).Opt("sni", RealmOpts.SNI);
  realm.Opt("skip-cert-verify", RealmOpts.SkipCertVerify).Opt("name-cert-verify", RealmOpts.NameCertVerify);
  realm.Opt("fingerprint", RealmOpts.Fingerprint).Opt("certificate", RealmOpts.Certificate);
  realm.Opt("private-key", RealmOpts.PrivateKey).Opt("alpn", RealmOpts.ALPN).Opt("proxy", RealmOpts.Proxy);
  w.Put("realm-opts", std::move(realm.o));
  w.Opt("initial-stream-receive-window", InitialStreamReceiveWindow);
  w.Opt("max-stream-receive-window", MaxStreamReceiveWindow);
  w.Opt("initial-connection-receive-window", InitialConnectionReceiveWindow);
  w.Opt("max-connection-receive-window", MaxConnectionReceiveWindow);
  return w.Text();
}

std::string Hysteria2RealmServer::String() const {
  Omitting w;
  w.Put("enable", Enable).Put("listen", Listen).Put("token", Token);
  w.Opt("max-realms", MaxRealms).Opt("max-realms-per-ip", MaxRealmsPerIP);
  w.Opt("trusted-proxy-header", TrustedProxyHeader).Opt("realm-name-pattern", RealmNamePattern);
  w.TLS(*this, false, true);
  w.Opt("alpn", ALPN);
  return w.Text();
}

std::string ShadowQuicServer::String() const {
  Omitting w;
  w.Put("enable", Enable).Put("listen", Listen);
  if (!Users.empty()) {
    json::array a;
    for (const auto& u : Users) a.push_back(json::object{{"username", u.Username}, {"password", u.Password}});
    w.Put("users", std::move(a));
  }
  Omitting up;
  up.Put("addr", JLSUpstream.Addr).Opt("sni", JLSUpstream.SNI).Opt("proxy", JLSUpstream.Proxy);
  up.Opt("rate-limit", JLSUpstream.RateLimit);
  w.Put("jls-upstream", std::move(up.o));
  w.Opt("alpn", ALPN).Opt("quic-versions", QUICVersions).Opt("zero-rtt", ZeroRTT);
  w.Opt("congestion-controller", CongestionController).Opt("up", Up).Opt("down", Down);
  w.Opt("ignore-client-bandwidth", IgnoreClientBandwidth).Opt("max-idle-time", MaxIdleTime);
  w.Opt("max-datagram-frame-size", MaxDatagramFrameSize).Opt("recv-window-conn", ReceiveWindowConn);
  w.Opt("recv-window", ReceiveWindow).Opt("disable-mtu-discovery", DisableMTUDiscovery);
  w.Opt("cwnd", CWND).Opt("bbr-profile", BBRProfile).Put("mux-option", MuxJSON(MuxOption));
  return w.Text();
}

std::string SnellServer::String() const {
  json::object o{{"Listen", Listen}, {"Psk", Psk},           {"Version", Version},
                 {"UDP", UDP},       {"ObfsMode", ObfsMode}, {"ObfsHost", ObfsHost}};
  PutCamouflage(o, *this);
  return json::serialize(o);
}

std::string SudokuServer::String() const {
  Omitting w;
  w.Put("enable", Enable).Put("listen", Listen).Put("key", Key).Opt("aead-method", AEADMethod);
  w.Opt("padding-min", PaddingMin).Opt("padding-max", PaddingMax).Opt("table-type", TableType);
  w.Opt("handshake-timeout", HandshakeTimeoutSecond).Opt("enable-pure-downlink", EnablePureDownlink);
  w.Opt("custom-table", CustomTable).Opt("custom-tables", CustomTables).Opt("disable-http-mask", DisableHTTPMask);
  w.Opt("http-mask-mode", HTTPMaskMode).Opt("path-root", PathRoot).Opt("fallback", Fallback);
  w.Put("mux-option", MuxJSON(MuxOption));
  return w.Text();
}

std::string TrustTunnelServer::String() const {
  Omitting w;
  w.Put("enable", Enable).Put("listen", Listen).Opt("users", Users);
  w.TLS(*this, false, false);
  w.Opt("network", Network).Opt("congestion-controller", CongestionController).Opt("cwnd", CWND);
  w.Opt("bbr-profile", BBRProfile);
  return w.Text();
}

std::string TuicServer::String() const {
  Omitting w;
  w.Put("enable", Enable).Put("listen", Listen).Opt("token", Token).Opt("users", Users);
  w.TLS(*this, false, false);
  w.Opt("congestion-controller", CongestionController).Opt("max-idle-time", MaxIdleTime);
  w.Opt("authentication-timeout", AuthenticationTimeout).Opt("alpn", ALPN);
  w.Opt("max-udp-relay-packet-size", MaxUdpRelayPacketSize).Opt("max-datagram-frame-size", MaxDatagramFrameSize);
  w.Opt("cwnd", CWND).Opt("bbr-profile", BBRProfile).Put("mux-option", MuxJSON(MuxOption));
  return w.Text();
}

std::string ShadowsocksServer::String() const {
  json::object o{{"Enable", Enable},     {"Listen", Listen}, {"Password", Password},
                 {"Cipher", Cipher},     {"Udp", Udp},       {"mux-option", MuxJSON(MuxOption)}};
  PutCamouflage(o, *this);
  o["kcp-tun"] = KcpTunJSON(KcpTun);
  o["simple-obfs"] = json::object{{"Enable", SimpleObfs.Enable}, {"Mode", SimpleObfs.Mode}};
  return json::serialize(o);
}

std::string ResTLS::String() const { return json::serialize(ResTLSJSON(*this)); }

std::string TrojanServer::String() const {
  json::object o{{"Enable", Enable},
                 {"Listen", Listen},
                 {"Users", ListOrNull(Users, [](const TrojanUser& u) {
                    return json::value(json::object{{"Username", u.Username}, {"Password", u.Password}});
                  })},
                 {"WsPath", WsPath},
                 {"GrpcServiceName", GrpcServiceName}};
  PutTLSKeys(o, *this);
  o["AllowInsecure"] = AllowInsecure;
  PutCamouflage(o, *this);
  o["reality-config"] = RealityJSON(RealityConfig);
  o["MuxOption"] = MuxJSON(MuxOption);
  o["TrojanSSOption"] = json::object{
      {"Enabled", TrojanSSOption.Enabled}, {"Method", TrojanSSOption.Method}, {"Password", TrojanSSOption.Password}};
  return json::serialize(o);
}

std::string VlessServer::String() const {
  json::object o{{"Enable", Enable},
                 {"Listen", Listen},
                 {"Users", ListOrNull(Users, [](const VlessUser& u) {
                    return json::value(json::object{{"Username", u.Username}, {"UUID", u.UUID}, {"Flow", u.Flow}});
                  })},
                 {"Decryption", Decryption},
                 {"WsPath", WsPath},
                 {"XHTTPConfig", XHTTPJSON(XHTTPConfig)},
                 {"GrpcServiceName", GrpcServiceName}};
  PutTLSKeys(o, *this);
  o["AllowInsecure"] = AllowInsecure;
  PutCamouflage(o, *this);
  o["reality-config"] = RealityJSON(RealityConfig);
  o["mux-option"] = MuxJSON(MuxOption);
  return json::serialize(o);
}

std::string VmessServer::String() const {
  json::object o{{"Enable", Enable},
                 {"Listen", Listen},
                 {"Users", ListOrNull(Users, [](const VmessUser& u) {
                    return json::value(
                        json::object{{"Username", u.Username}, {"UUID", u.UUID}, {"AlterID", u.AlterID}});
                  })},
                 {"WsPath", WsPath},
                 {"GrpcServiceName", GrpcServiceName}};
  PutTLSKeys(o, *this);
  PutCamouflage(o, *this);
  o["reality-config"] = RealityJSON(RealityConfig);
  o["tlsmirror-config"] = TLSMirrorJSON(TLSMirrorConfig);
  o["zorev-config"] = ZorevJSON(ZorevConfig);
  o["mkcp-config"] = MKCPJSON(MKCPConfig);
  o["mux-option"] = MuxJSON(MuxOption);
  return json::serialize(o);
}

}  // namespace veltrane::listener::config
