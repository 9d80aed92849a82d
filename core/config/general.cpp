#include "core/config/general.h"

#include "core/adapter/inbound/settings.h"
#include "core/adapter/proxy/proxy.h"
#include "core/component/dialer/dialer.h"
#include "core/component/geodata/geodata.h"
#include "core/component/http/http.h"
#include "core/component/iface/iface.h"
#include "core/component/keepalive/keepalive.h"
#include "core/component/resolver/resolver.h"
#include "core/component/resource/vehicle.h"
#include "core/listener/base/auth.h"
#include "core/listener/global/global.h"
#include "core/log/log.h"
#include "core/tunnel/state.h"

#include <chrono>
#include <mutex>

namespace veltrane::config {

namespace {

// What no component of this build holds itself.
struct Held {
  std::mutex mu;
  bool geoAutoUpdate = false;
  int64_t geoUpdateInterval = 24;
  Tun tun;
};

Held& heldSettings() {
  static auto* h = new Held();
  return *h;
}

std::vector<netip::Prefix> Copy(const adapter::inbound::PrefixesPtr& p) {
  return p ? *p : std::vector<netip::Prefix>{};
}

}  // namespace

void SetGeoAutoUpdate(bool on, int64_t intervalHours) {
  std::lock_guard lock(heldSettings().mu);
  heldSettings().geoAutoUpdate = on;
  heldSettings().geoUpdateInterval = intervalHours;
}

void SetTunInForce(const Tun& t) {
  std::lock_guard lock(heldSettings().mu);
  heldSettings().tun = t;
}

Tun TunInForce() {
  std::lock_guard lock(heldSettings().mu);
  return heldSettings().tun;
}

void UpdateGeneral(const General& g, bool logLines) {
  tunnel::SetMode(g.Mode);
  tunnel::SetFindProcessMode(g.FindProcessMode);
  resolver::GlobalDisableIPv6.Store(!g.IPv6);
  dialer::GlobalTCPConcurrent.Store(g.TCPConcurrent);
  if (logLines && g.TCPConcurrent) log::Infoln("Use tcp concurrent");
  adapter::inbound::SetTfo(g.InboundTfo);
  adapter::inbound::SetMPTCP(g.InboundMPTCP);
  adapter::inbound::SetHandshakeTimeout(std::chrono::seconds(g.InboundHandshakeTimeout));
  tunnel::SetAdmitWait(adapter::inbound::HandshakeTimeout());
  keepalive::GlobalKeepAliveIdle.Store(std::chrono::seconds(g.KeepAliveIdle));
  keepalive::GlobalKeepAliveInterval.Store(std::chrono::seconds(g.KeepAliveInterval));
  keepalive::GlobalDisableKeepAlive.Store(g.DisableKeepAlive);
  adapter::proxy::UnifiedDelay.Store(g.UnifiedDelay);
  dialer::GlobalInterface.Store(g.Interface);
  dialer::GlobalRoutingMark.Store(static_cast<int32_t>(g.RoutingMark));
  if (logLines && g.RoutingMark > 0) log::Infoln("Use routing mark: {:#x}", g.RoutingMark);
  iface::FlushInterfaceTable();
  geodata::SetGeodataMode(g.GeodataMode);
  geodata::SetLoader(g.GeodataLoader);
  geodata::SetSiteMatcher(g.GeositeMatcher);
  geodata::SetGeoIpUrl(g.GeoXUrl.GeoIp);
  geodata::SetGeoSiteUrl(g.GeoXUrl.GeoSite);
  geodata::SetMmdbUrl(g.GeoXUrl.Mmdb);
  geodata::SetASNUrl(g.GeoXUrl.ASN);
  http::SetUA(g.GlobalUA);
  resource::SetETag(g.ETagSupport);
}

General GetGeneral() {
  General g;
  listener::Ports ports = listener::GetPorts();
  g.Port = ports.Port;
  g.SocksPort = ports.SocksPort;
  g.RedirPort = ports.RedirPort;
  g.TProxyPort = ports.TProxyPort;
  g.MixedPort = ports.MixedPort;
  g.ShadowSocksConfig = ports.ShadowSocksConfig;
  g.VmessConfig = ports.VmessConfig;
  g.Tun = TunInForce();
  // No global TUIC server runs in this build: the record stays empty.
  if (auto a = listener::GlobalAuthStore()->Authenticator()) g.Authentication = a->Users();
  g.SkipAuthPrefixes = Copy(adapter::inbound::SkipAuthPrefixes());
  g.LanAllowedIPs = Copy(adapter::inbound::AllowedIPs());
  g.LanDisAllowedIPs = Copy(adapter::inbound::DisAllowedIPs());
  g.AllowLan = listener::AllowLan();
  g.BindAddress = listener::BindAddress();
  g.InboundTfo = adapter::inbound::Tfo();
  g.InboundMPTCP = adapter::inbound::MPTCP();
  g.InboundHandshakeTimeout =
      std::chrono::duration_cast<std::chrono::seconds>(adapter::inbound::HandshakeTimeout()).count();
  g.Mode = tunnel::Mode();
  g.UnifiedDelay = adapter::proxy::UnifiedDelay.Load();
  g.LogLevel = log::Level();
  g.IPv6 = !resolver::GlobalDisableIPv6.Load();
  g.Interface = dialer::GlobalInterface.Load();
  g.RoutingMark = dialer::GlobalRoutingMark.Load();
  g.GeodataMode = geodata::GeodataMode();
  g.GeodataLoader = geodata::LoaderName();
  g.GeositeMatcher = geodata::SiteMatcher();
  g.GeoXUrl.GeoIp = geodata::GeoIpUrl();
  g.GeoXUrl.GeoSite = geodata::GeoSiteUrl();
  g.GeoXUrl.Mmdb = geodata::MmdbUrl();
  g.GeoXUrl.ASN = geodata::ASNUrl();
  {
    std::lock_guard lock(heldSettings().mu);
    g.GeoAutoUpdate = heldSettings().geoAutoUpdate;
    g.GeoUpdateInterval = heldSettings().geoUpdateInterval;
  }
  g.TCPConcurrent = dialer::GlobalTCPConcurrent.Load();
  g.FindProcessMode = tunnel::GetFindProcessMode();
  g.Sniffing = tunnel::IsSniffing();
  g.GlobalUA = http::UA();
  g.ETagSupport = resource::ETag();
  g.KeepAliveIdle = std::chrono::duration_cast<std::chrono::seconds>(keepalive::GlobalKeepAliveIdle.Load()).count();
  g.KeepAliveInterval =
      std::chrono::duration_cast<std::chrono::seconds>(keepalive::GlobalKeepAliveInterval.Load()).count();
  g.DisableKeepAlive = keepalive::GlobalDisableKeepAlive.Load();
  return g;
}

std::function<void()> TemporaryUpdateGeneral(const General& g) {
  General before = GetGeneral();
  UpdateGeneral(g, false);
  return [before = std::move(before)] { UpdateGeneral(before, false); };
}

}  // namespace veltrane::config
