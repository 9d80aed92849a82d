#include "core/component/fakeip/fakeip.h"

#include <algorithm>
#include <cctype>

namespace veltrane::fakeip {

const Error ErrInvalidIPNet = Error::New("ipnet don't have valid ip");

namespace {

netip::IPAddr FromBytes(const netip::IPAddr& like, const std::array<uint8_t, 16>& b) {
  if (like.Is4()) return netip::IPAddr::V4(b[12], b[13], b[14], b[15]);
  return netip::IPAddr::V6(b, like.Zone());
}

// Adds (+1) or subtracts (-1) one within the address's own width.
netip::IPAddr Step(const netip::IPAddr& ip, int dir) {
  if (!ip.IsValid()) return {};
  auto b = ip.As16();
  const int lo = ip.Is4() ? 12 : 0;
  for (int i = 15; i >= lo; --i) {
    if (dir > 0) {
      if (++b[i] != 0) return FromBytes(ip, b);
    } else {
      if (b[i]-- != 0) return FromBytes(ip, b);
    }
  }
  return {};  // wrapped past the end of the address space
}

netip::IPAddr LastOf(const netip::Prefix& p) {
  const netip::IPAddr& a = p.Addr();
  auto b = a.As16();
  const int lo = a.Is4() ? 12 : 0;
  const int bits = p.Bits() + lo * 8;
  for (int i = 0; i < 128; ++i) {
    if (i >= bits) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  return FromBytes(a, b);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

netip::IPAddr nextAddr(const netip::IPAddr& ip) { return Step(ip, 1); }
netip::IPAddr prevAddr(const netip::IPAddr& ip) { return Step(ip, -1); }

std::optional<netip::IPAddr> memoryStore::GetByHost(const std::string& host) {
  auto [ip, ok] = cacheIP_.Get(host);
  if (!ok) return std::nullopt;
  (void)cacheHost_.Get(ip);  // keeps the reverse entry as recent
  return ip;
}

std::optional<std::string> memoryStore::GetByIP(const netip::IPAddr& ip) {
  auto [host, ok] = cacheHost_.Get(ip);
  if (!ok) return std::nullopt;
  (void)cacheIP_.Get(host);
  return host;
}

void memoryStore::DelByIP(const netip::IPAddr& ip) {
  auto [host, ok] = cacheHost_.Get(ip);
  if (ok) cacheIP_.Delete(host);
  cacheHost_.Delete(ip);
}

void memoryStore::CloneTo(store& other) {
  auto* m = dynamic_cast<memoryStore*>(&other);
  if (m == nullptr) return;
  cacheIP_.CloneTo(m->cacheIP_);
  cacheHost_.CloneTo(m->cacheHost_);
}

Error memoryStore::FlushFakeIP() {
  cacheIP_.Clear();
  cacheHost_.Clear();
  return {};
}

Result<std::shared_ptr<Pool>> Pool::New(const netip::Prefix& ipnet, int size, bool persist,
                                        cachefile::CacheFilePtr cache) {
  if (!ipnet.IsValid()) return ErrInvalidIPNet;
  const netip::IPAddr network = ipnet.Masked().Addr();
  std::shared_ptr<Pool> p(new Pool());
  p->gateway_ = nextAddr(network);
  p->first_ = nextAddr(nextAddr(nextAddr(p->gateway_)));
  p->last_ = LastOf(ipnet.Masked());
  if (!p->first_.IsValid() || !(p->first_ < p->last_)) return ErrInvalidIPNet;
  p->offset_ = prevAddr(p->first_);
  p->ipnet_ = ipnet;
  if (persist) {
    if (!cache) cache = cachefile::Cache();
    p->store_ = std::make_unique<cachefileStore>(network.Is4() ? cache->FakeIpStore() : cache->FakeIpStore6());
  } else {
    p->store_ = std::make_unique<memoryStore>(size);
  }
  p->restoreState();
  return p;
}

void Pool::restoreState() {
  auto* cs = dynamic_cast<cachefileStore*>(store_.get());
  if (cs == nullptr) return;
  if (cs->GetByHost(std::string(cycleKey))) cycle_ = true;
  if (auto off = cs->GetByHost(std::string(offsetKey))) {
    if (ipnet_.Contains(*off)) {
      offset_ = *off;
      return;
    }
  } else if (!cs->GetByIP(first_)) {
    return;  // a fresh pool
  }
  // A position outside the range, or mappings without a position.
  (void)cs->FlushFakeIP();
}

netip::IPAddr Pool::Lookup(std::string_view host) {
  std::lock_guard lk(mux_);
  const std::string h = Lower(host);
  if (auto ip = store_->GetByHost(h)) return *ip;
  netip::IPAddr ip = nextFor(h);
  store_->PutByHost(h, ip);
  return ip;
}

netip::IPAddr Pool::nextFor(const std::string& host) {
  offset_ = nextAddr(offset_);
  if (!(offset_ < last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  return offset_;
}

std::optional<std::string> Pool::LookBack(const netip::IPAddr& ip) {
  std::lock_guard lk(mux_);
  return store_->GetByIP(ip);
}

bool Pool::Exist(const netip::IPAddr& ip) {
  std::lock_guard lk(mux_);
  return store_->Exist(ip);
}

void Pool::CloneFrom(Pool& other) {
  if (&other == this) return;
  std::lock_guard lk(mux_);
  std::lock_guard lk2(other.mux_);
  other.store_->CloneTo(*store_);
  if (first_ == other.first_ && last_ == other.last_) {
    offset_ = other.offset_;
    cycle_ = other.cycle_;
  }
}

Error Pool::FlushFakeIP() {
  std::lock_guard lk(mux_);
  if (Error e = store_->FlushFakeIP()) return e;
  cycle_ = false;
  offset_ = prevAddr(first_);
  return {};
}

void Pool::StoreState() {
  std::lock_guard lk(mux_);
  auto* cs = dynamic_cast<cachefileStore*>(store_.get());
  if (cs == nullptr) return;
  cs->PutByHost(std::string(offsetKey), offset_);
  if (cycle_) cs->PutByHost(std::string(cycleKey), offset_);
  // Called at shutdown: the position must reach the file before the exit.
  cs->cache().Flush();
}

bool Skipper::ShouldSkipped(std::string_view host) const {
  if (!Rules.empty()) {
    constant::Metadata m;
    m.Host = std::string(host);
    constant::RuleMatchHelper helper;
    helper.ResolveIP = [] {};
    helper.FindProcess = [] {};
    helper.CheckPassRule = [](std::string_view) { return false; };
    for (const auto& r : Rules) {
      auto res = r->Match(m, helper);
      if (!res.Matched) continue;
      const std::string adapter = res.Adapter.empty() ? r->Adapter() : res.Adapter;
      return adapter == "real-ip";
    }
    return false;
  }
  bool any = false;
  for (const auto& h : Host) {
    if (h && h->MatchDomain(host)) {
      any = true;
      break;
    }
  }
  if (Mode == constant::FilterMode::kWhitelist) return !any;
  return any;
}

}  // namespace veltrane::fakeip
