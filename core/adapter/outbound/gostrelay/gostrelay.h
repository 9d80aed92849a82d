// The GOST relay outbound: every stream and every UDP association opens its
// own relay connection through the relay dialer.
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/transport/gost/gost.h"

#include <memory>
#include <string>

namespace veltrane::adapter::outbound::gostrelay {

struct GostRelayOption : ServerOption {
  bool Forward = false;
  bool UDP = false;
  bool TLS = false;
  bool Mux = false;
  std::string SNI;
  std::string Username;
  std::string Password;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  static void Describe(structure::Record<GostRelayOption>& r);
};

class GostRelay final : public Base {
 public:
  GostRelay(const BaseOption& base, GostRelayOption option);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  const transport::gost::RelayDialer& Dialer() const { return *dialer_; }

 private:
  GostRelayOption option_;
  std::shared_ptr<transport::gost::RelayDialer> dialer_;
};

Result<std::shared_ptr<GostRelay>> NewGostRelay(GostRelayOption option);

}  // namespace veltrane::adapter::outbound::gostrelay
