// The fake-IP pool: one address of a reserved range per host name, handed
// out in ascending order and reused oldest first once the range wraps, with
// the mapping in both directions kept in memory or in the cache file. The
// skipper decides which names get their real address instead.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/lru/lru.h"
#include "core/common/netip/netip.h"
#include "core/component/cachefile/cachefile.h"
#include "core/constant/enums.h"
#include "core/constant/rule.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::fakeip {

// "ipnet don't have valid ip"
extern const Error ErrInvalidIPNet;

// The names of the two persisted position entries.
inline constexpr std::string_view offsetKey = "key-offset-fake-ip";
inline constexpr std::string_view cycleKey = "key-cycle-fake-ip";

// The successor and predecessor of an address in its family; stepping past
// either end gives an unset address.
netip::IPAddr nextAddr(const netip::IPAddr& ip);
netip::IPAddr prevAddr(const netip::IPAddr& ip);

class store {
 public:
  virtual ~store() = default;
  virtual std::optional<netip::IPAddr> GetByHost(const std::string& host) = 0;
  virtual void PutByHost(const std::string& host, const netip::IPAddr& ip) = 0;
  virtual std::optional<std::string> GetByIP(const netip::IPAddr& ip) = 0;
  virtual void PutByIP(const netip::IPAddr& ip, const std::string& host) = 0;
  virtual void DelByIP(const netip::IPAddr& ip) = 0;
  virtual bool Exist(const netip::IPAddr& ip) = 0;
  virtual void CloneTo(store& other) = 0;
  virtual Error FlushFakeIP() = 0;
};

class memoryStore final : public store {
 public:
  explicit memoryStore(int size) : cacheIP_(lru::WithSize(size)), cacheHost_(lru::WithSize(size)) {}
  std::optional<netip::IPAddr> GetByHost(const std::string& host) override;
  void PutByHost(const std::string& host, const netip::IPAddr& ip) override { cacheIP_.Set(host, ip); }
  std::optional<std::string> GetByIP(const netip::IPAddr& ip) override;
  void PutByIP(const netip::IPAddr& ip, const std::string& host) override { cacheHost_.Set(ip, host); }
  void DelByIP(const netip::IPAddr& ip) override;
  bool Exist(const netip::IPAddr& ip) override { return cacheHost_.Exist(ip); }
  void CloneTo(store& other) override;
  Error FlushFakeIP() override;

 private:
  lru::LruCache<std::string, netip::IPAddr> cacheIP_;
  lru::LruCache<netip::IPAddr, std::string> cacheHost_;
};

class cachefileStore final : public store {
 public:
  explicit cachefileStore(cachefile::FakeIpStore cache) : cache_(std::move(cache)) {}
  std::optional<netip::IPAddr> GetByHost(const std::string& host) override { return cache_.GetByHost(host); }
  void PutByHost(const std::string& host, const netip::IPAddr& ip) override { cache_.PutByHost(host, ip); }
  std::optional<std::string> GetByIP(const netip::IPAddr& ip) override { return cache_.GetByIP(ip); }
  void PutByIP(const netip::IPAddr& ip, const std::string& host) override { cache_.PutByIP(ip, host); }
  void DelByIP(const netip::IPAddr& ip) override { cache_.DelByIP(ip); }
  bool Exist(const netip::IPAddr& ip) override { return cache_.GetByIP(ip).has_value(); }
  void CloneTo(store&) override {}  // the file already holds everything
  Error FlushFakeIP() override { return cache_.FlushFakeIP(); }
  cachefile::FakeIpStore& cache() { return cache_; }

 private:
  cachefile::FakeIpStore cache_;
};

class Pool {
 public:
  // One pool over ipnet. persist keeps the mappings in the cache file
  // (cache, or the process's cache file when none), else in memory LRU
  // caches of size entries.
  static Result<std::shared_ptr<Pool>> New(const netip::Prefix& ipnet, int size, bool persist,
                                           cachefile::CacheFilePtr cache = nullptr);

  netip::IPAddr Lookup(std::string_view host);
  std::optional<std::string> LookBack(const netip::IPAddr& ip);
  bool Exist(const netip::IPAddr& ip);
  const netip::Prefix& IPNet() const { return ipnet_; }
  const netip::IPAddr& Gateway() const { return gateway_; }
  const netip::IPAddr& Broadcast() const { return last_; }
  // Takes over other's mappings and, over the same range, its position.
  void CloneFrom(Pool& other);
  Error FlushFakeIP();
  // Writes the position into the cache file and waits for the commit.
  void StoreState();

 private:
  Pool() = default;
  // Hands out the next address of the range to host (under mux_).
  netip::IPAddr nextFor(const std::string& host);
  void restoreState();

  netip::IPAddr gateway_, first_, last_, offset_;
  bool cycle_ = false;
  std::mutex mux_;
  netip::Prefix ipnet_;
  std::unique_ptr<store> store_;
};
using PoolPtr = std::shared_ptr<Pool>;

// Which names get no fake address.
struct Skipper {
  std::vector<constant::RulePtr> Rules;
  std::vector<std::shared_ptr<constant::DomainMatcher>> Host;
  constant::FilterMode Mode = constant::FilterMode::kBlacklist;

  bool ShouldSkipped(std::string_view host) const;
};

}  // namespace veltrane::fakeip
