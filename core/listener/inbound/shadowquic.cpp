// The shadowquic entry: its option record ("h3", 0-RTT, "bbr", 30000 ms
// idle, 1400-byte datagram frames), turned into the ShadowQUIC server
// record, and the server started at Listen.
#include "core/listener/inbound/registry.h"
#include "core/listener/inbound/server_entry.h"
#include "core/listener/inbound/server_options.h"
#include "core/listener/shadowquic/shadowquic.h"

#include <boost/algorithm/string/trim.hpp>
#include <fmt/format.h>

namespace veltrane::listener::inbound {
namespace {

using ShadowQuicEntry = ServerEntry<ShadowQuicOption, config::ShadowQuicServer>;

// Listen pieces trimmed, empty ones skipped.
std::string TrimmedListen(const std::string& listen) {
  std::vector<std::string> pieces;
  for (auto piece : SplitListen(listen)) {
    boost::algorithm::trim(piece);
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  return fmt::format("{}", fmt::join(pieces, ","));
}

Result<std::shared_ptr<ShadowQuicEntry>> NewShadowQuic(std::shared_ptr<ShadowQuicOption> option) {
  auto b = Base::NewBase(option->Base());
  if (!b) return b.error();
  auto record = option->Server(TrimmedListen(b->RawAddress()));
  return std::make_shared<ShadowQuicEntry>(
      std::move(option), std::move(*b), std::move(record),
      [](const constant::InboundListenConfig* lc, const config::ShadowQuicServer& r, constant::TunnelPtr t,
         adapter::inbound::Additions a) {
        return shadowquic::New(WorkerExecutors(), lc, r, std::move(t), std::move(a));
      },
      "ShadowQuic[{}] proxy listening at: {}");
}

void Presets(ShadowQuicOption& o) {
  o.ALPN = {"h3"};
  o.ZeroRTT = true;
  o.CongestionController = "bbr";
  o.MaxIdleTime = 30000;
  o.MaxDatagramFrameSize = 1400;
}

}  // namespace

config::ShadowQuicServer ShadowQuicOption::Server(std::string listen) const {
  config::ShadowQuicServer s;
  s.Enable = true;
  s.Listen = std::move(listen);
  if (Users) {
    for (const auto& u : *Users) s.Users.push_back({u.Username, u.Password});
  }
  s.JLSUpstream = {JLSUpstream.Addr, JLSUpstream.SNI, JLSUpstream.Proxy, JLSUpstream.RateLimit};
  s.ALPN = ALPN;
  s.QUICVersions = QUICVersions;
  s.ZeroRTT = ZeroRTT;
  s.CongestionController = CongestionController;
  s.Up = Up;
  s.Down = Down;
  s.IgnoreClientBandwidth = IgnoreClientBandwidth;
  s.MaxIdleTime = MaxIdleTime;
  s.MaxDatagramFrameSize = MaxDatagramFrameSize;
  s.ReceiveWindowConn = ReceiveWindowConn;
  s.ReceiveWindow = ReceiveWindow;
  s.DisableMTUDiscovery = DisableMTUDiscovery;
  s.CWND = CWND;
  s.BBRProfile = BBRProfile;
  s.MuxOption = MuxOption.Build();
  shadowquic::FillDefaults(s);
  return s;
}

void ShadowQuicOption::WriteJSON(boost::json::object& o) const { WriteServerRecord(*this, o); }

VELTRANE_REGISTER(InboundKind, "shadowquic", MakeInbound<ShadowQuicOption>(NewShadowQuic, Presets));

}  // namespace veltrane::listener::inbound
