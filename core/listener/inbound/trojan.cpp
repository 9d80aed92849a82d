// The trojan entry: its option record, turned field for field into the
// Trojan server record, and the server started at Listen.
#include "core/listener/inbound/registry.h"
#include "core/listener/inbound/server_entry.h"
#include "core/listener/inbound/server_options.h"
#include "core/listener/trojan/trojan.h"

#include <boost/json.hpp>

namespace veltrane::listener::inbound {
namespace {

using TrojanEntry = ServerEntry<TrojanOption, config::TrojanServer>;

Result<std::shared_ptr<TrojanEntry>> NewTrojan(std::shared_ptr<TrojanOption> option) {
  auto b = Base::NewBase(option->Base());
  if (!b) return b.error();
  auto record = option->Server(b->RawAddress());
  return std::make_shared<TrojanEntry>(
      std::move(option), std::move(*b), std::move(record),
      [](const constant::InboundListenConfig* lc, const config::TrojanServer& r, constant::TunnelPtr t,
         adapter::inbound::Additions a) { return trojan::New(WorkerExecutors(), lc, r, std::move(t), std::move(a)); },
      "Trojan[{}] proxy listening at: {}");
}

}  // namespace

config::TrojanServer TrojanOption::Server(std::string listen) const {
  config::TrojanServer s;
  s.Enable = true;
  s.Listen = std::move(listen);
  if (Users) s.Users.emplace(Users->begin(), Users->end());
  s.AllowInsecure = AllowInsecure;
  Fill(s);
  s.TrojanSSOption = SSOption;
  return s;
}

void TrojanOption::WriteJSON(boost::json::object& o) const { WriteServerRecord(*this, o); }

VELTRANE_REGISTER(InboundKind, "trojan", MakeInbound<TrojanOption>(NewTrojan));

}  // namespace veltrane::listener::inbound
