#include "core/common/httputils/httputils.h"

#include "core/common/netip/netip.h"

#include <charconv>

namespace veltrane::httputils {
namespace {
const char kLocalAddrKey = 0;
const char kHookKey = 0;
}  // namespace

const void* const LocalAddrContextKey = &kLocalAddrKey;
const void* const ConnObtainedHookKey = &kHookKey;

void SetAddrFromRequest(NetAddr& addr, std::string_view remote_addr, const Context::Ptr& request_ctx) {
  std::string_view host, port;
  if (!remote_addr.empty() && netip::SplitHostPort(remote_addr, host, port, nullptr)) {
    // A port that does not read gives 0; a name gives an address without an IP.
    uint16_t p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size()) p = 0;
    auto ip = netip::IPAddr::Parse(host);
    addr.remoteAddr = net::Address::TCP({ip ? ip->Unmap() : netip::IPAddr{}, p});
  }
  auto ctx = request_ctx ? request_ctx : Context::Background();
  if (auto local = ctx->ValueAs<net::Address>(LocalAddrContextKey); local && local->IsValid()) {
    addr.localAddr = *local;
  }
}

Context::Ptr NewAddrContext(std::shared_ptr<NetAddr> addr, const Context::Ptr& ctx) {
  auto hook = std::make_shared<const ConnObtainedHook>(
      [addr = std::move(addr)](const net::Address& local, const net::Address& remote) {
        addr->localAddr = local;
        addr->remoteAddr = remote;
      });
  return Context::WithValue(ctx, ConnObtainedHookKey, hook);
}

void NotifyConnObtained(const Context::Ptr& ctx, const net::Address& local, const net::Address& remote) {
  if (!ctx) return;
  if (auto hook = ctx->ValueAs<ConnObtainedHook>(ConnObtainedHookKey); hook && *hook) (*hook)(local, remote);
}

void CloseTransport(HTTPTransport& transport) {
  if (auto* t = dynamic_cast<IdleConnectionsCloser*>(&transport)) t->CloseIdleConnections();
  if (auto* t = dynamic_cast<Http2ConnectionsCloser*>(&transport)) t->CloseHttp2Connections();
  if (auto* t = dynamic_cast<TransportCloser*>(&transport)) (void)t->Close();
}

}  // namespace veltrane::httputils
