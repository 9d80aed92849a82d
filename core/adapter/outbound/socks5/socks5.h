// The SOCKS5 outbound: CONNECT for streams and UDP ASSOCIATE for datagrams
// through a SOCKS5 server, optionally over TLS, with user name and password
// authentication.
#pragma once

#include "core/adapter/outbound/stream.h"
#include "core/adapter/outbound/tlsutil.h"
#include "core/transport/socks5/socks5.h"

#include <memory>
#include <optional>
#include <string>

namespace veltrane::adapter::outbound::socks5 {

struct Socks5Option : ServerOption, LoginOption {
  bool TLS = false;  // the server name is Server
  bool UDP = false;
  TLSOptions TLSOpts;
  static void Describe(structure::Record<Socks5Option>& r);
};

class Socks5 final : public StreamBase {
 public:
  Socks5(const BaseOption& base, Socks5Option option, std::shared_ptr<const tls::Config> tlsConfig);

  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;

 private:
  // A name the one-byte length cannot carry.
  Error checkDestination(const constant::Metadata& metadata) const override;
  // CONNECT to the destination.
  asio::awaitable<Result<net::ConnPtr>> protocolHandshake(Context::Ptr ctx, net::ConnPtr c,
                                                         const constant::Metadata& metadata) override;
  // The client handshake tied to ctx; the server's bound address.
  asio::awaitable<Result<transport::socks5::Addr>> clientHandshakeContext(Context::Ptr ctx, net::ConnPtr c,
                                                                          transport::socks5::Addr addr,
                                                                          uint8_t command);

  std::optional<transport::socks5::Credentials> user_;
};

Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option option);

}  // namespace veltrane::adapter::outbound::socks5
