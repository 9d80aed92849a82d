// The hysteria2-realm entry: its option record (65536 realms, 4 per client
// address, names of 1 to 64 letters, digits, "_" and "-" not starting with
// "_" or "-", ALPN "h2" and "http/1.1"), turned into the realm server
// record, and the rendezvous server started at Listen.
#include "core/listener/hysteria2_realm/realm.h"
#include "core/listener/inbound/registry.h"
#include "core/listener/inbound/server_entry.h"
#include "core/listener/inbound/server_options.h"

namespace veltrane::listener::inbound {
namespace {

using RealmEntry = ServerEntry<Hysteria2RealmServerOption, config::Hysteria2RealmServer>;

Result<std::shared_ptr<RealmEntry>> NewHysteria2RealmServer(std::shared_ptr<Hysteria2RealmServerOption> option) {
  auto b = Base::NewBase(option->Base());
  if (!b) return b.error();
  auto record = option->Server(b->RawAddress());
  return std::make_shared<RealmEntry>(
      std::move(option), std::move(*b), std::move(record),
      [](const constant::InboundListenConfig* lc, const config::Hysteria2RealmServer& r, constant::TunnelPtr t,
         adapter::inbound::Additions a) {
        return hysteria2_realm::New(WorkerExecutors(), lc, r, std::move(t), std::move(a));
      },
      "Hysteria2_Realm[{}] proxy listening at: {}");
}

void Presets(Hysteria2RealmServerOption& o) {
  o.MaxRealms = 65536;
  o.MaxRealmsPerIP = 4;
  o.RealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
  o.ALPN = {"h2", "http/1.1"};
}

}  // namespace

config::Hysteria2RealmServer Hysteria2RealmServerOption::Server(std::string listen) const {
  config::Hysteria2RealmServer s;
  s.Enable = true;
  s.Listen = std::move(listen);
  static_cast<config::Hysteria2RealmSettings&>(s) = *this;
  return s;
}

void Hysteria2RealmServerOption::WriteJSON(boost::json::object& o) const { WriteServerRecord(*this, o); }

VELTRANE_REGISTER(InboundKind, "hysteria2-realm", MakeInbound<Hysteria2RealmServerOption>(NewHysteria2RealmServer, Presets));

}  // namespace veltrane::listener::inbound
