// The snell entry: its option record (udp on by default, version 0 read as
// 4), turned into the Snell server record, and the server started at
// Listen.
#include "core/listener/inbound/registry.h"
#include "core/listener/inbound/server_entry.h"
#include "core/listener/inbound/server_options.h"
#include "core/listener/snell/snell.h"

namespace veltrane::listener::inbound {
namespace {

using SnellEntry = ServerEntry<SnellOption, config::SnellServer>;

Result<std::shared_ptr<SnellEntry>> NewSnell(std::shared_ptr<SnellOption> option) {
  auto b = Base::NewBase(option->Base());
  if (!b) return b.error();
  if (option->Version == 0) option->Version = 4;
  if (option->Version < 1 || option->Version > 5) {
    return Error::Format("snell inbound version {} is not supported", option->Version);
  }
  auto record = option->Server(b->RawAddress());
  return std::make_shared<SnellEntry>(
      std::move(option), std::move(*b), std::move(record),
      [](const constant::InboundListenConfig* lc, const config::SnellServer& r, constant::TunnelPtr t,
         adapter::inbound::Additions a) { return snell::New(WorkerExecutors(), lc, r, std::move(t), std::move(a)); },
      "Snell[{}] inbound listening at: {}");
}

void WithUDP(SnellOption& o) { o.UDP = true; }

}  // namespace

config::SnellServer SnellOption::Server(std::string listen) const {
  config::SnellServer s;
  s.Listen = std::move(listen);
  s.Psk = Psk;
  s.Version = Version;
  s.UDP = UDP;
  if (ObfsOpts) {
    s.ObfsMode = ObfsOpts->Mode;
    s.ObfsHost = ObfsOpts->Host;
  }
  FillCamouflage(s);
  return s;
}

void SnellOption::WriteJSON(boost::json::object& o) const {
  auto v = boost::json::parse(Server("").String()).as_object();
  v.erase("Listen");
  for (auto& [k, val] : v) o[k] = std::move(val);
}

VELTRANE_REGISTER(InboundKind, "snell", MakeInbound<SnellOption>(NewSnell, WithUDP));

}  // namespace veltrane::listener::inbound
