#include "core/listener/shadowquic/shadowquic.h"

#include "core/common/netip/netip.h"
#include "core/listener/sing/sing.h"
#include "core/transport/shadowquic/protocol.h"

#include <boost/algorithm/string/trim.hpp>

namespace veltrane::listener::shadowquic {

std::string DefaultJLSServerName(std::string_view addr) {
  std::string_view host, port;
  if (!netip::SplitHostPort(addr, host, port)) host = addr;
  if (netip::IPAddr::Parse(host) || host.find(':') != std::string_view::npos) return "";
  return std::string(host);
}

void FillDefaults(config::ShadowQuicServer& cfg) {
  if (cfg.MaxIdleTime == 0) cfg.MaxIdleTime = 30000;
  if (cfg.MaxDatagramFrameSize == 0) cfg.MaxDatagramFrameSize = 1400;
  if (cfg.CWND == 0) cfg.CWND = 32;
}

Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::ShadowQuicServer& cfg, constant::TunnelPtr tunnel,
                                 adapter::inbound::Additions additions) {
  if (boost::algorithm::trim_copy(cfg.JLSUpstream.Addr).empty()) {
    return Error::New("shadowquic: jls-upstream.addr is required");
  }
  auto h = sing::ListenerHandler::New({.Tunnel = std::move(tunnel),
                                       .Type = constant::Type::kShadowQuic,
                                       .Additions = additions.empty() ? DefaultAdditions("DEFAULT-SHADOWQUIC")
                                                                      : std::move(additions),
                                       .UDPTimeout = {},
                                       .MuxOption = cfg.MuxOption});
  if (!h) return h.error();
  if (!cfg.QUICVersions.empty()) {
    auto v = transport::shadowquic::ParseQUICVersions(cfg.QUICVersions);
    if (!v) return v.error();
  }
  // Without JLS no client can prove a user, and probers cannot be handed
  // to the upstream: serving would make an open proxy.
  return Error::New("shadowquic: JLS over QUIC is not available in this build, so no client could be authenticated");
}

}  // namespace veltrane::listener::shadowquic
