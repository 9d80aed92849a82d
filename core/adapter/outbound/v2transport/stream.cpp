#include "core/adapter/outbound/v2transport/stream.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/tlsopts.h"
#include "core/common/convert/useragent.h"
#include "core/common/maphash/maphash.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

namespace veltrane::adapter::outbound {

const Error ErrNotAvailable = Error::New("not available in this build");

void WSOptions::Describe(structure::Record<WSOptions>& r) {
  r.Field("Path", &WSOptions::Path, R"(proxy:"path,omitempty")");
  r.Field("Headers", &WSOptions::Headers, R"(proxy:"headers,omitempty")");
  r.Field("MaxEarlyData", &WSOptions::MaxEarlyData, R"(proxy:"max-early-data,omitempty")");
  r.Field("EarlyDataHeaderName", &WSOptions::EarlyDataHeaderName, R"(proxy:"early-data-header-name,omitempty")");
  r.Field("V2rayHttpUpgrade", &WSOptions::V2rayHttpUpgrade, R"(proxy:"v2ray-http-upgrade,omitempty")");
  r.Field("V2rayHttpUpgradeFastOpen", &WSOptions::V2rayHttpUpgradeFastOpen,
          R"(proxy:"v2ray-http-upgrade-fast-open,omitempty")");
}

transport::vmess::WebsocketConfig NewWebsocketConfig(const WSOptions& o, std::string host, int port) {
  transport::vmess::WebsocketConfig ws;
  ws.Host = std::move(host);
  ws.Port = std::to_string(port);
  ws.Path = o.Path;
  for (const auto& [k, v] : o.Headers) ws.Headers[k].push_back(v);
  ws.MaxEarlyData = o.MaxEarlyData;
  ws.EarlyDataHeaderName = o.EarlyDataHeaderName;
  ws.V2rayHttpUpgrade = o.V2rayHttpUpgrade;
  ws.V2rayHttpUpgradeFastOpen = o.V2rayHttpUpgradeFastOpen;
  return ws;
}

namespace {

// The keys that decide whether a layer is configured.
struct ECHSwitch {
  bool Enable = false;
  static void Describe(structure::Record<ECHSwitch>& r) { r.Field("Enable", &ECHSwitch::Enable, R"(proxy:"enable,omitempty")"); }
};
struct ShadowTLSKeys {
  std::string Password;
  int Version = 0;
  static void Describe(structure::Record<ShadowTLSKeys>& r) {
    r.Field("Password", &ShadowTLSKeys::Password, R"(proxy:"password,omitempty")");
    r.Field("Version", &ShadowTLSKeys::Version, R"(proxy:"version,omitempty")");
  }
};
struct RestlsKeys {
  std::string Password, VersionHint, Script;
  static void Describe(structure::Record<RestlsKeys>& r) {
    r.Field("Password", &RestlsKeys::Password, R"(proxy:"password,omitempty")");
    r.Field("VersionHint", &RestlsKeys::VersionHint, R"(proxy:"version-hint,omitempty")");
    r.Field("Script", &RestlsKeys::Script, R"(proxy:"restls-script,omitempty")");
  }
};
struct JLSKeys {
  std::string Username, Password;
  static void Describe(structure::Record<JLSKeys>& r) {
    r.Field("Username", &JLSKeys::Username, R"(proxy:"username,omitempty")");
    r.Field("Password", &JLSKeys::Password, R"(proxy:"password,omitempty")");
  }
};
struct RealityKeys {
  std::string PublicKey;
  static void Describe(structure::Record<RealityKeys>& r) {
    r.Field("PublicKey", &RealityKeys::PublicKey, R"(proxy:"public-key,omitempty")");
  }
};

struct TLSMirrorKeys {
  std::string PrimaryKey;
  static void Describe(structure::Record<TLSMirrorKeys>& r) {
    r.Field("PrimaryKey", &TLSMirrorKeys::PrimaryKey, R"(proxy:"primary-key,omitempty")");
  }
};

template <typename T>
Error decodeLayer(const yaml::Value& v, T* out) {
  if (v.IsNull()) return {};
  return RecordDecoder().Decode(v, out);
}

}  // namespace

Result<SecurityLayers> ParseSecurityLayers(const SecurityLayerRecords& o) {
  SecurityLayers s;
  ECHSwitch ech;
  ShadowTLSKeys stls;
  RestlsKeys restls;
  JLSKeys jls;
  RealityKeys reality;
  if (Error e = decodeLayer(o.ech, &ech)) return e;
  if (Error e = decodeLayer(o.shadowTLS, &stls)) return e;
  if (Error e = decodeLayer(o.restls, &restls)) return e;
  if (Error e = decodeLayer(o.jls, &jls)) return e;
  if (Error e = decodeLayer(o.reality, &reality)) return e;
  s.ech = ech.Enable;
  if (!stls.Password.empty() || stls.Version != 0) s.names.push_back("ShadowTLS");
  if (!restls.Password.empty() || !restls.VersionHint.empty() || !restls.Script.empty()) s.names.push_back("Restls");
  if (!jls.Username.empty() || !jls.Password.empty()) {
    if (jls.Username.empty()) return Error::New("jls: username is required");
    if (jls.Password.empty()) return Error::New("jls: password is required");
    s.names.push_back("JLS");
  }
  if (!reality.PublicKey.empty()) s.names.push_back("REALITY");
  if (o.tlsMirror) {
    TLSMirrorKeys mirror;
    if (Error e = decodeLayer(*o.tlsMirror, &mirror)) return e;
    if (!mirror.PrimaryKey.empty()) s.names.push_back("TLSMirror");
  }
  if (s.names.size() >= 2) return Error::Format("security modes are mutually exclusive: {}", fmt::join(s.names, ", "));
  return s;
}

Result<SecurityState> ParseSecurityState(const SecurityLayerRecords& r, const std::string& tlsHost,
                                         const std::string& clientFingerprint) {
  SecurityState s;
  ECHOptions ech;
  ShadowTLSOptions stls;
  RestlsOptions restls;
  JLSKeys jls;
  RealityKeys realityKeys;
  RealityOptions reality;
  if (Error e = decodeLayer(r.ech, &ech)) return e;
  if (Error e = decodeLayer(r.shadowTLS, &stls)) return e;
  if (Error e = decodeLayer(r.restls, &restls)) return e;
  if (Error e = decodeLayer(r.jls, &jls)) return e;
  // A record without a key configures nothing.
  if (Error e = decodeLayer(r.reality, &realityKeys)) return e;
  if (!realityKeys.PublicKey.empty()) {
    if (Error e = decodeLayer(r.reality, &reality)) return e;
  }
  auto e = ech.Parse();
  if (!e) return e.error();
  s.ech = std::move(*e);
  auto st = stls.Parse();
  if (!st) return st.error();
  s.shadowTLS = std::move(*st);
  auto rs = restls.Parse(tlsHost, clientFingerprint);
  if (!rs) return rs.error();
  s.restls = std::move(*rs);
  if (!jls.Username.empty() && !jls.Password.empty()) s.jls = transport::jls::Config{jls.Username, jls.Password};
  auto re = reality.Parse();
  if (!re) return re.error();
  s.reality = std::move(*re);
  if (r.tlsMirror && !r.tlsMirror->IsNull()) {
    TLSMirrorOptions mirror;
    if (Error err = decodeLayer(*r.tlsMirror, &mirror)) return err;
    s.tlsMirror = mirror.Build();
  }
  return s;
}

namespace {
transport::vmess::TLSConfig baseRecord(std::string host, const TLSOptions& o, std::string clientFingerprint) {
  transport::vmess::TLSConfig c;
  c.Host = std::move(host);
  c.SkipCertVerify = o.SkipCertVerify;
  c.NameCertVerify = o.NameCertVerify;
  c.FingerPrint = o.Fingerprint;
  c.Certificate = o.Certificate;
  c.PrivateKey = o.PrivateKey;
  c.ClientFingerprint = std::move(clientFingerprint);
  return c;
}
}  // namespace

transport::vmess::TLSConfig MakeTLSRecord(std::string host, const TLSOptions& o, std::string clientFingerprint,
                                          std::optional<std::vector<std::string>> nextProtos,
                                          const SecurityState& s) {
  auto c = baseRecord(std::move(host), o, std::move(clientFingerprint));
  c.NextProtos = std::move(nextProtos);
  c.ECH = s.ech;
  c.ShadowTLS = s.shadowTLS;
  c.Restls = s.restls;
  c.JLS = s.jls;
  c.Reality = s.reality;
  c.TLSMirror = s.tlsMirror;
  return c;
}

transport::gun::DialFunc GrpcServerDial(std::shared_ptr<constant::Dialer> dialer, std::string addr) {
  return [dialer = std::move(dialer), addr = std::move(addr)](Context::Ptr ctx, std::string,
                                                              std::string) -> asio::awaitable<Result<net::ConnPtr>> {
    auto c = co_await dialer->DialContext(ctx, "tcp", addr);
    if (!c) co_return Error::Format("{} connect error: {}", addr, c.error().Message());
    co_return net::ConnPtr(*c);
  };
}

Error GrpcStreamBase::Close() {
  if (grpc_) return grpc_->Close();
  return {};
}

asio::awaitable<Result<net::ConnPtr>> GrpcStreamBase::dialRaw(Context::Ptr ctx, const constant::Metadata& metadata) {
  if (!grpc_) co_return co_await StreamBase::dialRaw(std::move(ctx), metadata);
  co_return net::ConnPtr(grpc_->Dial(co_await asio::this_coro::executor));
}

void GrpcStreamBase::startGrpc(std::optional<transport::vmess::TLSConfig> tls, std::string host,
                               const v2::GrpcOptions& o) {
  grpc_ = v2::NewGrpcClient(GrpcServerDial(GetDialer(), Addr()), std::move(tls), v2::GrpcConfig(o, std::move(host)), o);
}

namespace {

bool IsHostKey(std::string k) {
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  return k == "host";
}

}  // namespace

asio::awaitable<Result<net::ConnPtr>> GrpcStreamBase::v2Layers(Context::Ptr ctx, net::ConnPtr c, const V2Carriers& k) {
  if (k.network == "ws") {
    if (wsLayer_) {
      auto t = co_await transport::vmess::StreamTLSConn(ctx, c, *wsLayer_);
      if (!t) co_return t.error();
      c = *t;
    } else if (wsTLS_) {
      auto t = co_await tlsLayer(ctx, std::move(c), wsTLS_);
      if (!t) co_return t.error();
      c = *t;
    }
    auto ws = NewWebsocketConfig(k.ws, k.wsHost, k.port);
    if (k.disguisePlainWebsocket && !tls_) {
      bool hasHost = false;
      for (const auto& [key, v] : ws.Headers) hasHost = hasHost || IsHostKey(key);
      if (!hasHost) ws.Headers["Host"] = {convert::RandHost()};
      convert::SetUserAgent(ws.Headers);
    }
    co_return co_await transport::vmess::StreamWebsocketConn(ctx, c, std::move(ws));
  }
  if (tls_) {
    auto t = co_await transport::vmess::StreamTLSConn(ctx, c, *tls_);
    if (!t) co_return t.error();
    c = *t;
  }
  if (k.h2 && k.network == "h2") {
    // Named first: g++ 12 may destroy a braced temporary inside a co_await
    // twice.
    transport::vmess::H2Config h2{k.h2->Host, k.h2->Path};
    co_return co_await transport::vmess::StreamH2Conn(ctx, std::move(c), std::move(h2));
  }
  if (k.http && k.network == "http") {
    const auto& h = *k.http;
    co_return net::ConnPtr(std::make_shared<transport::vmess::HTTPConn>(
        std::move(c), transport::vmess::HTTPConfig{h.Method, k.httpHost, h.Path, h.Headers}));
  }
  co_return c;
}

Result<WebsocketLayer> MakeWebsocketLayer(const std::string& host, const TLSOptions& o,
                                          const std::string& clientFingerprint, const SecurityState& s,
                                          std::vector<std::string> alpn) {
  WebsocketLayer l;
  if (s.FirstLayer()) {
    l.record = MakeFirstLayerRecord(host, o, clientFingerprint, s);
    return l;
  }
  auto cfg = NewClientTLSConfig(host, o, std::move(alpn));
  if (!cfg) return cfg.error();
  l.tls = std::move(*cfg);
  return l;
}

std::string WebsocketTLSHost(const std::string& serverName, const std::map<std::string, std::string>& headers,
                             const std::string& server) {
  std::string host = serverName;
  if (host.empty()) {
    for (const auto& [k, v] : headers)
      if (IsHostKey(k)) host = v;
  }
  if (host.empty()) host = server;
  return host;
}

Result<V2TLSLayers> MakeV2TLSLayers(const V2TLSKeys& k, const SecurityState& s) {
  V2TLSLayers l;
  const std::string host = k.serverName.empty() ? k.server : k.serverName;
  l.record = MakeTLSRecord(host, k.tls, k.clientFingerprint, v2::NextProtos(k.adapter, k.network, k.alpn), s);
  if (k.network != "ws") return l;
  if (s.tlsMirror) {
    // The layers are exclusive: the whole record goes before the WebSocket.
    l.wsLayer = l.record;
    l.wsLayer->NextProtos = k.alpn;
    return l;
  }
  auto ws = MakeWebsocketLayer(WebsocketTLSHost(k.serverName, k.ws.Headers, k.server), k.tls, k.clientFingerprint, s,
                               {"http/1.1"});
  if (!ws) return ws.error();
  l.wsLayer = std::move(ws->record);
  l.wsTLS = std::move(ws->tls);
  return l;
}

transport::vmess::TLSConfig MakeFirstLayerRecord(std::string host, const TLSOptions& o, std::string clientFingerprint,
                                                 const SecurityState& s) {
  auto c = baseRecord(std::move(host), o, std::move(clientFingerprint));
  c.NextProtos = std::vector<std::string>{"http/1.1"};
  c.ShadowTLS = s.shadowTLS;
  c.Restls = s.restls;
  c.JLS = s.jls;
  return c;
}

std::array<uint8_t, 8> XUDPGlobalID(const constant::Metadata& metadata) {
  // One seed for the process, so a source keeps its id across flows.
  static const maphash::Seed seed = maphash::MakeSeed();
  std::array<uint8_t, 8> id{};
  if (metadata.SrcPort == 0 || !metadata.SrcIP.IsValid()) return id;
  const std::string text = metadata.SourceAddress();
  const uint64_t h = maphash::HashBytes(seed, text.data(), text.size());
  for (int i = 0; i < 8; i++) id[size_t(i)] = uint8_t(h >> (8 * i));
  return id;
}

}  // namespace veltrane::adapter::outbound
