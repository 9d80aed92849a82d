// The HTTP outbound: one CONNECT request per stream through an HTTP proxy,
// optionally over TLS, with Basic authentication.
#pragma once

#include "core/adapter/outbound/stream.h"
#include "core/adapter/outbound/tlsutil.h"

#include <map>
#include <memory>
#include <string>

namespace veltrane::adapter::outbound::http {

struct HttpOption : ServerOption, LoginOption {
  bool TLS = false;
  std::string SNI;  // empty: Server
  TLSOptions TLSOpts;
  std::map<std::string, std::string> Headers;
  static void Describe(structure::Record<HttpOption>& r);
};

class Http final : public StreamBase {
 public:
  Http(const BaseOption& base, HttpOption option, std::shared_ptr<const tls::Config> tlsConfig);

 private:
  // The CONNECT exchange. Bytes the proxy sent behind its answer are read
  // first from the returned stream.
  asio::awaitable<Result<net::ConnPtr>> handshakeContext(Context::Ptr ctx, net::ConnPtr c,
                                                         const constant::Metadata& metadata) override;

  HttpOption option_;
};

Result<std::shared_ptr<Http>> NewHttp(HttpOption option);

}  // namespace veltrane::adapter::outbound::http
