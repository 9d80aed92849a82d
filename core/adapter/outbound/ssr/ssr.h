// The ShadowsocksR outbound: a stream is the obfuscation on the socket, the
// classic stream cipher, then the protocol layer and the destination as a
// SOCKS address; datagrams pass the cipher and the protocol layer to the
// server's UDP port with a SOCKS address in front of their payload.
#pragma once

#include "core/adapter/outbound/stream.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "core/transport/ssr/obfs/obfs.h"
#include "core/transport/ssr/protocol/protocol.h"

#include <memory>
#include <string>

namespace veltrane::adapter::outbound::ssr {

struct ShadowSocksROption : ServerOption {
  std::string Password;
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;
  static void Describe(structure::Record<ShadowSocksROption>& r);
};

class ShadowSocksR final : public StreamBase {
 public:
  ShadowSocksR(const BaseOption& base, ShadowSocksROption option, transport::shadowsocks::core::CipherPtr cipher,
               transport::ssr::obfs::ObfsPtr obfs, transport::ssr::protocol::ProtocolPtr protocol);

  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  const ShadowSocksROption& Option() const { return option_; }

 private:
  asio::awaitable<Result<net::ConnPtr>> protocolHandshake(Context::Ptr ctx, net::ConnPtr c,
                                                         const constant::Metadata& metadata) override;

  ShadowSocksROption option_;
  transport::shadowsocks::core::CipherPtr cipher_;
  transport::ssr::obfs::ObfsPtr obfs_;
  transport::ssr::protocol::ProtocolPtr protocol_;
};

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(ShadowSocksROption option);

// "parse addr error".
std::error_code ParseAddrCode();
// The source address at the front of a received datagram and its length:
// IPv4 or IPv6 only; "parse addr error" otherwise.
Result<std::pair<net::Address, size_t>> SplitDatagramAddr(std::span<const uint8_t> b);

}  // namespace veltrane::adapter::outbound::ssr
