#include "core/adapter/outbound/singmux/singmux.h"

#include "core/common/net/adapters.h"
#include "core/common/utils/utils.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/transport/mux/server.h"

namespace veltrane::adapter::outbound {

namespace mux = transport::mux;
namespace s5 = transport::socks5;

void BrutalOption::Describe(structure::Record<BrutalOption>& r) {
  r.Field("Enabled", &BrutalOption::Enabled, R"(proxy:"enabled,omitempty")");
  r.Field("Up", &BrutalOption::Up, R"(proxy:"up,omitempty")");
  r.Field("Down", &BrutalOption::Down, R"(proxy:"down,omitempty")");
}

void SingMuxOption::Describe(structure::Record<SingMuxOption>& r) {
  r.Field("Enabled", &SingMuxOption::Enabled, R"(proxy:"enabled,omitempty")");
  r.Field("Protocol", &SingMuxOption::Protocol, R"(proxy:"protocol,omitempty")");
  r.Field("MaxConnections", &SingMuxOption::MaxConnections, R"(proxy:"max-connections,omitempty")");
  r.Field("MinStreams", &SingMuxOption::MinStreams, R"(proxy:"min-streams,omitempty")");
  r.Field("MaxStreams", &SingMuxOption::MaxStreams, R"(proxy:"max-streams,omitempty")");
  r.Field("Padding", &SingMuxOption::Padding, R"(proxy:"padding,omitempty")");
  r.Field("Statistic", &SingMuxOption::Statistic, R"(proxy:"statistic,omitempty")");
  r.Field("OnlyTcp", &SingMuxOption::OnlyTcp, R"(proxy:"only-tcp,omitempty")");
  r.Field("BrutalOpts", &SingMuxOption::BrutalOpts, R"(proxy:"brutal-opts,omitempty")");
}

SingMux::SingMux(ProxyAdapterPtr inner, std::shared_ptr<mux::Client> client, bool onlyTcp)
    : inner_(std::move(inner)), client_(std::move(client)), onlyTcp_(onlyTcp) {}

Error SingMux::Close() {
  client_->Reset();
  return inner_->Close();
}

constant::ProxyInfo SingMux::ProxyInfo() const {
  auto info = inner_->ProxyInfo();
  info.SMUX = true;
  return info;
}

Result<s5::Addr> MuxDestination(const constant::Metadata& m) {
  if (!m.Valid()) return s5::AddrFromName("<nil>", m.DstPort);
  return s5::AddrFromDestination(m.Host, m.DstIP, m.DstPort);
}

asio::awaitable<Result<constant::ConnPtr>> SingMux::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  auto dest = MuxDestination(*metadata);
  if (!dest) co_return dest.error();
  auto c = co_await client_->DialStream(ctx, 0, std::move(*dest));
  if (!c) co_return c.error();
  co_return NewConn(*c, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> SingMux::ListenPacketContext(Context::Ptr ctx,
                                                                             constant::MetadataPtr metadata) {
  if (onlyTcp_) co_return co_await inner_->ListenPacketContext(ctx, metadata);
  if (Error e = co_await inner_->ResolveUDP(ctx, metadata)) co_return e;
  auto to = metadata->UDPAddr();
  if (!to) co_return Error::New("mux: datagram destination is not an IP address");
  // Each datagram carries its address: the tunnel sends a flow's datagrams
  // to any destination through the one packet connection.
  auto c = co_await client_->DialStream(ctx, mux::FlagUDP | mux::FlagPacketAddr,
                                        s5::AddrFromStdAddrPort(metadata->AddrPort()));
  if (!c) co_return c.error();
  auto pc = mux::NewStreamPacketConn(*c, true, *to);
  if (!pc) co_return Error::New("packetConn is nil");
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(net::NewThreadSafePacketConn(pc), self);
}

Result<mux::ClientOptions> SingMuxClientOptions(const SingMuxOption& option) {
  auto protocol = mux::ParseProtocol(option.Protocol);
  if (!protocol) return protocol.error();
  mux::ClientOptions o;
  o.protocol = *protocol;
  o.max_connections = option.MaxConnections;
  o.min_streams = option.MinStreams;
  o.max_streams = option.MaxStreams;
  o.padding = option.Padding;
  o.tcp_timeout = std::chrono::seconds(5);
  o.brutal = {option.BrutalOpts.Enabled, utils::StringToBps(option.BrutalOpts.Up),
              utils::StringToBps(option.BrutalOpts.Down)};
  return o;
}

namespace {

asio::awaitable<Result<net::ConnPtr>> DialUnderlying(std::shared_ptr<constant::Dialer> d, Context::Ptr ctx) {
  co_return co_await d->DialContext(std::move(ctx), "tcp", fmt::format("{}:{}", mux::kMuxHost, mux::kMuxPort));
}

}  // namespace

Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& option, ProxyAdapterPtr inner) {
  auto o = SingMuxClientOptions(option);
  if (!o) return o.error();
  // Each underlying connection is a connection of the wrapped adapter to
  // the multiplex destination, listed among the live ones with statistic.
  std::shared_ptr<constant::Dialer> d = proxydialer::New(inner, option.Statistic);
  o->dial = [d](Context::Ptr ctx) { return DialUnderlying(d, std::move(ctx)); };
  auto client = mux::Client::New(std::move(*o));
  if (!client) return client.error();
  return ProxyAdapterPtr(std::make_shared<SingMux>(std::move(inner), std::move(*client), option.OnlyTcp));
}

}  // namespace veltrane::adapter::outbound
