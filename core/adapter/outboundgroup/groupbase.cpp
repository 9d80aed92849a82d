#include "core/adapter/outboundgroup/group.h"

#include "core/component/callback/callback.h"
#include "core/common/net/adapters.h"
#include "core/common/runtime/runtime.h"
#include "core/common/textfmt/textfmt.h"
#include "core/log/log.h"

#include <boost/json.hpp>

#include <algorithm>
#include <set>
#include <strings.h>

namespace veltrane::adapter::outboundgroup {

const Error ErrAllProxiesTimeout = Error::New("get delay: all proxies timeout");
const Error ErrProxyNotExist = Error::New("proxy not exist");
const Error ErrUnsupportedHashKey = Error::New("unsupported hash-key");
const Error ErrUnsupportedStrategy = Error::New("unsupported strategy");
const Error ErrEmptyFallback = Error::New("empty fallback proxy not exist");
const std::string DefaultTestURL = "https://www.gstatic.com/generate_204";

namespace {

std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

Result<std::vector<regex::Regexp>> CompileParts(std::string_view text) {
  std::vector<regex::Regexp> out;
  if (text.empty()) return out;
  for (std::string_view part : SplitOn(text, '`')) {
    auto re = regex::Regexp::Compile(part);
    if (!re) return Error::Wrap(fmt::format("invalid filter {}", textfmt::Quote(part)), re.error());
    out.push_back(std::move(*re));
  }
  return out;
}

bool AnyMatch(const std::vector<regex::Regexp>& regs, const std::string& name) {
  return std::any_of(regs.begin(), regs.end(), [&](const regex::Regexp& r) { return r.MatchString(name); });
}

}  // namespace

std::string JSONString(std::string_view s) { return boost::json::serialize(boost::json::string(s)); }

Result<GroupFilters> CompileGroupFilters(std::string_view filter, std::string_view excludeFilter,
                                         std::string_view excludeType) {
  GroupFilters f;
  if (!excludeType.empty()) {
    std::vector<std::string> parts;
    for (std::string_view p : SplitOn(excludeType, '|')) parts.emplace_back(p);
    f.excludeTypeArray = std::move(parts);
  }
  auto ex = CompileParts(excludeFilter);
  if (!ex) return ex.error();
  f.excludeFilterRegs = std::move(*ex);
  auto in = CompileParts(filter);
  if (!in) return in.error();
  f.filterRegs = std::move(*in);
  return f;
}

namespace {

outbound::BaseOption GroupBaseOf(const GroupBaseOption& opt) {
  outbound::BaseOption b;
  b.Name = opt.Name;
  b.Type = opt.Type;
  return b;
}

}  // namespace

GroupBase::GroupBase(GroupBaseOption opt)
    : outbound::Base(GroupBaseOf(opt)),
      hidden_(opt.Hidden),
      icon_(std::move(opt.Icon)),
      filters_(std::move(opt.Filters)),
      providers_(std::move(opt.Providers)),
      testTimeout_(opt.TestTimeout == 0 ? 5000 : opt.TestTimeout),
      maxFailedTimes_(opt.MaxFailedTimes == 0 ? 5 : opt.MaxFailedTimes),
      emptyFallback_(std::move(opt.EmptyFallback)),
      fallbackOnly_(std::make_shared<const std::vector<constant::ProxyPtr>>(1, emptyFallback_)) {}

void GroupBase::Touch() {
  for (auto& pd : providers_) pd->Touch();
}

MemberList GroupBase::GetProxies(bool touch) {
  std::vector<uint32_t> versions;
  versions.reserve(providers_.size());
  for (auto& pd : providers_) {
    if (touch) pd->Touch();
    versions.push_back(pd->Version());
  }

  std::lock_guard lk(getProxiesMutex_);
  if (providerProxies_ && versions == providerVersions_) return providerProxies_;

  std::vector<constant::ProxyPtr> proxies;
  const auto& regs = filters_.filterRegs;
  if (regs.empty()) {
    for (auto& pd : providers_) {
      auto ps = pd->Proxies();
      proxies.insert(proxies.end(), ps.begin(), ps.end());
    }
  } else {
    for (auto& pd : providers_) {
      auto ps = pd->Proxies();
      if (pd->VehicleType() == constant::provider::VehicleType::kCompatible) {
        proxies.insert(proxies.end(), ps.begin(), ps.end());
        continue;
      }
      std::set<std::string> taken;
      for (const auto& re : regs) {
        for (auto& p : ps) {
          std::string name = p->Name();
          if (taken.count(name) == 0 && re.MatchString(name)) {
            taken.insert(name);
            proxies.push_back(p);
          }
        }
      }
    }
  }

  if (providers_.size() > 1 && regs.size() > 1) {
    std::vector<constant::ProxyPtr> ordered;
    std::set<std::string> taken;
    for (const auto& re : regs) {
      for (auto& p : proxies) {
        std::string name = p->Name();
        if (taken.count(name) == 0 && re.MatchString(name)) {
          taken.insert(name);
          ordered.push_back(p);
        }
      }
    }
    for (auto& p : proxies) {
      if (taken.insert(p->Name()).second) ordered.push_back(p);
    }
    proxies = std::move(ordered);
  }

  if (!filters_.excludeFilterRegs.empty()) {
    std::erase_if(proxies, [&](const constant::ProxyPtr& p) { return AnyMatch(filters_.excludeFilterRegs, p->Name()); });
  }
  if (filters_.excludeTypeArray) {
    std::erase_if(proxies, [&](const constant::ProxyPtr& p) {
      std::string_view tp = constant::String(p->Type());
      for (const std::string& part : *filters_.excludeTypeArray) {
        if (part.size() == tp.size() && strncasecmp(part.data(), tp.data(), tp.size()) == 0) return true;
      }
      return false;
    });
  }

  if (proxies.empty()) return fallbackOnly_;
  providerProxies_ = std::make_shared<const std::vector<constant::ProxyPtr>>(std::move(proxies));
  providerVersions_ = std::move(versions);
  return providerProxies_;
}

namespace {

// What the tasks of one group delay test share.
struct DelayCollect {
  std::mutex mu;
  DelayMap delays;
  size_t pending = 0;
  runtime::AsyncEvent done;
};

asio::awaitable<void> TestOne(std::shared_ptr<DelayCollect> st, constant::ProxyPtr p, Context::Ptr ctx,
                              std::string url, utils::IntRanges<uint16_t> expected) {
  auto r = co_await p->URLTest(ctx, url, expected);
  std::lock_guard lk(st->mu);
  if (r) st->delays[p->Name()] = *r;
  if (--st->pending == 0) st->done.Set();
}

struct CheckCollect {
  std::atomic<size_t> pending{0};
  runtime::AsyncEvent done;
};

asio::awaitable<void> CheckOne(std::shared_ptr<CheckCollect> st, ProviderPtr pd) {
  try {
    co_await pd->HealthCheck();
  } catch (...) {
    runtime::ReportFailure("provider health check", std::current_exception());
  }
  if (--st->pending == 0) st->done.Set();
}

}  // namespace

asio::awaitable<std::pair<DelayMap, Error>> GroupBase::URLTest(Context::Ptr ctx, std::string url,
                                                               utils::IntRanges<uint16_t> expected) {
  return groupDelayTest(std::move(ctx), std::move(url), std::move(expected));
}

asio::awaitable<std::pair<DelayMap, Error>> GroupBase::groupDelayTest(Context::Ptr ctx, std::string url,
                                                                      utils::IntRanges<uint16_t> expected) {
  MemberList members = GetProxies(false);
  auto st = std::make_shared<DelayCollect>();
  st->pending = members->size();
  auto ex = co_await asio::this_coro::executor;
  for (auto& p : *members) runtime::Spawn(ex, TestOne(st, p, ctx, url, expected), "group delay test");
  co_await st->done.Wait();
  std::lock_guard lk(st->mu);
  if (st->delays.empty()) co_return std::pair<DelayMap, Error>{DelayMap{}, ErrAllProxiesTimeout};
  co_return std::pair<DelayMap, Error>{st->delays, Error{}};
}

asio::awaitable<void> GroupBase::providersHealthCheck() {
  bool expected = false;
  if (!failedTesting_.compare_exchange_strong(expected, true)) co_return;
  if (!providers_.empty()) {
    auto st = std::make_shared<CheckCollect>();
    st->pending = providers_.size();
    auto ex = co_await asio::this_coro::executor;
    for (auto& pd : providers_) runtime::Spawn(ex, CheckOne(st, pd), "group health check");
    co_await st->done.Wait();
  }
  failedTesting_.store(false);
  failedTimes_.store(0);
}

void GroupBase::onDialFailed(const asio::any_io_executor& ex, constant::AdapterType type, const Error& err) {
  using constant::AdapterType;
  switch (type) {
    case AdapterType::kDirect:
    case AdapterType::kReject:
    case AdapterType::kRejectDrop:
    case AdapterType::kCompatible:
    case AdapterType::kPass:
      return;
    default:
      break;
  }
  if (err.Is(outbound::ErrNoSupport)) return;
  runtime::Spawn(ex, self()->failedTask(err), "group dial failure");
}

asio::awaitable<void> GroupBase::failedTask(Error err) {
  auto keep = self();
  if (err.Message().find("connection refused") != std::string::npos) {
    co_await GroupHealthCheck();
    co_return;
  }
  bool trigger = false;
  {
    std::lock_guard lk(failedTestMux_);
    int64_t before = failedTimes_.fetch_add(1);
    auto now = std::chrono::steady_clock::now();
    if (before == 0) {
      log::Debugln("ProxyGroup: {} first failed", Name());
      failedTime_ = now;
    } else if (now - failedTime_ > std::chrono::milliseconds(testTimeout_)) {
      failedTimes_.store(0);
      co_return;
    } else {
      int64_t count = before + 1;
      log::Debugln("ProxyGroup: {} failed count: {}", Name(), count);
      if (count >= maxFailedTimes_) {
        log::Warnln("because {} failed multiple times, activate health check", Name());
        trigger = true;
      }
    }
  }
  // The lock is not held across the check: a worker never waits on a mutex
  // across a suspension; providersHealthCheck lets only one run at a time.
  if (trigger) co_await GroupHealthCheck();
}

void GroupBase::onDialSuccess() {
  if (!failedTesting_.load()) failedTimes_.store(0);
}

asio::awaitable<Result<constant::ConnPtr>> GroupBase::dialThrough(constant::ProxyPtr member, Context::Ptr ctx,
                                                                  constant::MetadataPtr metadata, bool count) {
  auto ex = co_await asio::this_coro::executor;
  auto r = co_await member->DialContext(std::move(ctx), std::move(metadata));
  if (!r) {
    if (count) onDialFailed(ex, member->Type(), r.error());
    co_return r;
  }
  constant::ConnPtr c = std::move(*r);
  c->AppendToChains(*this);
  if (count && net::NeedHandshake(c)) {
    std::weak_ptr<GroupBase> weak = self();
    constant::AdapterType tp = member->Type();
    c = callback::NewFirstWriteCallBackConn(std::move(c), [weak, ex, tp](const std::error_code& ec) {
      auto g = weak.lock();
      if (!g) return;
      if (ec) {
        g->onDialFailed(ex, tp, Error(ec));
      } else {
        g->onDialSuccess();
      }
    });
  }
  co_return c;
}

asio::awaitable<Result<constant::PacketConnPtr>> GroupBase::listenPacketThrough(constant::ProxyPtr member,
                                                                          Context::Ptr ctx,
                                                                          constant::MetadataPtr metadata, bool count) {
  auto ex = co_await asio::this_coro::executor;
  auto r = co_await member->ListenPacketContext(std::move(ctx), std::move(metadata));
  if (!r) {
    if (count) onDialFailed(ex, member->Type(), r.error());
    co_return r;
  }
  (*r)->AppendToChains(*this);
  co_return r;
}

std::map<std::string, std::string> GroupBase::baseFields(std::string_view testUrl) {
  std::map<std::string, std::string> m;
  m["type"] = JSONString(constant::String(Type()));
  std::string all = "[";
  bool first = true;
  MemberList members = GetProxies(false);
  for (auto& p : *members) {
    if (!first) all += ",";
    first = false;
    all += JSONString(p->Name());
  }
  all += "]";
  m["all"] = all;
  m["testUrl"] = JSONString(testUrl);
  m["hidden"] = hidden_ ? "true" : "false";
  m["icon"] = JSONString(icon_);
  m["emptyFallback"] = JSONString(emptyFallback_ ? emptyFallback_->Name() : std::string());
  return m;
}

Result<std::string> GroupBase::writeFieldsJSON(const std::map<std::string, std::string>& fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) out += ",";
    first = false;
    out += JSONString(k);
    out += ":";
    out += v;
  }
  out += "}";
  return out;
}

}  // namespace veltrane::adapter::outboundgroup
