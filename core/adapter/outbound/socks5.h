// The SOCKS5 outbound: CONNECT for streams and UDP ASSOCIATE for datagrams
// through a SOCKS5 server, optionally over TLS, with user name and password
// authentication.
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/transport/socks5/socks5.h"

#include <memory>
#include <optional>
#include <string>

namespace veltrane::tls {
struct Config;
}

namespace veltrane::adapter::outbound {

struct Socks5Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  static void Describe(structure::Record<Socks5Option>& r);
};

class Socks5 final : public Base {
 public:
  Socks5(const BaseOption& base, Socks5Option option, std::shared_ptr<const tls::Config> tlsConfig);

  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<net::ConnPtr>> StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                                          constant::MetadataPtr metadata);
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;

  // The client handshake tied to ctx; the server's bound address.
  asio::awaitable<Result<transport::socks5::Addr>> clientHandshakeContext(Context::Ptr ctx, net::ConnPtr c,
                                                                          transport::socks5::Addr addr,
                                                                          uint8_t command);

 private:
  asio::awaitable<Result<net::ConnPtr>> WrapTLS(Context::Ptr ctx, net::ConnPtr c);

  Socks5Option option_;
  std::optional<transport::socks5::Credentials> user_;
  std::shared_ptr<const tls::Config> tlsConfig_;
};

Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option option);

}  // namespace veltrane::adapter::outbound
