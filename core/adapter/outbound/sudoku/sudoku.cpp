#include "core/adapter/outbound/sudoku/sudoku.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/tlsutil.h"
#include "core/component/tls/config.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/fingerprint.h"
#include "core/common/net/adapters.h"
#include "core/common/net/conn_context.h"
#include "core/common/utils/utils.h"
#include "core/transport/sudoku/address.h"
#include "core/transport/sudoku/early.h"
#include "core/transport/sudoku/kip.h"
#include "core/transport/sudoku/handshake.h"
#include "core/transport/sudoku/obfs/httpmask/client.h"
#include "core/transport/sudoku/obfs/httpmask/tunnel.h"
#include "core/transport/sudoku/obfs/httpmask/wsconn.h"
#include "core/transport/sudoku/multiplex/client.h"

namespace veltrane::adapter::outbound::sudoku {

namespace sd = veltrane::sudoku;

void SudokuHTTPMaskOptions::Describe(structure::Record<SudokuHTTPMaskOptions>& r) {
  using O = SudokuHTTPMaskOptions;
  r.Field("Disable", &O::Disable, R"(proxy:"disable,omitempty")");
  r.Field("Mode", &O::Mode, R"(proxy:"mode,omitempty")");
  r.Field("TLS", &O::TLS, R"(proxy:"tls,omitempty")");
  r.Field("Host", &O::Host, R"(proxy:"host,omitempty")");
  r.Field("PathRoot", &O::PathRoot, R"(proxy:"path-root,omitempty")");
  r.Field("Multiplex", &O::Multiplex, R"(proxy:"multiplex,omitempty")");
}

void SudokuOption::Describe(structure::Record<SudokuOption>& r) {
  using O = SudokuOption;
  DescribeServer(r);
  r.Field("Key", &O::Key, R"(proxy:"key")");
  r.Field("AEADMethod", &O::AEADMethod, R"(proxy:"aead-method,omitempty")");
  r.Field("PaddingMin", &O::PaddingMin, R"(proxy:"padding-min,omitempty")");
  r.Field("PaddingMax", &O::PaddingMax, R"(proxy:"padding-max,omitempty")");
  r.Field("TableType", &O::TableType, R"(proxy:"table-type,omitempty")");
  r.Field("EnablePureDownlink", &O::EnablePureDownlink, R"(proxy:"enable-pure-downlink,omitempty")");
  r.Field("HTTPMask", &O::HTTPMask, R"(proxy:"http-mask,omitempty")");
  r.Field("HTTPMaskMode", &O::HTTPMaskMode, R"(proxy:"http-mask-mode,omitempty")");
  r.Field("HTTPMaskTLS", &O::HTTPMaskTLS, R"(proxy:"http-mask-tls,omitempty")");
  r.Field("HTTPMaskHost", &O::HTTPMaskHost, R"(proxy:"http-mask-host,omitempty")");
  r.Field("PathRoot", &O::PathRoot, R"(proxy:"path-root,omitempty")");
  r.Field("Multiplex", &O::Multiplex, R"(proxy:"multiplex,omitempty")");
  r.Field("HTTPMaskMultiplex", &O::HTTPMaskMultiplex, R"(proxy:"http-mask-multiplex,omitempty")");
  r.Field("HTTPMaskOpts", &O::HTTPMaskOpts, R"(proxy:"httpmask,omitempty")");
  r.Field("CustomTable", &O::CustomTable, R"(proxy:"custom-table,omitempty")");
  r.Field("CustomTables", &O::CustomTables, R"(proxy:"custom-tables,omitempty")");
}

Sudoku::Sudoku(const BaseOption& base, SudokuOption option, sd::ProtocolConfig conf)
    : StreamBase(base, option.Basic, StreamSettings{}), option_(std::move(option)), baseConf_(std::move(conf)) {}

Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption option) {
  if (option.Server.empty()) return Error::New("server is required");
  if (option.Port < 1 || option.Port > 65535) return Error::Format("invalid port: {}", option.Port);
  // A key of blanks would make a public shared secret.
  if (utils::TrimSpace(option.Key).empty()) return Error::New("key is required");

  sd::ProtocolConfig c;
  auto tableType = sd::NormalizeTableType(option.TableType);
  if (!tableType) return tableType.error();
  c.PaddingMin = option.PaddingMin.value_or(10);
  c.PaddingMax = option.PaddingMax.value_or(30);
  if (option.PaddingMax && !option.PaddingMin && c.PaddingMax < c.PaddingMin) c.PaddingMin = c.PaddingMax;
  if (option.PaddingMin && !option.PaddingMax && c.PaddingMax < c.PaddingMin) c.PaddingMax = c.PaddingMin;
  c.EnablePureDownlink = option.EnablePureDownlink.value_or(true);
  c.DisableHTTPMask = option.HTTPMask.has_value() && !*option.HTTPMask;
  c.HTTPMaskMode = option.HTTPMaskMode.empty() ? std::string("legacy") : option.HTTPMaskMode;
  c.HTTPMaskTLSEnabled = option.HTTPMaskTLS;
  c.HTTPMaskHost = option.HTTPMaskHost;
  c.HTTPMaskPathRoot = std::string(utils::TrimSpace(option.PathRoot));
  std::string mux(utils::TrimSpace(option.HTTPMaskMultiplex));
  if (mux.empty()) mux = std::string(utils::TrimSpace(option.Multiplex));
  if (mux.empty()) mux = "off";
  if (const auto& h = option.HTTPMaskOpts) {
    c.DisableHTTPMask = h->Disable.value_or(false);
    c.HTTPMaskTLSEnabled = h->TLS.value_or(false);
    c.HTTPMaskHost = h->Host;
    if (!h->Mode.empty()) c.HTTPMaskMode = h->Mode;
    if (!utils::TrimSpace(h->PathRoot).empty()) c.HTTPMaskPathRoot = std::string(utils::TrimSpace(h->PathRoot));
    if (!utils::TrimSpace(h->Multiplex).empty()) mux = std::string(utils::TrimSpace(h->Multiplex));
  }
  c.ServerAddress = option.Addr();
  c.Key = option.Key;
  c.HandshakeTimeoutSeconds = 5;
  c.Multiplex = mux;

  auto tables = sd::NewTablesWithCustomPatterns(sd::ClientAEADSeed(option.Key), *tableType, option.CustomTable,
                                                option.CustomTables);
  if (!tables) return Error::Wrap("build table(s) failed", tables.error());
  if (tables->size() == 1) {
    c.Table = tables->front();
  } else {
    c.Tables = *tables;
  }
  if (!option.AEADMethod.empty()) c.AEADMethod = option.AEADMethod;
  if (auto e = c.Validate()) return e;

  BaseOption b = NewBaseOption(option, constant::AdapterType::kSudoku, true);
  const bool muxOn = c.MultiplexMode() == "on";
  auto s = std::make_shared<Sudoku>(b, std::move(option), std::move(c));
  if (muxOn) {
    std::weak_ptr<Sudoku> w = s;
    auto d = sd::multiplex::NewMultiplexDialer([w](Context::Ptr ctx) { return Sudoku::dialCarrier(w, std::move(ctx)); });
    if (!d) return d.error();
    s->setMuxDialer(std::move(*d));
  }
  return s;
}

namespace {

// The TLS of the tunnel modes: the engine's roots, the tunnel's server
// name, HTTP/1.1.
asio::awaitable<Result<net::ConnPtr>> TunnelTLS(Context::Ptr ctx, net::ConnPtr raw, std::string serverName) {
  auto cfg = NewClientTLSConfig(serverName, TLSOptions{}, {"http/1.1"});
  if (!cfg) co_return cfg.error();
  (*cfg)->MinVersion = tls::VersionTLS12;
  std::shared_ptr<const tls::Config> c = *cfg;
  auto t = co_await tls::DialContext(ctx, raw, c);
  if (!t) co_return t.error();
  co_return net::ConnPtr(*t);
}

// The stream and poll modes' TLS: HTTP/2 where the server picks it.
asio::awaitable<Result<sd::httpmask::TunnelTLSConn>> TunnelHTTPSTLS(Context::Ptr ctx, net::ConnPtr raw,
                                                                    std::string serverName) {
  auto cfg = NewClientTLSConfig(serverName, TLSOptions{}, {"h2", "http/1.1"});
  if (!cfg) co_return cfg.error();
  (*cfg)->MinVersion = tls::VersionTLS12;
  std::shared_ptr<const tls::Config> c = *cfg;
  auto t = co_await tls::DialContext(ctx, raw, c);
  if (!t) co_return t.error();
  net::ConnPtr conn = *t;
  sd::httpmask::TunnelTLSConn out;
  out.conn = conn;
  out.alpn = tls::GetTLSConnectionState(conn).NegotiatedProtocol;
  co_return out;
}

// The ws mode runs on the carrier first (TLS under it for wss); the
// handshake then goes inside it with no mask of its own. Plain carriers,
// and tunnels of the other modes (already past their handshake), pass as
// they are.
asio::awaitable<Result<net::ConnPtr>> OpenTunnel(net::ConnPtr c, sd::ProtocolConfig& cfg) {
  if (cfg.DisableHTTPMask || !sd::IsHTTPTunnelMode(cfg.HTTPMaskMode)) co_return c;
  std::string mode = sd::httpmask::NormalizeTunnelMode(cfg.HTTPMaskMode);
  if (mode != "ws") co_return c;
  auto target = sd::httpmask::NormalizeWSDialTarget(cfg.ServerAddress, cfg.HTTPMaskTLSEnabled, cfg.HTTPMaskHost);
  if (!target) co_return target.error();
  if (cfg.HTTPMaskTLSEnabled) {
    auto ctx = Context::Background();
    auto t = co_await TunnelTLS(ctx, c, target->serverName);
    if (!t) co_return t.error();
    c = *t;
  }
  auto now = std::chrono::system_clock::now();
  auto seed = sd::ClientAEADSeed(cfg.Key);
  auto ws = co_await sd::httpmask::OpenWebSocketTunnel(c, *target, cfg.HTTPMaskTLSEnabled, cfg.HTTPMaskPathRoot,
                                                       seed, now);
  if (!ws) co_return ws.error();
  cfg.DisableHTTPMask = true;
  co_return *ws;
}

// The early handshake for a tunnel's opening request: the table and hint
// as the client handshake would pick them, the key's user hash.
asio::awaitable<Result<std::shared_ptr<sd::httpmask::ClientEarlyHandshake>>> ClientEarly(sd::ProtocolConfig cfg) {
  auto pick = sd::PickClientTable(cfg, sd::SystemRandom());
  if (!pick) co_return pick.error();
  const auto ec = sd::EarlyCodecOf(cfg, sd::ClientAEADSeed(cfg.Key));
  const auto userHash = sd::KIPUserHashFromKey(cfg.Key);
  auto env = sd::EarlyEnv::System();
  auto h = co_await sd::NewHTTPMaskClientEarlyHandshake(ec, pick->table, pick->hint, pick->sendHint, userHash, 0x17,
                                                        env);
  if (!h) co_return h.error();
  auto out = std::make_shared<sd::httpmask::ClientEarlyHandshake>();
  out->RequestPayload = std::move(h->RequestPayload);
  out->HandleResponse = std::move(h->HandleResponse);
  out->Ready = std::move(h->Ready);
  out->WrapConn = std::move(h->WrapConn);
  co_return out;
}

// The client handshake inside a finished tunnel, whose own reads ignore
// deadlines.
asio::awaitable<Result<net::ConnPtr>> HandshakeInTunnel(net::ConnPtr tunnel, sd::ProtocolConfig cfg) {
  cfg.DisableHTTPMask = true;
  net::ConnPtr d = net::NewDeadlineConn(tunnel);
  auto rec = co_await sd::ClientHandshake(d, cfg);
  if (!rec) co_return rec.error();
  co_return net::ConnPtr(*rec);
}

}  // namespace

asio::awaitable<Result<net::ConnPtr>> Sudoku::dialCarrier(std::weak_ptr<Sudoku> self, Context::Ptr ctx) {
  auto a = self.lock();
  if (!a) co_return Error(NetErrc::closed);
  if (a->httpTunnel()) co_return co_await a->dialHTTPTunnel(ctx);
  auto raw = co_await a->dialServer(ctx);
  if (!raw) co_return raw.error();
  net::ConnPtr c = *raw;
  sd::ProtocolConfig cfg = a->baseConf_;
  auto finish = net::SetupContextForConn(ctx, c);
  Error err;
  net::ConnPtr carrier;
  auto tunnelled = co_await OpenTunnel(c, cfg);
  if (!tunnelled) {
    err = tunnelled.error();
  } else {
    c = *tunnelled;
    auto rec = co_await sd::ClientHandshake(c, cfg);
    if (rec) {
      carrier = *rec;
    } else {
      err = rec.error();
    }
  }
  co_await finish(&err);
  if (err) {
    c->Close();
    co_return err;
  }
  co_return carrier;
}

asio::awaitable<Result<constant::ConnPtr>> Sudoku::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  if (!muxDialer_) co_return co_await StreamBase::DialContext(std::move(ctx), std::move(metadata));
  if (!metadata) co_return Error::New("invalid metadata for sudoku outbound");
  auto cfg = buildConfig(*metadata);
  if (!cfg) co_return cfg.error();
  auto d = muxDialer_;
  auto s = co_await d->Dial(ctx, cfg->TargetAddress);
  if (!s) co_return s.error();
  // Streams have no time-outs of their own.
  co_return NewConn(net::NewDeadlineConn(*s), *this);
}

Error Sudoku::Close() {
  if (muxDialer_) muxDialer_->Close();
  std::shared_ptr<sd::httpmask::TunnelClient> tc;
  {
    std::lock_guard lk(tunnelMu_);
    tc = std::move(tunnelClient_);
  }
  if (tc) tc->Close();
  return {};
}

bool Sudoku::httpTunnel() const {
  if (baseConf_.DisableHTTPMask || !sd::IsHTTPTunnelMode(baseConf_.HTTPMaskMode)) return false;
  return sd::httpmask::NormalizeTunnelMode(baseConf_.HTTPMaskMode) != "ws";
}

std::shared_ptr<sd::httpmask::TunnelClient> Sudoku::tunnelClient() {
  {
    std::lock_guard lk(tunnelMu_);
    if (tunnelClient_) return tunnelClient_;
  }
  std::weak_ptr<Sudoku> w = std::static_pointer_cast<Sudoku>(shared_from_this());
  sd::httpmask::TunnelDialFunc dial = [w](Context::Ptr ctx, std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
    auto a = w.lock();
    if (!a) co_return Error(NetErrc::closed);
    co_return co_await a->GetDialer()->DialContext(ctx, "tcp", address);
  };
  sd::httpmask::TunnelTLSFunc tlsDial;
  if (baseConf_.HTTPMaskTLSEnabled) tlsDial = TunnelHTTPSTLS;
  auto c = sd::httpmask::TunnelClient::New(baseConf_.ServerAddress, baseConf_.HTTPMaskTLSEnabled,
                                           baseConf_.HTTPMaskHost, std::move(dial), std::move(tlsDial));
  if (!c) return nullptr;
  std::lock_guard lk(tunnelMu_);
  if (tunnelClient_) {
    (*c)->CloseIdleConnections();
    return tunnelClient_;
  }
  tunnelClient_ = *c;
  return tunnelClient_;
}

void Sudoku::dropTunnelClient(const std::shared_ptr<sd::httpmask::TunnelClient>& c) {
  {
    std::lock_guard lk(tunnelMu_);
    if (tunnelClient_ == c) tunnelClient_.reset();
  }
  c->CloseIdleConnections();
}

asio::awaitable<Result<net::ConnPtr>> Sudoku::dialHTTPTunnel(Context::Ptr ctx) {
  std::weak_ptr<Sudoku> w = std::static_pointer_cast<Sudoku>(shared_from_this());
  sd::httpmask::TunnelDialOptions o;
  o.Mode = baseConf_.HTTPMaskMode;
  o.TLSEnabled = baseConf_.HTTPMaskTLSEnabled;
  o.HostOverride = baseConf_.HTTPMaskHost;
  o.PathRoot = baseConf_.HTTPMaskPathRoot;
  o.AuthKey = sd::ClientAEADSeed(baseConf_.Key);
  sd::ProtocolConfig hs = baseConf_;
  o.Upgrade = [hs](net::ConnPtr tunnel) { return HandshakeInTunnel(std::move(tunnel), hs); };
  o.DialContext = [w](Context::Ptr c, std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
    auto a = w.lock();
    if (!a) co_return Error(NetErrc::closed);
    co_return co_await a->GetDialer()->DialContext(c, "tcp", address);
  };
  if (baseConf_.HTTPMaskTLSEnabled) o.TLS = TunnelHTTPSTLS;
  if (baseConf_.MultiplexMode() == "auto") {
    auto tc = tunnelClient();
    if (tc) {
      auto r = co_await tc->DialTunnel(ctx, std::move(o));
      if (!r) dropTunnelClient(tc);
      co_return r;
    }
  }
  // A one-off tunnel carries the early handshake in its opening request;
  // a server that does not answer it gets the handshake inside.
  auto early = co_await ClientEarly(baseConf_);
  if (!early) co_return early.error();
  o.EarlyHandshake = *early;
  co_return co_await sd::httpmask::DialTunnel(ctx, baseConf_.ServerAddress, std::move(o));
}

asio::awaitable<Result<net::ConnPtr>> Sudoku::dialRaw(Context::Ptr ctx, const constant::Metadata& metadata) {
  if (!httpTunnel()) co_return co_await StreamBase::dialRaw(std::move(ctx), metadata);
  co_return co_await dialHTTPTunnel(std::move(ctx));
}

Result<sd::ProtocolConfig> Sudoku::buildConfig(const constant::Metadata& metadata) const {
  if (metadata.DstPort == 0 || !metadata.Valid()) return Error::New("invalid metadata for sudoku outbound");
  sd::ProtocolConfig c = baseConf_;
  c.TargetAddress = metadata.RemoteAddress();
  if (auto e = c.ValidateClient()) return e;
  return c;
}

asio::awaitable<Result<net::ConnPtr>> Sudoku::protocolHandshake(Context::Ptr, net::ConnPtr c,
                                                               const constant::Metadata& metadata) {
  auto cfg = buildConfig(metadata);
  if (!cfg) co_return cfg.error();
  net::ConnPtr s;
  if (httpTunnel()) {
    // dialRaw's tunnel is past the handshake.
    s = c;
  } else {
    auto tunnelled = co_await OpenTunnel(c, *cfg);
    if (!tunnelled) {
      c->Close();
      co_return tunnelled.error();
    }
    c = *tunnelled;
    auto rec = co_await sd::ClientHandshake(c, *cfg);
    if (!rec) co_return rec.error();
    s = *rec;
  }
  if (metadata.NetWork == constant::NetWork::kUDP) {
    if (auto e = co_await sd::WriteKIPMessage(*s, sd::KIPTypeStartUoT, {})) {
      s->Close();
      co_return Error::Wrap("start uot failed", e);
    }
    co_return s;
  }
  auto addr = sd::EncodeAddress(cfg->TargetAddress);
  if (!addr) {
    s->Close();
    co_return Error::Wrap("encode target address failed", addr.error());
  }
  if (auto e = co_await sd::WriteKIPMessage(*s, sd::KIPTypeOpenTCP, *addr)) {
    s->Close();
    co_return Error::Wrap("send target address failed", e);
  }
  co_return s;
}

asio::awaitable<Result<constant::PacketConnPtr>> Sudoku::ListenPacketContext(Context::Ptr ctx,
                                                                           constant::MetadataPtr metadata) {
  PacketWrapper wrap = [](net::ConnPtr s, const constant::Metadata&) -> Result<net::PacketConnPtr> {
    return net::PacketConnPtr(std::make_shared<sd::UoTPacketConn>(std::move(s)));
  };
  co_return co_await listenPacketOverStream(std::move(ctx), std::move(metadata), std::move(wrap));
}

VELTRANE_REGISTER(ProxyKind, "sudoku", MakeConstructor<SudokuOption>(NewSudoku));

}  // namespace veltrane::adapter::outbound::sudoku
