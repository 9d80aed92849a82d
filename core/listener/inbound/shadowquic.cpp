// The shadowquic entry: its option record ("h3", 0-RTT, "bbr", 30000 ms
// idle, 1400-byte datagram frames), turned into the ShadowQUIC server
// record, and the server started at Listen.
#include "core/listener/inbound/registry.h"
#include "core/listener/inbound/server_entry.h"
#include "core/listener/inbound/server_options.h"
#include "core/listener/shadowquic/shadowquic.h"

namespace veltrane::listener::inbound {
namespace {

Result<std::shared_ptr<ServerEntry<ShadowQuicOption, config::ShadowQuicServer>>> NewShadowQuic(
    std::shared_ptr<ShadowQuicOption> option) {
  return NewServerEntry<ShadowQuicOption, config::ShadowQuicServer>(std::move(option), &shadowquic::New,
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
  if (Users) s.Users.assign(Users->begin(), Users->end());
  s.JLSUpstream = JLSUpstream;
  static_cast<config::ShadowQuicSettings&>(s) = *this;
  s.MuxOption = MuxOption.Build();
  shadowquic::FillDefaults(s);
  return s;
}

void ShadowQuicOption::WriteJSON(boost::json::object& o) const { WriteServerRecord(*this, o); }

VELTRANE_REGISTER(InboundKind, "shadowquic", MakeInbound<ShadowQuicOption>(NewShadowQuic, Presets));

}  // namespace veltrane::listener::inbound
