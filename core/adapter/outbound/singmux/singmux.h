// The multiplex wrapper: an adapter whose connections travel as streams of
// a few long-lived sessions dialled through the adapter it wraps.
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/common/structure/structure.h"
#include "core/transport/mux/client.h"

namespace veltrane::adapter::outbound {

struct BrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;
  static void Describe(structure::Record<BrutalOption>& r);
};

struct SingMuxOption {
  bool Enabled = false;
  std::string Protocol;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts;
  static void Describe(structure::Record<SingMuxOption>& r);
};

class SingMux final : public ProxyAdapter {
 public:
  SingMux(ProxyAdapterPtr inner, std::shared_ptr<transport::mux::Client> client, bool onlyTcp);

  std::string Addr() const override { return inner_->Addr(); }
  Error Close() override;
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata& m) const override { return inner_->IsL3Protocol(m); }
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return inner_->Name(); }
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUDP() const override { return onlyTcp_ ? inner_->SupportUDP() : true; }
  bool SupportUOT() const override { return onlyTcp_ ? inner_->SupportUOT() : true; }
  constant::AdapterType Type() const override { return inner_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return inner_->Unwrap(m, touch); }
  std::vector<dialer::Option> DialOptions() const override { return inner_->DialOptions(); }
  asio::awaitable<Error> ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) override {
    return inner_->ResolveUDP(std::move(ctx), std::move(metadata));
  }

  const std::shared_ptr<transport::mux::Client>& Client() const { return client_; }

 private:
  ProxyAdapterPtr inner_;
  std::shared_ptr<transport::mux::Client> client_;
  bool onlyTcp_;
};

// The stream request's destination of metadata: its host, else its IP,
// else the name "<nil>", with its port.
Result<transport::socks5::Addr> MuxDestination(const constant::Metadata& metadata);

// The client options NewSingMux gives the library for option.
Result<transport::mux::ClientOptions> SingMuxClientOptions(const SingMuxOption& option);

Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& option, ProxyAdapterPtr inner);

}  // namespace veltrane::adapter::outbound
