// Shadowsocks, ShadowsocksR, Trojan, HTTP and SOCKS share links.
#include "core/common/base64/base64.h"
#include "core/common/convert/handlers.h"
#include "core/common/convert/useragent.h"

#include <algorithm>

namespace veltrane::convert::detail {
namespace {

using base64::Alphabet;
using base64::Padding;
using yaml::Mapping;
using yaml::Value;

void CutMethod(std::string_view decoded, std::string& method, std::string& password) {
  size_t colon = decoded.find(':');
  method.assign(decoded.substr(0, colon));
  password.assign(colon == std::string_view::npos ? std::string_view{} : decoded.substr(colon + 1));
}

}  // namespace

void HandleSS(Conversion& c, const Link& link) {
  auto parsed = ParseURL(link.line);
  if (!parsed) return;
  std::string name = uniqueName(c.names, parsed->Fragment);
  URL u = std::move(*parsed);
  if (u.Port().empty()) {
    // The legacy form: base64 of method:password@host:port in the host part.
    auto decoded = base64::Decode(u.Host, Alphabet::kStd, Padding::kUnpadded);
    if (!decoded) return;
    auto inner = ParseURL("ss://" + *decoded);
    if (!inner) return;
    u = std::move(*inner);
  }
  std::string method, password;
  if (u.HasPassword) {
    method = u.Username;
    password = u.Password;
  } else {
    auto d = base64::Decode(u.Username, Alphabet::kURL, Padding::kUnpadded);
    const std::string decoded =
        d ? std::move(*d) : base64::DecodeKeepPrefix(u.Username, Alphabet::kStd, Padding::kPadded);
    // Searched as a view: g++ 12 misreads the bound of the string's own find here.
    if (std::string_view(decoded).find(':') == std::string_view::npos) return;
    CutMethod(decoded, method, password);
    if (!ShadowsocksCipherSupported(method, password)) {
      CutMethod(base64::DecodeKeepPrefix(u.Username, Alphabet::kStd, Padding::kUnpadded), method, password);
    }
  }
  Mapping ss;
  ss.Set("name", std::move(name));
  ss.Set("type", "ss");
  ss.Set("server", u.Hostname());
  ss.Set("port", u.Port());
  ss.Set("cipher", method);
  ss.Set("password", password);
  ss.Set("udp", true);
  Values q = u.Query();
  if (q.Get("udp-over-tcp") == "true" || q.Get("uot") == "1") ss.Set("udp-over-tcp", true);
  if (std::string p = q.Get("plugin"); p.find(';') != std::string::npos) {
    std::string form = "pluginName=" + p;
    std::replace(form.begin(), form.end(), ';', '&');
    Values pq = ParseQuery(form).values;
    std::string plugin = pq.Get("pluginName");
    if (plugin.find("obfs") != std::string::npos) {
      ss.Set("plugin", "obfs");
      ss.Set("plugin-opts", Mapping{{"mode", pq.Get("obfs")}, {"host", pq.Get("obfs-host")}});
    } else if (plugin.find("v2ray-plugin") != std::string::npos) {
      std::string mode = pq.Get("mode");
      if (mode.empty()) mode = pq.Get("obfs");
      std::string host = pq.Get("host");
      if (host.empty()) host = pq.Get("obfs-host");
      ss.Set("plugin", "v2ray-plugin");
      ss.Set("plugin-opts", Mapping{{"mode", mode},
                                    {"host", host},
                                    {"path", pq.Get("path")},
                                    {"tls", p.find("tls") != std::string::npos}});
    }
  }
  c.out.push_back(std::move(ss));
}

VELTRANE_REGISTER(SchemeKind, "ss", HandleSS);

void HandleSSR(Conversion& c, const Link& link) {
  auto decoded = DecodeBase64AnyAlphabet(link.body);
  if (!decoded) return;
  std::string_view text = *decoded;
  size_t q = text.find("/?");
  if (q == std::string_view::npos) return;
  auto parts = Split(text.substr(0, q), ':');
  if (parts.size() != 6) return;
  std::string password = base64::DecodeOrEmpty(urlSafe(parts[5]), Alphabet::kURL, Padding::kUnpadded);
  ParsedQuery query = ParseQuery(urlSafe(text.substr(q + 2)));
  if (query.malformed) return;
  const Values& v = query.values;
  auto decode = [](const std::string& s) { return base64::DecodeOrEmpty(s, Alphabet::kURL, Padding::kUnpadded); };

  Mapping ssr;
  ssr.Set("name", uniqueName(c.names, decode(v.Get("remarks"))));
  ssr.Set("type", "ssr");
  ssr.Set("server", parts[0]);
  ssr.Set("port", parts[1]);
  ssr.Set("cipher", parts[3]);
  ssr.Set("password", password);
  ssr.Set("obfs", parts[4]);
  ssr.Set("protocol", parts[2]);
  ssr.Set("udp", true);
  if (std::string p = decode(v.Get("obfsparam")); !p.empty()) ssr.Set("obfs-param", p);
  if (std::string p = decode(v.Get("protoparam")); !p.empty()) ssr.Set("protocol-param", p);
  c.out.push_back(std::move(ssr));
}

VELTRANE_REGISTER(SchemeKind, "ssr", HandleSSR);

void HandleTrojan(Conversion& c, const Link& link) {
  auto u = ParseURL(link.line);
  if (!u) return;
  Values q = u->Query();
  Mapping trojan = NewRecord(c, u->Fragment, "trojan", u->Hostname(), u->Port());
  trojan.Set("password", u->Username);
  trojan.Set("udp", true);
  trojan.Set("skip-cert-verify", ParseBool(q.Get("allowInsecure")).value_or(false));
  if (std::string sni = q.Get("sni"); !sni.empty()) trojan.Set("sni", sni);
  if (std::string alpn = q.Get("alpn"); !alpn.empty()) trojan.Set("alpn", SplitComma(alpn));
  std::string net = Lower(q.Get("type"));
  if (!net.empty()) trojan.Set("network", net);
  if (net == "ws") {
    trojan.Set("ws-opts", Mapping{{"path", q.Get("path")}, {"headers", Mapping{{"User-Agent", RandUserAgent()}}}});
  } else if (net == "grpc") {
    trojan.Set("grpc-opts", Mapping{{"grpc-service-name", q.Get("serviceName")}});
  }
  std::string fp = q.Get("fp");
  trojan.Set("client-fingerprint", fp.empty() ? std::string("chrome") : fp);
  if (std::string pcs = q.Get("pcs"); !pcs.empty()) trojan.Set("fingerprint", pcs);
  c.out.push_back(std::move(trojan));
}

VELTRANE_REGISTER(SchemeKind, "trojan", HandleTrojan);

void HandleHTTPSocks(Conversion& c, const Link& link) {
  const std::string& scheme = link.scheme;
  auto u = ParseURL(link.line);
  if (!u) return;
  std::string host = u->Hostname();
  std::string port = u->Port();
  if (host.empty() || port.empty()) return;
  std::string name = u->Fragment.empty() ? fmt::format("{}:{}", host, port) : u->Fragment;

  // Credentials are stored decoded: the escaped form of the link would be
  // sent to the server as the password itself.
  std::string username, password;
  if (std::string ui = u->UserinfoText(); !ui.empty()) {
    if (auto decoded = tryDecodeBase64(ui)) {
      auto pieces = Split(*decoded, ':');
      username = pieces[0];
      if (pieces.size() == 2) password = pieces[1];
    } else {
      username = u->Username;
      if (u->HasPassword) password = u->Password;
    }
  }
  Mapping proxy = NewRecord(c, name, scheme == "http" || scheme == "https" ? "http" : "socks5", host, port);
  proxy.Set("username", username);
  proxy.Set("password", password);
  if (scheme == "https") proxy.Set("tls", true);
  c.out.push_back(std::move(proxy));
}

VELTRANE_REGISTER(SchemeKind, "http", HandleHTTPSocks);
VELTRANE_REGISTER(SchemeKind, "https", HandleHTTPSocks);
VELTRANE_REGISTER(SchemeKind, "socks", HandleHTTPSocks);
VELTRANE_REGISTER(SchemeKind, "socks5", HandleHTTPSocks);
VELTRANE_REGISTER(SchemeKind, "socks5h", HandleHTTPSocks);

}  // namespace veltrane::convert::detail
