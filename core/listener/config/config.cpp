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
  return {{"enable", k.Enable},       {"key", k.Key},           {"crypt", k.Crypt},
          {"mode", k.Mode},           {"conn", k.Conn},         {"autoexpire", k.AutoExpire},
          {"scavengettl", k.ScavengeTTL}, {"mtu", k.MTU},       {"ratelimit", k.RateLimit},
          {"sndwnd", k.SndWnd},       {"rcvwnd", k.RcvWnd},     {"datashard", k.DataShard},
          {"parityshard", k.ParityShard}, {"dscp", k.DSCP},     {"nocomp", k.NoComp},
          {"acknodelay", k.AckNodelay}, {"nodelay", k.NoDelay}, {"interval", k.Interval},
          {"resend", k.Resend},       {"nc", k.NoCongestion},   {"sockbuf", k.SockBuf},
          {"smuxver", k.SmuxVer},     {"smuxbuf", k.SmuxBuf},   {"framesize", k.FrameSize},
          {"streambuf", k.StreamBuf}, {"keepalive", k.KeepAlive}};
}

}  // namespace

std::string ShadowsocksServer::String() const {
  json::object o{{"Enable", Enable},
                 {"Listen", Listen},
                 {"Password", Password},
                 {"Cipher", Cipher},
                 {"Udp", Udp},
                 {"mux-option", MuxJSON(MuxOption)},
                 {"shadow-tls", ShadowTLSJSON(ShadowTLS)},
                 {"res-tls", ResTLSJSON(ResTLS)},
                 {"jls-config", JLSJSON(JLSConfig)},
                 {"kcp-tun", KcpTunJSON(KcpTun)},
                 {"simple-obfs", json::object{{"Enable", SimpleObfs.Enable}, {"Mode", SimpleObfs.Mode}}}};
  return json::serialize(o);
}

std::string ResTLS::String() const { return json::serialize(ResTLSJSON(*this)); }

std::string TrojanServer::String() const {
  json::object o{
      {"Enable", Enable},
      {"Listen", Listen},
      {"Users", ListOrNull(Users, [](const TrojanUser& u) {
         return json::value(json::object{{"Username", u.Username}, {"Password", u.Password}});
       })},
      {"WsPath", WsPath},
      {"GrpcServiceName", GrpcServiceName},
      {"Certificate", Certificate},
      {"PrivateKey", PrivateKey},
      {"ClientAuthType", ClientAuthType},
      {"ClientAuthCert", ClientAuthCert},
      {"EchKey", EchKey},
      {"AllowInsecure", AllowInsecure},
      {"shadow-tls", ShadowTLSJSON(ShadowTLS)},
      {"res-tls", ResTLSJSON(ResTLS)},
      {"jls-config", JLSJSON(JLSConfig)},
      {"reality-config", RealityJSON(RealityConfig)},
      {"MuxOption", MuxJSON(MuxOption)},
      {"TrojanSSOption", json::object{{"Enabled", TrojanSSOption.Enabled},
                                      {"Method", TrojanSSOption.Method},
                                      {"Password", TrojanSSOption.Password}}}};
  return json::serialize(o);
}

}  // namespace veltrane::listener::config
