// The outbounds that carry no proxy protocol: Direct (straight from this
// machine), Reject (a stream that ends at once, or for REJECT-DROP one that
// keeps the client waiting; datagrams swallowed), Rematch (makes the tunnel
// match the rules again) and Dns (answers DNS itself with the engine's
// resolver).
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/component/loopback/loopback.h"

#include <optional>
#include <string>

namespace veltrane::adapter::outbound {

struct DirectOption : NamedOption {
  static void Describe(structure::Record<DirectOption>& r) { DescribeNamed(r); }
};

struct RejectOption : NamedOption {
  static void Describe(structure::Record<RejectOption>& r) { DescribeNamed(r); }
};

struct DnsOption : NamedOption {
  static void Describe(structure::Record<DnsOption>& r) { DescribeNamed(r); }
};

struct RematchOption : NamedOption {
  // A present empty text differs from an absent key.
  std::optional<std::string> TargetRematchName;
  std::optional<std::string> TargetSubRule;
  static void Describe(structure::Record<RematchOption>& r);
};

class Direct final : public Base {
 public:
  // With a loopback detector unless DISABLE_LOOPBACK_DETECTOR turns it off.
  explicit Direct(const BaseOption& opt) : Base(opt), loopBack_(loopback::NewDetector()) {}
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  // With a separate direct resolver every destination host is looked up
  // again through it, even when an IP is known.
  asio::awaitable<Error> ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

 private:
  loopback::DetectorPtr loopBack_;
};

std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option);

class Reject final : public Base {
 public:
  Reject(const BaseOption& opt, bool drop) : Base(opt), drop_(drop) {}
  Reject(const BaseOption& opt, const utils::UUID& id) : Base(opt, id), drop_(false) {}
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  asio::awaitable<Error> ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) override;

 private:
  bool drop_;
};

std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop();
std::shared_ptr<Reject> NewPass();
std::shared_ptr<Reject> NewPassRule();
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option);

class Rematch final : public Base {
 public:
  Rematch(const BaseOption& opt, std::optional<std::string> name, std::optional<std::string> subRule)
      : Base(opt), targetRematchName_(std::move(name)), targetSubRule_(std::move(subRule)) {}
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  void applyMetadata(constant::Metadata& metadata) const;

 private:
  std::optional<std::string> targetRematchName_;
  std::optional<std::string> targetSubRule_;
};

// "rematch <name> requires at least one of target-rematch-name or
// target-sub-rule" when both keys are absent.
Result<std::shared_ptr<Rematch>> NewRematch(const RematchOption& option);

class Dns final : public Base {
 public:
  explicit Dns(const BaseOption& opt) : Base(opt) {}
  // DNS over TCP served in memory.
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  // DNS over UDP: each query written is answered by the engine's resolver.
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  asio::awaitable<Error> ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) override;
};

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option);

}  // namespace veltrane::adapter::outbound
