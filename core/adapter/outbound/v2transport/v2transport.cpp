#include "core/adapter/outbound/v2transport/v2transport.h"

namespace veltrane::adapter::outbound::v2 {

namespace gun = transport::gun;
namespace vmess = transport::vmess;

void GrpcOptions::Describe(structure::Record<GrpcOptions>& r) {
  r.Field("GrpcServiceName", &GrpcOptions::GrpcServiceName, R"(proxy:"grpc-service-name,omitempty")");
  r.Field("GrpcUserAgent", &GrpcOptions::GrpcUserAgent, R"(proxy:"grpc-user-agent,omitempty")");
  r.Field("PingInterval", &GrpcOptions::PingInterval, R"(proxy:"ping-interval,omitempty")");
  r.Field("MaxConnections", &GrpcOptions::MaxConnections, R"(proxy:"max-connections,omitempty")");
  r.Field("MinStreams", &GrpcOptions::MinStreams, R"(proxy:"min-streams,omitempty")");
  r.Field("MaxStreams", &GrpcOptions::MaxStreams, R"(proxy:"max-streams,omitempty")");
}

void HTTPOptions::Describe(structure::Record<HTTPOptions>& r) {
  r.Field("Method", &HTTPOptions::Method, R"(proxy:"method,omitempty")");
  r.Field("Path", &HTTPOptions::Path, R"(proxy:"path,omitempty")");
  r.Field("Headers", &HTTPOptions::Headers, R"(proxy:"headers,omitempty")");
}

void HTTP2Options::Describe(structure::Record<HTTP2Options>& r) {
  r.Field("Host", &HTTP2Options::Host, R"(proxy:"host,omitempty")");
  r.Field("Path", &HTTP2Options::Path, R"(proxy:"path,omitempty")");
}

void DefaultH2Hosts(std::string_view network, HTTP2Options& o) {
  if (network == "h2" && o.Host.empty()) o.Host = {kH2PlaceholderHost};
}

PoolLimits GrpcPoolLimits(const GrpcOptions& o) {
  if (o.MaxConnections == 0 && o.MinStreams == 0 && o.MaxStreams == 0) return {1, 0, 0};
  return {o.MaxConnections, o.MinStreams, o.MaxStreams};
}

std::optional<std::vector<std::string>> NextProtos(Adapter a, std::string_view network,
                                                   const std::optional<std::vector<std::string>>& alpn) {
  const bool trojan = a == Adapter::kTrojan;
  if (network == "grpc") return std::vector<std::string>{"h2"};
  if (network == "ws") {
    if (trojan && alpn) return alpn;
    return std::vector<std::string>{"http/1.1"};
  }
  if (network == "h2" && !trojan) return std::vector<std::string>{"h2"};
  if (trojan) return alpn ? alpn : std::vector<std::string>{"h2", "http/1.1"};
  return alpn;
}

std::string GrpcTLSHost(Adapter a, const std::string& serverName, const std::string& server) {
  if (a == Adapter::kTrojan) return serverName;
  return serverName.empty() ? server : serverName;
}

std::string GrpcHost(Adapter a, const std::string& serverName, const std::string& server, uint16_t port) {
  if (a == Adapter::kTrojan) return serverName;
  if (!serverName.empty()) return serverName;
  bool v6 = server.find(':') != std::string::npos;
  return (v6 ? "[" + server + "]" : server) + ":" + std::to_string(port);
}

std::string WSHost(Adapter a, const std::string& serverName, const std::string& server) {
  return a == Adapter::kTrojan ? serverName : server;
}

gun::Config GrpcConfig(const GrpcOptions& o, std::string host) {
  gun::Config c;
  c.ServiceName = o.GrpcServiceName;
  c.UserAgent = o.GrpcUserAgent;
  c.Host = std::move(host);
  c.PingInterval = o.PingInterval;
  return c;
}

std::shared_ptr<gun::Client> NewGrpcClient(gun::DialFunc dial, std::optional<vmess::TLSConfig> tls, gun::Config cfg,
                                           const GrpcOptions& o) {
  auto l = GrpcPoolLimits(o);
  return std::make_shared<gun::Client>(l.maxConnections, l.minStreams, l.maxStreams,
                                       [dial = std::move(dial), tls = std::move(tls), cfg = std::move(cfg)] {
                                         return gun::Transport::New(dial, tls, cfg);
                                       });
}

}  // namespace veltrane::adapter::outbound::v2
