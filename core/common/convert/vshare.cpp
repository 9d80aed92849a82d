// VLESS and VMess share links, with the XHTTP extra settings.
#include "core/common/convert/handlers.h"
#include "core/common/convert/useragent.h"

#include <cmath>

namespace veltrane::convert {
namespace {

using detail::Lower;
using yaml::Kind;
using yaml::Mapping;
using yaml::Sequence;
using yaml::Value;

bool IsNumber(const Value* v) {
  return v && (v->kind() == Kind::kInt || v->kind() == Kind::kUint || v->kind() == Kind::kFloat);
}

// A non-empty JSON text.
const std::string* Text(const Mapping& m, std::string_view key) {
  const Value* v = m.Find(key);
  if (!v || v->kind() != Kind::kString || v->AsString().empty()) return nullptr;
  return &v->AsString();
}

const Mapping* Object(const Mapping& m, std::string_view key) {
  const Value* v = m.Find(key);
  return v && v->IsMapping() ? &v->AsMapping() : nullptr;
}

// A JSON number truncated toward zero; nothing when it does not fit 64 bits.
std::optional<int64_t> Truncated(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt: return v.AsInt();
    case Kind::kFloat: {
      double d = std::trunc(v.AsFloat());
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    default: return std::nullopt;
  }
}

std::optional<std::string> NumberText(const Value& v) {
  if (v.kind() == Kind::kUint) return std::to_string(v.AsUint());
  if (v.kind() == Kind::kFloat && !Truncated(v)) return fmt::format("{:.0f}", std::trunc(v.AsFloat()));
  if (auto i = Truncated(v)) return std::to_string(*i);
  return std::nullopt;
}

void PutText(const Mapping& from, std::string_view field, Mapping& to, std::string_view key) {
  if (const std::string* s = Text(from, field)) to.Set(std::string(key), *s);
}

void PutInteger(const Mapping& from, std::string_view field, Mapping& to, std::string_view key) {
  const Value* v = from.Find(field);
  if (!IsNumber(v)) return;
  if (auto i = Truncated(*v)) to.Set(std::string(key), *i);
}

// A number as its decimal text, or a non-empty text as it stands.
void PutNumberOrText(const Mapping& from, std::string_view field, Mapping& to, std::string_view key) {
  const Value* v = from.Find(field);
  if (IsNumber(v)) {
    if (auto s = NumberText(*v)) to.Set(std::string(key), *s);
    return;
  }
  PutText(from, field, to, key);
}

void PutObject(const Mapping& from, std::string_view field, Mapping& to, std::string_view key) {
  const Mapping* o = Object(from, field);
  if (o && !o->empty()) to.Set(std::string(key), *o);
}

Mapping MapXmux(const Mapping& x) {
  Mapping m;
  PutNumberOrText(x, "maxConnections", m, "max-connections");
  PutNumberOrText(x, "maxConcurrency", m, "max-concurrency");
  PutNumberOrText(x, "cMaxReuseTimes", m, "c-max-reuse-times");
  PutNumberOrText(x, "hMaxRequestTimes", m, "h-max-request-times");
  PutNumberOrText(x, "hMaxReusableSecs", m, "h-max-reusable-secs");
  PutInteger(x, "hKeepAlivePeriod", m, "h-keep-alive-period");
  return m;
}

Mapping MapDownload(const Mapping& d) {
  Mapping m;
  if (const Value* v = d.Find("address"); v && v->kind() == Kind::kString) m.Set("server", v->AsString());
  if (const Value* v = d.Find("port"); IsNumber(v)) {
    if (auto i = Truncated(*v)) m.Set("port", *i);
  }
  std::string sec;
  if (const Value* v = d.Find("security"); v && v->kind() == Kind::kString) sec = Lower(v->AsString());
  if (sec == "tls" || sec == "reality") {
    m.Set("tls", true);
    if (const Mapping* t = Object(d, "tlsSettings")) {
      if (const Value* v = t->Find("serverName"); v && v->kind() == Kind::kString) m.Set("servername", v->AsString());
      if (const Value* v = t->Find("fingerprint"); v && v->kind() == Kind::kString) {
        m.Set("client-fingerprint", v->AsString());
      }
      if (const Value* v = t->Find("alpn"); v && v->IsSequence()) {
        Sequence alpn;
        for (const Value& e : v->AsSequence()) {
          if (e.kind() == Kind::kString) alpn.push_back(e);
        }
        if (!alpn.empty()) m.Set("alpn", std::move(alpn));
      }
      if (const Value* v = t->Find("allowInsecure"); v && v->kind() == Kind::kBool && v->AsBool()) {
        m.Set("skip-cert-verify", true);
      }
    }
    if (sec == "reality") {
      if (const Mapping* r = Object(d, "realitySettings")) {
        Mapping reality;
        if (const Value* v = r->Find("publicKey"); v && v->kind() == Kind::kString) reality.Set("public-key", *v);
        if (const Value* v = r->Find("shortId"); v && v->kind() == Kind::kString) reality.Set("short-id", *v);
        if (!reality.empty()) m.Set("reality-opts", std::move(reality));
      }
    }
  }
  if (const Mapping* x = Object(d, "xhttpSettings")) {
    if (const Value* v = x->Find("path"); v && v->kind() == Kind::kString) m.Set("path", *v);
    if (const Value* v = x->Find("host"); v && v->kind() == Kind::kString) m.Set("host", *v);
    PutObject(*x, "headers", m, "headers");
    if (const Mapping* extra = Object(*x, "extra")) {
      if (const Mapping* xmux = Object(*extra, "xmux"); xmux && !xmux->empty()) {
        Mapping reuse = MapXmux(*xmux);
        if (!reuse.empty()) m.Set("reuse-settings", std::move(reuse));
      }
    }
  }
  return m;
}

void PutWebSocketEarlyData(Mapping& ws, std::string_view net, int64_t ed) {
  if (net == "ws") {
    ws.Set("max-early-data", ed);
    ws.Set("early-data-header-name", "Sec-WebSocket-Protocol");
  } else {
    ws.Set("v2ray-http-upgrade-fast-open", true);
  }
}

void Warn(const detail::Conversion& c, const Error& err, std::string_view link) {
  if (c.warn) (*c.warn)(fmt::format("error:{} line:{}", err.Message(), HideUserinfo(link)));
}

// The VMess body in JSON form; nothing is logged for what it cannot read.
void HandleVmessJSON(detail::Conversion& c, std::string_view json) {
  auto parsed = ParseJSONValue(json, /*first_only=*/true);
  if (!parsed || !parsed->IsMapping()) return;
  const Mapping& v = parsed->AsMapping();
  const Value* ps = v.Find("ps");
  if (!ps || ps->kind() != Kind::kString) return;
  auto field = [&v](std::string_view key) {
    const Value* f = v.Find(key);
    return f ? *f : Value();
  };
  auto text_field = [&v](std::string_view key) { return Text(v, key); };

  Mapping vmess;
  vmess.Set("name", uniqueName(c.names, ps->AsString()));
  vmess.Set("type", "vmess");
  vmess.Set("server", field("add"));
  vmess.Set("port", field("port"));
  vmess.Set("uuid", field("id"));
  vmess.Set("alterId", v.Contains("aid") ? field("aid") : Value(0));
  vmess.Set("udp", true);
  vmess.Set("xudp", true);
  const Value* tls = v.Find("tls");
  bool is_tls = tls && tls->kind() == Kind::kString && Lower(tls->AsString()).ends_with("tls");
  vmess.Set("tls", is_tls);
  vmess.Set("skip-cert-verify", false);
  const std::string* scy = text_field("scy");
  vmess.Set("cipher", scy ? *scy : std::string("auto"));
  if (const std::string* sni = text_field("sni")) vmess.Set("servername", *sni);

  std::string network;
  bool has_network = false;
  if (const Value* net = v.Find("net"); net && net->kind() == Kind::kString) {
    has_network = true;
    const Value* type = v.Find("type");
    if (type && type->kind() == Kind::kString && type->AsString() == "http") {
      network = "http";
    } else if (Lower(net->AsString()) == "http") {
      network = "h2";
    } else {
      network = Lower(net->AsString());
    }
    vmess.Set("network", network);
  }
  if (const Value* alpn = v.Find("alpn"); alpn && alpn->kind() == Kind::kString && tls && tls->kind() == Kind::kString) {
    vmess.Set("alpn", detail::SplitComma(alpn->AsString()));
  }

  const std::string* path = text_field("path");
  const std::string* host = text_field("host");
  if (!has_network) {
  } else if (network == "h2") {
    Mapping h2;
    h2.Set("path", path ? *path : std::string("/"));
    if (host) h2.Set("host", Sequence{Value(*host)});
    vmess.Set("h2-opts", std::move(h2));
  } else if (network == "http") {
    Mapping http;
    http.Set("path", Sequence{Value(path ? *path : std::string("/"))});
    Mapping headers;
    if (host) headers.Set("Host", Sequence{Value(*host)});
    http.Set("headers", std::move(headers));
    vmess.Set("http-opts", std::move(http));
  } else if (network == "grpc") {
    Mapping grpc;
    grpc.Set("grpc-service-name", field("path"));
    vmess.Set("grpc-opts", std::move(grpc));
  } else if (network == "ws" || network == "httpupgrade") {
    Mapping headers;
    if (host) headers.Set("Host", *host);
    Mapping ws;
    ws.Set("headers", std::move(headers));
    ws.Set("path", "/");
    if (path) {
      ws.Set("path", *path);
      if (auto ref = ParseURL(*path)) {
        Values q = ref->Query();
        std::string ed = q.Get("ed");
        if (auto n = detail::ParseInt(ed); !ed.empty() && n) {
          PutWebSocketEarlyData(ws, network, *n);
          q.Del("ed");
          std::string rebuilt = ref->RawBeforeQuery;
          if (std::string query = q.Encode(); !query.empty()) rebuilt += "?" + query;
          if (!ref->Fragment.empty()) rebuilt += "#" + ref->RawFragment;
          ws.Set("path", std::move(rebuilt));
        }
        if (std::string eh = q.Get("eh"); !eh.empty()) ws.Set("early-data-header-name", std::move(eh));
      }
    }
    vmess.Set("ws-opts", std::move(ws));
  }
  c.out.push_back(std::move(vmess));
}

}  // namespace

void parseXHTTPExtra(const Mapping& extra, Mapping& opts) {
  PutObject(extra, "headers", opts, "headers");
  if (const Value* v = extra.Find("noGRPCHeader"); v && v->kind() == Kind::kBool && v->AsBool()) {
    opts.Set("no-grpc-header", true);
  }
  PutText(extra, "xPaddingBytes", opts, "x-padding-bytes");
  if (const Value* v = extra.Find("xPaddingObfsMode"); v && v->kind() == Kind::kBool) {
    opts.Set("x-padding-obfs-mode", v->AsBool());
  }
  PutText(extra, "xPaddingKey", opts, "x-padding-key");
  PutText(extra, "xPaddingHeader", opts, "x-padding-header");
  PutText(extra, "xPaddingPlacement", opts, "x-padding-placement");
  PutText(extra, "xPaddingMethod", opts, "x-padding-method");
  PutText(extra, "uplinkHTTPMethod", opts, "uplink-http-method");
  if (Text(extra, "sessionIDPlacement")) {
    PutText(extra, "sessionIDPlacement", opts, "session-placement");
  } else {
    PutText(extra, "sessionPlacement", opts, "session-placement");
  }
  if (Text(extra, "sessionIDKey")) {
    PutText(extra, "sessionIDKey", opts, "session-key");
  } else {
    PutText(extra, "sessionKey", opts, "session-key");
  }
  PutText(extra, "sessionIDTable", opts, "session-table");
  PutNumberOrText(extra, "sessionIDLength", opts, "session-length");
  PutText(extra, "seqPlacement", opts, "seq-placement");
  PutText(extra, "seqKey", opts, "seq-key");
  PutText(extra, "uplinkDataPlacement", opts, "uplink-data-placement");
  PutText(extra, "uplinkDataKey", opts, "uplink-data-key");
  PutInteger(extra, "uplinkChunkSize", opts, "uplink-chunk-size");
  PutInteger(extra, "scMaxEachPostBytes", opts, "sc-max-each-post-bytes");
  PutInteger(extra, "scMinPostsIntervalMs", opts, "sc-min-posts-interval-ms");
  if (const Mapping* xmux = Object(extra, "xmux"); xmux && !xmux->empty()) {
    Mapping reuse = MapXmux(*xmux);
    if (!reuse.empty()) opts.Set("reuse-settings", std::move(reuse));
  }
  if (const Mapping* d = Object(extra, "downloadSettings")) {
    Mapping download = MapDownload(*d);
    if (!download.empty()) opts.Set("download-settings", std::move(download));
  }
}

Error handleVShareLink(NameRegistry& names, const URL& u, std::string_view scheme, Mapping& proxy) {
  Values q = u.Query();
  proxy.Set("name", uniqueName(names, u.Fragment));
  std::string host = u.Hostname();
  std::string port = u.Port();
  if (host.empty()) return Error::New("url.Hostname() is empty");
  if (port.empty()) return Error::New("url.Port() is empty");
  proxy.Set("type", scheme);
  proxy.Set("server", host);
  proxy.Set("port", port);
  proxy.Set("uuid", u.Username);
  proxy.Set("udp", true);

  std::string sec = Lower(q.Get("security"));
  if (sec.ends_with("tls") || sec == "reality") {
    proxy.Set("tls", true);
    std::string fp = q.Get("fp");
    proxy.Set("client-fingerprint", fp.empty() ? std::string("chrome") : fp);
    if (std::string alpn = q.Get("alpn"); !alpn.empty()) proxy.Set("alpn", detail::SplitComma(alpn));
    if (std::string pcs = q.Get("pcs"); !pcs.empty()) proxy.Set("fingerprint", pcs);
  }
  if (std::string sni = q.Get("sni"); !sni.empty()) proxy.Set("servername", sni);
  if (std::string pbk = q.Get("pbk"); !pbk.empty()) {
    Mapping reality;
    reality.Set("public-key", pbk);
    reality.Set("short-id", q.Get("sid"));
    if (std::string pq = q.Get("support-x25519mlkem768"); !pq.empty()) {
      if (auto b = detail::ParseBool(pq)) reality.Set("support-x25519mlkem768", *b);
    }
    proxy.Set("reality-opts", std::move(reality));
  }

  std::string packet = q.Get("packetEncoding");
  if (packet == "none") {
  } else if (packet == "packet") {
    proxy.Set("packet-addr", true);
  } else {
    proxy.Set("xudp", true);
  }

  std::string net = Lower(q.Get("type"));
  if (net.empty()) net = "tcp";
  if (net == "tcp" && Lower(q.Get("headerType")) == "http") {
    net = "http";
  } else if (net == "http") {
    net = "h2";
  }
  proxy.Set("network", net);

  std::string path = q.Get("path");
  std::string host_param = q.Get("host");
  if (net == "h2") {
    Mapping h2;
    h2.Set("path", path.empty() ? std::string("/") : path);
    if (!host_param.empty()) h2.Set("host", Sequence{Value(host_param)});
    proxy.Set("h2-opts", std::move(h2));
  } else if (net == "http") {
    Mapping http;
    http.Set("path", Sequence{Value(path.empty() ? std::string("/") : path)});
    if (std::string method = q.Get("method"); !method.empty()) http.Set("method", method);
    Mapping headers;
    if (!host_param.empty()) headers.Set("Host", Sequence{Value(host_param)});
    http.Set("headers", std::move(headers));
    proxy.Set("http-opts", std::move(http));
  } else if (net == "grpc") {
    Mapping grpc;
    grpc.Set("grpc-service-name", q.Get("serviceName"));
    proxy.Set("grpc-opts", std::move(grpc));
  } else if (net == "ws" || net == "httpupgrade") {
    Mapping headers;
    headers.Set("User-Agent", RandUserAgent());
    headers.Set("Host", host_param);
    Mapping ws;
    ws.Set("path", path);
    ws.Set("headers", std::move(headers));
    if (std::string ed = q.Get("ed"); !ed.empty()) {
      auto n = detail::ParseInt(ed);
      if (!n) return Error::WithCause(fmt::format("bad WebSocket max early data size: {}", n.error()), n.error());
      PutWebSocketEarlyData(ws, net, *n);
    }
    if (std::string eh = q.Get("eh"); !eh.empty()) ws.Set("early-data-header-name", eh);
    proxy.Set("ws-opts", std::move(ws));
  } else if (net == "xhttp") {
    proxy.Set("network", "xhttp");
    Mapping xhttp;
    if (!path.empty()) xhttp.Set("path", path);
    if (!host_param.empty()) xhttp.Set("host", host_param);
    if (std::string mode = q.Get("mode"); !mode.empty()) xhttp.Set("mode", mode);
    if (std::string extra = q.Get("extra"); !extra.empty()) {
      if (auto obj = ParseJSONValue(extra); obj && obj->IsMapping()) parseXHTTPExtra(obj->AsMapping(), xhttp);
    }
    proxy.Set("xhttp-opts", std::move(xhttp));
  }
  return {};
}

namespace detail {

void HandleVless(Conversion& c, const Link& link) {
  auto u = ParseURL(link.line);
  if (!u) return;
  // Some services write the whole host-and-port part in base64.
  if (auto decoded = tryDecodeBase64(u->Host)) u->Host = std::move(*decoded);
  Mapping vless;
  if (Error err = handleVShareLink(c.names, *u, "vless", vless)) {
    Warn(c, err, link.line);
    return;
  }
  Values q = u->Query();
  if (std::string flow = q.Get("flow"); !flow.empty()) vless.Set("flow", Lower(flow));
  if (std::string enc = q.Get("encryption"); !enc.empty()) vless.Set("encryption", enc);
  c.out.push_back(std::move(vless));
}

VELTRANE_REGISTER(SchemeKind, "vless", HandleVless);

void HandleVmess(Conversion& c, const Link& link) {
  if (auto json = tryDecodeBase64(link.body)) {
    HandleVmessJSON(c, *json);
    return;
  }
  auto u = ParseURL(link.line);
  if (!u) return;
  Mapping vmess;
  if (Error err = handleVShareLink(c.names, *u, "vmess", vmess)) {
    Warn(c, err, link.line);
    return;
  }
  vmess.Set("alterId", 0);
  std::string enc = u->Query().Get("encryption");
  vmess.Set("cipher", enc.empty() ? std::string("auto") : enc);
  c.out.push_back(std::move(vmess));
}

VELTRANE_REGISTER(SchemeKind, "vmess", HandleVmess);

}  // namespace detail
}  // namespace veltrane::convert
