// The shadowsocks entry: its option record (udp on by default), turned into
// the Shadowsocks server record, and the server started at Listen.
#include "core/listener/inbound/registry.h"
#include "core/listener/inbound/server_entry.h"
#include "core/listener/inbound/server_options.h"
#include "core/listener/sing_shadowsocks/shadowsocks.h"

#include <boost/json.hpp>

namespace veltrane::listener::inbound {
namespace {

using ShadowSocksEntry = ServerEntry<ShadowSocksOption, config::ShadowsocksServer>;

Result<std::shared_ptr<ShadowSocksEntry>> NewShadowSocks(std::shared_ptr<ShadowSocksOption> option) {
  auto b = Base::NewBase(option->Base());
  if (!b) return b.error();
  auto record = option->Server(b->RawAddress());
  return std::make_shared<ShadowSocksEntry>(
      std::move(option), std::move(*b), std::move(record),
      [](const constant::InboundListenConfig* lc, const config::ShadowsocksServer& r, constant::TunnelPtr t,
         adapter::inbound::Additions a) {
        return sing_shadowsocks::New(WorkerExecutors(), lc, r, std::move(t), std::move(a));
      },
      "ShadowSocks[{}] proxy listening at: {}");
}

void WithUDP(ShadowSocksOption& o) { o.UDP = true; }

}  // namespace

config::ShadowsocksServer ShadowSocksOption::Server(std::string listen) const {
  config::ShadowsocksServer s;
  s.Enable = true;
  s.Listen = std::move(listen);
  s.Password = Password;
  s.Cipher = Cipher;
  s.Udp = UDP;
  s.MuxOption = MuxOption.Build();
  FillCamouflage(s);
  s.KcpTun = KcpTun.Build();
  s.SimpleObfs = SimpleObfs;
  return s;
}

void ShadowSocksOption::WriteJSON(boost::json::object& o) const {
  auto v = boost::json::parse(Server("").String()).as_object();
  v.erase("Enable");
  v.erase("Listen");
  for (auto& [k, val] : v) o[k] = std::move(val);
}

VELTRANE_REGISTER(InboundKind, "shadowsocks", MakeInbound<ShadowSocksOption>(NewShadowSocks, WithUDP));

}  // namespace veltrane::listener::inbound
