// The tuic entry: its option record (bbr, 15000 ms idle, 1000 ms to
// authenticate, "h3", 1500-byte relay packets before the server lowers
// them), turned into the TUIC server record, and the server started at
// Listen.
#include "core/listener/inbound/registry.h"
#include "core/listener/inbound/server_entry.h"
#include "core/listener/inbound/server_options.h"
#include "core/listener/tuic/tuic.h"

namespace veltrane::listener::inbound {
namespace {

using TuicEntry = ServerEntry<TuicOption, config::TuicServer>;

Result<std::shared_ptr<TuicEntry>> NewTuic(std::shared_ptr<TuicOption> option) {
  auto b = Base::NewBase(option->Base());
  if (!b) return b.error();
  auto record = option->Server(b->RawAddress());
  return std::make_shared<TuicEntry>(
      std::move(option), std::move(*b), std::move(record),
      [](const constant::InboundListenConfig* lc, const config::TuicServer& r, constant::TunnelPtr t,
         adapter::inbound::Additions a) { return tuic::New(WorkerExecutors(), lc, r, std::move(t), std::move(a)); },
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
  s.Token = Token;
  s.Users = Users;
  s.Certificate = Certificate;
  s.PrivateKey = PrivateKey;
  s.ClientAuthType = ClientAuthType;
  s.ClientAuthCert = ClientAuthCert;
  s.EchKey = EchKey;
  s.CongestionController = CongestionController;
  s.MaxIdleTime = MaxIdleTime;
  s.AuthenticationTimeout = AuthenticationTimeout;
  s.ALPN = ALPN;
  s.MaxUdpRelayPacketSize = MaxUdpRelayPacketSize;
  s.CWND = CWND;
  s.BBRProfile = BBRProfile;
  s.MuxOption = MuxOption.Build();
  return s;
}

void TuicOption::WriteJSON(boost::json::object& o) const { WriteServerRecord(*this, o); }

VELTRANE_REGISTER(InboundKind, "tuic", MakeInbound<TuicOption>(NewTuic, Presets));

}  // namespace veltrane::listener::inbound
