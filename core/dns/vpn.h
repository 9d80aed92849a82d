// DNS through the resolvers of VPN outbounds: the outbound registers its
// DNS transport under its own name while it exists, and a client of the
// "tailscale" or "easytier" kind finds it by that name at each query.
#pragma once

#include "core/dns/client.h"

#include <functional>
#include <memory>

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

// The transport an outbound registers: each query goes to the outbound's
// own ExchangeDNS. It holds the outbound weakly, so a closed outbound
// answers closed instead of being kept alive by the name server.
template <typename Outbound>
class OutboundDNSClient final : public dnsClient {
 public:
  OutboundDNSClient(std::string address, std::weak_ptr<Outbound> o, Error closed)
      : address_(std::move(address)), outbound_(std::move(o)), closed_(std::move(closed)) {}
  std::string Address() const override { return address_; }
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) override {
    auto o = outbound_.lock();
    if (!o) co_return closed_;
    co_return co_await o->ExchangeDNS(std::move(ctx), m);
  }
  void ResetConnection() override {}

 private:
  std::string address_;
  std::weak_ptr<Outbound> outbound_;
  Error closed_;
};

}  // namespace veltrane::dns
