// The record under which every outbound adapter is known to the engine: the
// adapter's own operations, an alive flag with the last delay measurements,
// the same per test URL, the URL test that measures them, and the JSON the
// control API shows.
#pragma once

#include "core/common/atomic/atomic.h"
#include "core/common/queue/queue.h"
#include "core/common/xsync/map.h"
#include "core/constant/adapters.h"

#include <atomic>
#include <memory>
#include <string>

namespace veltrane::adapter::proxy {

// Set from the general setting unified-delay on every configuration apply:
// time only a second request over the already open connection.
extern atomic::Bool UnifiedDelay;

class Proxy final : public constant::Proxy, public std::enable_shared_from_this<Proxy> {
 public:
  explicit Proxy(std::shared_ptr<constant::ProxyAdapter> adapter);

  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return adapter_; }
  bool AliveForTestUrl(std::string_view url) const override;
  std::vector<constant::DelayHistory> DelayHistory() const override { return history_.Copy(); }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  uint16_t LastDelayForTestUrl(std::string_view url) const override;
  asio::awaitable<Result<uint16_t>> URLTest(Context::Ptr ctx, std::string url,
                                            utils::IntRanges<uint16_t> expected_status) override;
  Result<std::string> MarshalJSON() const override;

  std::string Addr() const override { return adapter_->Addr(); }
  Error Close() override { return adapter_->Close(); }
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override {
    return adapter_->DialContext(std::move(ctx), std::move(metadata));
  }
  bool IsL3Protocol(const constant::Metadata& metadata) const override { return adapter_->IsL3Protocol(metadata); }
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override {
    return adapter_->ListenPacketContext(std::move(ctx), std::move(metadata));
  }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override {
    return adapter_->Unwrap(metadata, touch);
  }

  bool Alive() const { return alive_.load(); }

 private:
  struct internalProxyState {
    std::atomic<bool> alive{true};
    queue::Queue<constant::DelayHistory> history{10};
  };
  using StatePtr = std::shared_ptr<internalProxyState>;

  void Record(const std::string& url, uint16_t delay, bool ok, bool satisfied);

  std::shared_ptr<constant::ProxyAdapter> adapter_;
  std::atomic<bool> alive_{true};
  queue::Queue<constant::DelayHistory> history_{10};
  xsync::Map<std::string, StatePtr> extra_;
};

std::shared_ptr<Proxy> NewProxy(std::shared_ptr<constant::ProxyAdapter> adapter);

// The destination of a test URL: its host and port (80 for http and 443 for
// https when it has none); "<url> scheme not Support" for other schemes
// without a port.
Result<constant::MetadataPtr> urlToMetadata(std::string_view rawURL);

}  // namespace veltrane::adapter::proxy
