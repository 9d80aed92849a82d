// DNS through the resolvers of VPN outbounds: the outbound registers its
// DNS transport under its own name while it exists, and a client of the
// "tailscale" or "easytier" kind finds it by that name at each query.
#pragma once

#include "core/dns/client.h"

#include <functional>

namespace veltrane::dns {

// Removes the registration it was returned for, unless a newer one of the
// same name has replaced it.
using UnregisterFunc = std::function<void()>;

UnregisterFunc RegisterTailscaleDnsClient(std::string name, dnsClientPtr c);
UnregisterFunc RegisterEasyTierDnsClient(std::string name, dnsClientPtr c);

class tailscaleDNSClient final : public dnsClient {
 public:
  explicit tailscaleDNSClient(std::string name) : name_(std::move(name)) {}
  std::string Address() const override { return "tailscale://" + name_; }
  // "proxy %q does not provide Tailscale DNS" when nothing is registered.
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) override;
  void ResetConnection() override {}

 private:
  std::string name_;
};

class easyTierDNSClient final : public dnsClient {
 public:
  explicit easyTierDNSClient(std::string name) : name_(std::move(name)) {}
  std::string Address() const override { return "easytier://" + name_; }
  // "proxy %q does not provide EasyTier DNS" when nothing is registered.
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) override;
  void ResetConnection() override {}

 private:
  std::string name_;
};

}  // namespace veltrane::dns
