// The hysteria2 entry: its option record, turned field for field into the
// Hysteria 2 server record, and the server started at Listen.
#include "core/listener/sing_hysteria2/hysteria2.h"

#include "core/listener/inbound/registry.h"
#include "core/listener/inbound/server_entry.h"
#include "core/listener/inbound/server_options.h"

namespace veltrane::listener::inbound {
namespace {

Result<std::shared_ptr<ServerEntry<Hysteria2Option, config::Hysteria2Server>>> NewHysteria2(
    std::shared_ptr<Hysteria2Option> option) {
  return NewServerEntry<Hysteria2Option, config::Hysteria2Server>(std::move(option), &sing_hysteria2::New,
                                                                  "Hysteria2[{}] proxy listening at: {}");
}

}  // namespace

config::Hysteria2Server Hysteria2Option::Server(std::string listen) const {
  config::Hysteria2Server s;
  s.Enable = true;
  s.Listen = std::move(listen);
  static_cast<config::Hysteria2Settings&>(s) = *this;
  s.MuxOption = MuxOption.Build();
  s.RealmOpts = RealmOpts.Build();
  return s;
}

void Hysteria2Option::WriteJSON(boost::json::object& o) const { WriteServerRecord(*this, o); }

VELTRANE_REGISTER(InboundKind, "hysteria2", MakeInbound<Hysteria2Option>(NewHysteria2));

}  // namespace veltrane::listener::inbound
