#include "core/adapter/outbound/sudoku/sudoku.h"

#include "core/adapter/outbound/registry.h"
#include "core/common/net/adapters.h"
#include "core/common/net/conn_context.h"
#include "core/common/utils/utils.h"
#include "core/transport/sudoku/address.h"
#include "core/transport/sudoku/handshake.h"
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

// A tunnel mode of the HTTP mask runs on the carrier first; the handshake
// then goes inside it with no mask of its own. Plain carriers pass as
// they are.
asio::awaitable<Result<net::ConnPtr>> OpenTunnel(net::ConnPtr c, sd::ProtocolConfig& cfg) {
  if (cfg.DisableHTTPMask || !sd::IsHTTPTunnelMode(cfg.HTTPMaskMode)) co_return c;
  std::string mode = sd::httpmask::NormalizeTunnelMode(cfg.HTTPMaskMode);
  if (mode != "ws" || cfg.HTTPMaskTLSEnabled) {
    std::string name = mode;
    if (mode == "ws") name = "ws over TLS";
    co_return Error::Format("sudoku http-mask mode {} is not available in this build", name);
  }
  auto target = sd::httpmask::NormalizeWSDialTarget(cfg.ServerAddress, false, cfg.HTTPMaskHost);
  if (!target) co_return target.error();
  auto now = std::chrono::system_clock::now();
  auto seed = sd::ClientAEADSeed(cfg.Key);
  auto ws = co_await sd::httpmask::OpenWebSocketTunnel(c, *target, false, cfg.HTTPMaskPathRoot, seed, now);
  if (!ws) co_return ws.error();
  cfg.DisableHTTPMask = true;
  co_return *ws;
}

}  // namespace

asio::awaitable<Result<net::ConnPtr>> Sudoku::dialCarrier(std::weak_ptr<Sudoku> self, Context::Ptr ctx) {
  auto a = self.lock();
  if (!a) co_return Error(NetErrc::closed);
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
  return {};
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
  auto tunnelled = co_await OpenTunnel(c, *cfg);
  if (!tunnelled) {
    c->Close();
    co_return tunnelled.error();
  }
  c = *tunnelled;
  auto rec = co_await sd::ClientHandshake(c, *cfg);
  if (!rec) co_return rec.error();
  net::ConnPtr s = *rec;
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
