// The HTTP outbound: one CONNECT request per stream through an HTTP proxy,
// optionally over TLS, with Basic authentication.
#pragma once

#include "core/adapter/outbound/stream.h"
#include "core/adapter/outbound/tlsutil.h"

#include <map>
#include <memory>
#include <string>

namespace veltrane::adapter::outbound::http {

struct HTTPOutboundOption : ServerOption, LoginOption {
  bool TLS = false;
  std::string SNI;  // empty: Server
  TLSOptions TLSOpts;
  std::map<std::string, std::string> Headers;
  static void Describe(structure::Record<HTTPOutboundOption>& r);
};

class HTTPOutbound final : public StreamBase {
 public:
  HTTPOutbound(const BaseOption& base, HTTPOutboundOption option, std::shared_ptr<const tls::Config> tlsConfig);

 private:
  // The CONNECT exchange. Bytes the proxy sent behind its answer are read
  // first from the returned stream.
  asio::awaitable<Result<net::ConnPtr>> protocolHandshake(Context::Ptr ctx, net::ConnPtr c,
                                                         const constant::Metadata& metadata) override;

  HTTPOutboundOption option_;
};

Result<std::shared_ptr<HTTPOutbound>> NewHTTPOutbound(HTTPOutboundOption option);

}  // namespace veltrane::adapter::outbound::http
