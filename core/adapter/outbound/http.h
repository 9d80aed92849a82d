// The HTTP outbound: one CONNECT request per stream through an HTTP proxy,
// optionally over TLS, with Basic authentication.
#pragma once

#include "core/adapter/outbound/base.h"

#include <map>
#include <memory>
#include <string>

namespace veltrane::tls {
struct Config;
}

namespace veltrane::adapter::outbound {

struct HttpOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  static void Describe(structure::Record<HttpOption>& r);
};

class Http final : public Base {
 public:
  Http(const BaseOption& base, HttpOption option, std::shared_ptr<const tls::Config> tlsConfig);

  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  // The TLS layer (when configured) and the CONNECT exchange on a stream
  // already open to the proxy; the stream to use afterwards. Bytes the proxy
  // sent behind its answer are read first from the returned stream.
  asio::awaitable<Result<net::ConnPtr>> StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                                          constant::MetadataPtr metadata);
  constant::ProxyInfo ProxyInfo() const override;

 private:
  asio::awaitable<Result<net::ConnPtr>> shakeHandContext(Context::Ptr ctx, net::ConnPtr c,
                                                         const constant::Metadata& metadata);

  std::string user_, pass_;
  std::shared_ptr<const tls::Config> tlsConfig_;
  HttpOption option_;
};

Result<std::shared_ptr<Http>> NewHttp(HttpOption option);

}  // namespace veltrane::adapter::outbound
