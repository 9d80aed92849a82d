#include "core/dns/vpn.h"

#include "core/common/textfmt/textfmt.h"

#include <atomic>
#include <shared_mutex>
#include <unordered_map>

namespace veltrane::dns {

namespace {

class Registry {
 public:
  UnregisterFunc Register(std::string name, dnsClientPtr c) {
    uint64_t id = next_.fetch_add(1) + 1;
    {
      std::unique_lock lk(mu_);
      entries_[name] = Entry{id, std::move(c)};
    }
    return [this, name = std::move(name), id] {
      std::unique_lock lk(mu_);
      auto it = entries_.find(name);
      if (it != entries_.end() && it->second.id == id) entries_.erase(it);
    };
  }
  dnsClientPtr Find(const std::string& name) {
    std::shared_lock lk(mu_);
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second.client;
  }

 private:
  struct Entry {
    uint64_t id = 0;
    dnsClientPtr client;
  };
  std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::atomic<uint64_t> next_{0};
};

// Process-wide, never destroyed: unregister operations may run at exit.
Registry& Tailscale() {
  static auto* r = new Registry;
  return *r;
}
Registry& EasyTier() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

UnregisterFunc RegisterTailscaleDnsClient(std::string name, dnsClientPtr c) {
  return Tailscale().Register(std::move(name), std::move(c));
}

UnregisterFunc RegisterEasyTierDnsClient(std::string name, dnsClientPtr c) {
  return EasyTier().Register(std::move(name), std::move(c));
}

asio::awaitable<Result<dnsmsg::Msg>> tailscaleDNSClient::ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) {
  dnsClientPtr c = Tailscale().Find(name_);
  if (!c) co_return Error::New(fmt::format("proxy {} does not provide Tailscale DNS", textfmt::Quote(name_)));
  co_return co_await c->ExchangeContext(std::move(ctx), m);
}

asio::awaitable<Result<dnsmsg::Msg>> easyTierDNSClient::ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) {
  dnsClientPtr c = EasyTier().Find(name_);
  if (!c) co_return Error::New(fmt::format("proxy {} does not provide EasyTier DNS", textfmt::Quote(name_)));
  co_return co_await c->ExchangeContext(std::move(ctx), m);
}

}  // namespace veltrane::dns
