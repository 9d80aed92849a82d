// The trusttunnel entry: its option record (users as a list, a later name
// replacing the earlier password), turned into the TrustTunnel server
// record, and the server started at Listen.
#include "core/listener/trusttunnel/trusttunnel.h"

#include "core/listener/inbound/registry.h"
#include "core/listener/inbound/server_entry.h"
#include "core/listener/inbound/server_options.h"

namespace veltrane::listener::inbound {
namespace {

Result<std::shared_ptr<ServerEntry<TrustTunnelOption, config::TrustTunnelServer>>> NewTrustTunnel(
    std::shared_ptr<TrustTunnelOption> option) {
  return NewServerEntry<TrustTunnelOption, config::TrustTunnelServer>(std::move(option), &trusttunnel::New,
                                                                      "TrustTunnel[{}] proxy listening at: {}");
}

}  // namespace

config::TrustTunnelServer TrustTunnelOption::Server(std::string listen) const {
  config::TrustTunnelServer s;
  s.Enable = true;
  s.Listen = std::move(listen);
  if (Users) {
    for (const auto& u : *Users) s.Users[u.Username] = u.Password;
  }
  FillServerTLSKeys(*this, s);
  s.Network = Network.value_or(std::vector<std::string>{});
  s.CongestionController = CongestionController;
  s.CWND = CWND;
  s.BBRProfile = BBRProfile;
  return s;
}

void TrustTunnelOption::WriteJSON(boost::json::object& o) const { WriteServerRecord(*this, o); }

VELTRANE_REGISTER(InboundKind, "trusttunnel", MakeInbound<TrustTunnelOption>(NewTrustTunnel));

}  // namespace veltrane::listener::inbound
