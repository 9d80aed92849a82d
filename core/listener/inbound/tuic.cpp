// The tuic entry: its option record (bbr, 15000 ms idle, 1000 ms to
// authenticate, "h3", 1500-byte relay packets before the server lowers
// them), turned into the TUIC server record, and the server started at
// Listen.
#include "core/listener/tuic/tuic.h"

#include "core/listener/inbound/registry.h"
#include "core/listener/inbound/server_entry.h"
#include "core/listener/inbound/server_options.h"

namespace veltrane::listener::inbound {
namespace {

Result<std::shared_ptr<ServerEntry<TuicOption, config::TuicServer>>> NewTuic(std::shared_ptr<TuicOption> option) {
  return NewServerEntry<TuicOption, config::TuicServer>(std::move(option), &tuic::New,
                                                        "Tuic[{}] proxy listening at: {}");
}

void Presets(TuicOption& o) {
  o.CongestionController = "bbr";
  o.MaxIdleTime = 15000;
  o.AuthenticationTimeout = 1000;
  o.ALPN = {"h3"};
  o.MaxUdpRelayPacketSize = 1500;
}

}  // namespace

config::TuicServer TuicOption::Server(std::string listen) const {
  config::TuicServer s;
  s.Enable = true;
  s.Listen = std::move(listen);
  static_cast<config::TuicSettings&>(s) = *this;
  s.MuxOption = MuxOption.Build();
  return s;
}

void TuicOption::WriteJSON(boost::json::object& o) const { WriteServerRecord(*this, o); }

VELTRANE_REGISTER(InboundKind, "tuic", MakeInbound<TuicOption>(NewTuic, Presets));

}  // namespace veltrane::listener::inbound
