// The vmess entry: its option record (and the TLSMirror, mKCP and mekya
// sub-records it decodes), turned field for field into the VMess server
// record, and the server started at Listen.
#include "core/listener/inbound/registry.h"
#include "core/listener/inbound/server_entry.h"
#include "core/listener/inbound/server_options.h"
#include "core/listener/sing_vmess/vmess.h"

namespace veltrane::listener::inbound {
namespace {

using VmessEntry = ServerEntry<VmessOption, config::VmessServer>;

Result<std::shared_ptr<VmessEntry>> NewVmess(std::shared_ptr<VmessOption> option) {
  auto b = Base::NewBase(option->Base());
  if (!b) return b.error();
  auto record = option->Server(b->RawAddress());
  return std::make_shared<VmessEntry>(
      std::move(option), std::move(*b), std::move(record),
      [](const constant::InboundListenConfig* lc, const config::VmessServer& r, constant::TunnelPtr t,
         adapter::inbound::Additions a) { return sing_vmess::New(WorkerExecutors(), lc, r, std::move(t), std::move(a)); },
      "Vmess[{}] proxy listening at: {}");
}

}  // namespace

void MKCPOption::Describe(structure::Record<MKCPOption>& r) {
  r.Field("Enable", &MKCPOption::Enable, R"(inbound:"enable,omitempty")");
  r.Field("MTU", &MKCPOption::MTU, R"(inbound:"mtu,omitempty")");
  r.Field("TTI", &MKCPOption::TTI, R"(inbound:"tti,omitempty")");
  r.Field("UplinkCapacity", &MKCPOption::UplinkCapacity, R"(inbound:"uplink-capacity,omitempty")");
  r.Field("DownlinkCapacity", &MKCPOption::DownlinkCapacity, R"(inbound:"downlink-capacity,omitempty")");
  r.Field("Congestion", &MKCPOption::Congestion, R"(inbound:"congestion,omitempty")");
  r.Field("WriteBuffer", &MKCPOption::WriteBuffer, R"(inbound:"write-buffer,omitempty")");
  r.Field("ReadBuffer", &MKCPOption::ReadBuffer, R"(inbound:"read-buffer,omitempty")");
  r.Field("Seed", &MKCPOption::Seed, R"(inbound:"seed,omitempty")");
  r.Field("Header", &MKCPOption::Header, R"(inbound:"header,omitempty")");
}

void ZorevOption::Describe(structure::Record<ZorevOption>& r) {
  r.Field("Enable", &ZorevOption::Enable, R"(inbound:"enable,omitempty")");
  r.Field("URL", &ZorevOption::URL, R"(inbound:"url,omitempty")");
  r.Field("H2PoolSize", &ZorevOption::H2PoolSize, R"(inbound:"h2-pool-size,omitempty")");
  r.Field("MaxWriteDelay", &ZorevOption::MaxWriteDelay, R"(inbound:"max-write-delay,omitempty")");
  r.Field("MaxRequestSize", &ZorevOption::MaxRequestSize, R"(inbound:"max-request-size,omitempty")");
  r.Field("PollingIntervalInitial", &ZorevOption::PollingIntervalInitial, R"(inbound:"polling-interval-initial,omitempty")");
  r.Field("MaxWriteSize", &ZorevOption::MaxWriteSize, R"(inbound:"max-write-size,omitempty")");
  r.Field("MaxWriteDurationMs", &ZorevOption::MaxWriteDurationMs, R"(inbound:"max-write-duration-ms,omitempty")");
  r.Field("MaxSimultaneousWriteConnection", &ZorevOption::MaxSimultaneousWriteConnection,
          R"(inbound:"max-simultaneous-write-connection,omitempty")");
  r.Field("PacketWritingBuffer", &ZorevOption::PacketWritingBuffer, R"(inbound:"packet-writing-buffer,omitempty")");
  r.Field("KCP", &ZorevOption::KCP, R"(inbound:"kcp,omitempty")");
}

config::ZorevConfig ZorevOption::Build() const {
  return {static_cast<const config::ZorevSettings&>(*this), KCP};
}

void TLSMirrorTimeOption::Describe(structure::Record<TLSMirrorTimeOption>& r) {
  r.Field("BaseNanoseconds", &TLSMirrorTimeOption::BaseNanoseconds, R"(inbound:"base-nanoseconds,omitempty")");
  r.Field("UniformRandomMultiplierNanoseconds", &TLSMirrorTimeOption::UniformRandomMultiplierNanoseconds,
          R"(inbound:"uniform-random-multiplier-nanoseconds,omitempty")");
}
void TLSMirrorPaddingOption::Describe(structure::Record<TLSMirrorPaddingOption>& r) {
  r.Field("Enabled", &TLSMirrorPaddingOption::Enabled, R"(inbound:"enabled,omitempty")");
}
void TLSMirrorEnrolmentOption::Describe(structure::Record<TLSMirrorEnrolmentOption>& r) {
  r.Field("PrimaryIngressOutbound", &TLSMirrorEnrolmentOption::PrimaryIngressOutbound,
          R"(inbound:"primary-ingress-outbound,omitempty")");
  r.Field("PrimaryEgressOutbound", &TLSMirrorEnrolmentOption::PrimaryEgressOutbound,
          R"(inbound:"primary-egress-outbound,omitempty")");
}
void TLSMirrorOption::Describe(structure::Record<TLSMirrorOption>& r) {
  r.Field("PrimaryKey", &TLSMirrorOption::PrimaryKey, R"(inbound:"primary-key,omitempty")");
  r.Field("Dest", &TLSMirrorOption::Dest, R"(inbound:"dest,omitempty")");
  r.Field("Proxy", &TLSMirrorOption::Proxy, R"(inbound:"proxy,omitempty")");
  r.Field("ExplicitNonceCipherSuites", &TLSMirrorOption::ExplicitNonceCipherSuites,
          R"(inbound:"explicit-nonce-ciphersuites,omitempty")");
  r.Field("DeferInstanceDerivedWriteTime", &TLSMirrorOption::DeferInstanceDerivedWriteTime,
          R"(inbound:"defer-instance-derived-write-time,omitempty")");
  r.Field("TransportLayerPadding", &TLSMirrorOption::TransportLayerPadding,
          R"(inbound:"transport-layer-padding,omitempty")");
  r.Field("ConnectionEnrolment", &TLSMirrorOption::ConnectionEnrolment, R"(inbound:"connection-enrolment,omitempty")");
  r.Field("SequenceWatermarkingEnabled", &TLSMirrorOption::SequenceWatermarkingEnabled,
          R"(inbound:"sequence-watermarking-enabled,omitempty")");
}
config::TLSMirrorConfig TLSMirrorOption::Build() const {
  config::TLSMirrorConfig t;
  t.PrimaryKey = PrimaryKey;
  t.Dest = Dest;
  t.Proxy = Proxy;
  t.ExplicitNonceCipherSuites = ExplicitNonceCipherSuites;
  t.DeferInstanceDerivedWriteTime = DeferInstanceDerivedWriteTime;
  t.TransportLayerPadding = TransportLayerPadding.Enabled;
  if (ConnectionEnrolment) t.ConnectionEnrolment = *ConnectionEnrolment;
  t.SequenceWatermarkingEnabled = SequenceWatermarkingEnabled;
  return t;
}

void VmessOption::Describe(structure::Record<VmessOption>& r) {
  r.Embed("BaseOption", &VmessOption::base);
  r.Field("Users", &VmessOption::Users, R"(inbound:"users,omitempty")");
  r.Field("TLSMirrorConfig", &VmessOption::TLSMirrorConfig, R"(inbound:"tlsmirror-config,omitempty")");
  r.Field("ZorevConfig", &VmessOption::ZorevConfig, R"(inbound:"zorev-config,omitempty")");
  r.Field("MKCPConfig", &VmessOption::MKCPConfig, R"(inbound:"mkcp-config,omitempty")");
  DescribeV2ServerKeys(r);
}

config::VmessServer VmessOption::Server(std::string listen) const {
  config::VmessServer s;
  s.Enable = true;
  s.Listen = std::move(listen);
  if (Users) s.Users.emplace(Users->begin(), Users->end());
  s.TLSMirrorConfig = TLSMirrorConfig.Build();
  s.ZorevConfig = ZorevConfig.Build();
  s.MKCPConfig = MKCPConfig;
  Fill(s);
  return s;
}

void VmessOption::WriteJSON(boost::json::object& o) const { WriteServerRecord(*this, o); }

VELTRANE_REGISTER(InboundKind, "vmess", MakeInbound<VmessOption>(NewVmess));

}  // namespace veltrane::listener::inbound
