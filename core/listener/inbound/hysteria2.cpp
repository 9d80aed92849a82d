// The hysteria2 entry: its option record, turned field for field into the
// Hysteria 2 server record, and the server started at Listen.
#include "core/listener/inbound/registry.h"
#include "core/listener/inbound/server_entry.h"
#include "core/listener/inbound/server_options.h"
#include "core/listener/sing_hysteria2/hysteria2.h"

namespace veltrane::listener::inbound {
namespace {

using Hysteria2Entry = ServerEntry<Hysteria2Option, config::Hysteria2Server>;

Result<std::shared_ptr<Hysteria2Entry>> NewHysteria2(std::shared_ptr<Hysteria2Option> option) {
  auto b = Base::NewBase(option->Base());
  if (!b) return b.error();
  auto record = option->Server(b->RawAddress());
  return std::make_shared<Hysteria2Entry>(
      std::move(option), std::move(*b), std::move(record),
      [](const constant::InboundListenConfig* lc, const config::Hysteria2Server& r, constant::TunnelPtr t,
         adapter::inbound::Additions a) {
        return sing_hysteria2::New(WorkerExecutors(), lc, r, std::move(t), std::move(a));
      },
      "Hysteria2[{}] proxy listening at: {}");
}

}  // namespace

config::Hysteria2Server Hysteria2Option::Server(std::string listen) const {
  config::Hysteria2Server s;
  s.Enable = true;
  s.Listen = std::move(listen);
  s.Users = Users;
  s.Obfs = Obfs;
  s.ObfsPassword = ObfsPassword;
  s.ObfsMinPacketSize = ObfsMinPacketSize;
  s.ObfsMaxPacketSize = ObfsMaxPacketSize;
  s.Certificate = Certificate;
  s.PrivateKey = PrivateKey;
  s.ClientAuthType = ClientAuthType;
  s.ClientAuthCert = ClientAuthCert;
  s.EchKey = EchKey;
  s.MaxIdleTime = MaxIdleTime;
  s.ALPN = ALPN;
  s.Up = Up;
  s.Down = Down;
  s.IgnoreClientBandwidth = IgnoreClientBandwidth;
  s.Masquerade = Masquerade;
  s.CWND = CWND;
  s.BBRProfile = BBRProfile;
  s.UdpMTU = UdpMTU;
  s.MuxOption = MuxOption.Build();
  s.RealmOpts = RealmOpts.Build();
  s.InitialStreamReceiveWindow = InitialStreamReceiveWindow;
  s.MaxStreamReceiveWindow = MaxStreamReceiveWindow;
  s.InitialConnectionReceiveWindow = InitialConnectionReceiveWindow;
  s.MaxConnectionReceiveWindow = MaxConnectionReceiveWindow;
  return s;
}

void Hysteria2Option::WriteJSON(boost::json::object& o) const { WriteServerRecord(*this, o); }

VELTRANE_REGISTER(InboundKind, "hysteria2", MakeInbound<Hysteria2Option>(NewHysteria2));

}  // namespace veltrane::listener::inbound
