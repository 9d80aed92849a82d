#include "core/tunnel/statistic/manager.h"

#include "core/common/memory/memory.h"
#include "core/common/runtime/runtime.h"
#include "core/common/textfmt/textfmt.h"
#include "core/constant/json.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace veltrane::tunnel::statistic {
namespace {

boost::json::value ChainJSON(const constant::Chain& c) {
  if (c.empty()) return nullptr;
  boost::json::array a;
  a.reserve(c.size());
  for (const auto& s : c) a.emplace_back(s);
  return a;
}

boost::json::object InfoJSON(const TrackerInfo& t) {
  boost::json::object o;
  o.reserve(9);
  o["id"] = t.UUID.String();
  if (t.Metadata) {
    o["metadata"] = constant::ToJSON(*t.Metadata);
  } else {
    o["metadata"] = nullptr;
  }
  o["upload"] = t.UploadTotal.Load();
  o["download"] = t.DownloadTotal.Load();
  o["start"] = textfmt::FormatTime(t.Start, textfmt::Fraction::kTrimmed);
  o["chains"] = ChainJSON(t.Chain);
  o["providerChains"] = ChainJSON(t.ProviderChain);
  o["rule"] = t.Rule;
  o["rulePayload"] = t.RulePayload;
  return o;
}

// The resident set of a process from /proc/<pid>/statm (its second field,
// in pages); nothing when it cannot be read.
std::optional<uint64_t> ResidentBytes(int32_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (got != 2) return std::nullopt;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page);
}

asio::awaitable<void> TickLoop(Manager* m) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    co_await timer.async_wait(use_nothrow);
    m->Tick();
  }
}

}  // namespace

std::string TrackerInfo::MarshalJSON() const { return boost::json::serialize(InfoJSON(*this)); }

std::string Snapshot::MarshalJSON() const {
  boost::json::object o;
  o.reserve(4);
  o["downloadTotal"] = DownloadTotal;
  o["uploadTotal"] = UploadTotal;
  if (Connections.empty()) {
    o["connections"] = nullptr;
  } else {
    boost::json::array a;
    a.reserve(Connections.size());
    for (const auto& c : Connections) a.emplace_back(InfoJSON(*c));
    o["connections"] = std::move(a);
  }
  o["memory"] = Memory;
  if (ClosedSeq) {
    o["closedSeq"] = *ClosedSeq;
    boost::json::array a;
    a.reserve(Closed.size());
    for (const auto& c : Closed) a.emplace_back(InfoJSON(*c));
    o["closed"] = std::move(a);
  }
  return boost::json::serialize(o);
}

bool LoadFall::Observe(int64_t live) {
  peak_ = std::max(peak_, live);
  if (peak_ < floor_ || live * 4 > peak_) {
    fell_ = false;
    return false;
  }
  if (!fell_) {
    fell_ = true;
    return false;
  }
  fell_ = false;
  peak_ = live;
  return true;
}

Manager::Manager(int32_t pid) : pid_(pid) {}

void Manager::Join(TrackerPtr t) {
  const utils::UUID id = t->Info()->UUID;
  connections_.Store(id, std::move(t));
}

void Manager::Leave(const utils::UUID& id) {
  auto [t, found] = connections_.LoadAndDelete(id);
  if (!found || !t) return;
  std::lock_guard lock(closedMu_);
  closed_.emplace_back(++closedSeq_, t->Info());
  if (closed_.size() > kClosedKept) closed_.pop_front();
}

TrackerPtr Manager::Get(const std::string& id) const {
  // Only the canonical text names a connection, as when it was the key.
  auto uuid = utils::ParseUUID(id);
  if (!uuid || uuid->String() != id) return nullptr;
  return connections_.Load(*uuid).first;
}

void Manager::Range(const std::function<bool(const TrackerPtr&)>& visit) const {
  connections_.Range([&](const utils::UUID&, const TrackerPtr& t) { return visit(t); });
}

std::pair<int64_t, int64_t> Manager::Now() const {
  return {upBlip_.load(std::memory_order_relaxed), downBlip_.load(std::memory_order_relaxed)};
}

std::pair<int64_t, int64_t> Manager::Total() const {
  int64_t up = 0, down = 0;
  for (size_t i = 0; i < kSlots; ++i) {
    up += counts_[i].up.load(std::memory_order_relaxed);
    down += counts_[i].down.load(std::memory_order_relaxed);
  }
  return {up, down};
}

uint64_t Manager::Memory() {
  if (auto rss = ResidentBytes(pid_)) memory_.store(*rss, std::memory_order_relaxed);
  return memory_.load(std::memory_order_relaxed);
}

statistic::Snapshot Manager::Snapshot(std::optional<uint64_t> closedAfter) const {
  statistic::Snapshot s;
  // The totals before any connection: a reader may find a connection ahead
  // of them by what came in meanwhile, never behind.
  auto [up, down] = Total();
  s.UploadTotal = up;
  s.DownloadTotal = down;
  // The closed ones first: one that closes meanwhile is then in the next
  // reply's closed list, never in neither.
  if (closedAfter) {
    std::lock_guard lock(closedMu_);
    s.ClosedSeq = closedSeq_;
    auto it = std::lower_bound(closed_.begin(), closed_.end(), *closedAfter + 1,
                               [](const auto& e, uint64_t seq) { return e.first < seq; });
    for (; it != closed_.end(); ++it) s.Closed.push_back(it->second);
  }
  Range([&](const TrackerPtr& t) {
    s.Connections.push_back(t->Info());
    return true;
  });
  s.Memory = memory_.load(std::memory_order_relaxed);
  return s;
}

void Manager::Tick() {
  auto [up, down] = Total();
  upBlip_.store(up - upTicked_, std::memory_order_relaxed);
  downBlip_.store(down - downTicked_, std::memory_order_relaxed);
  upTicked_ = up;
  downTicked_ = down;
  if (fall_.Observe(connections_.Size()) && onLoadFall_) onLoadFall_();
}

void Manager::StartTicker(asio::any_io_executor ex) { runtime::Spawn(ex, TickLoop(this), "statistic ticker"); }

Manager& DefaultManager() {
  // Never destroyed: its ticker runs until the process exits.
  static Manager* m = [] {
    auto* made = new Manager(static_cast<int32_t>(::getpid()));
    made->OnLoadFall(memory::ReleaseFree);
    made->StartTicker(runtime::BackgroundExecutor());
    return made;
  }();
  return *m;
}

}  // namespace veltrane::tunnel::statistic
