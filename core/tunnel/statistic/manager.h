// The engine's traffic statistics: byte totals, per-second rates and the
// table of live tracked connections that the control API lists and closes.
// Nothing here takes a lock on the data path: the totals are kept per
// thread (each worker adds to a cache line of its own) and summed when
// read, and the table is the sharded concurrent map. A closing takes one
// short lock to keep its record among the last closed ones.
#pragma once

#include "core/common/atomic/atomic.h"
#include "core/common/runtime/asio.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/uuid.h"
#include "core/common/xsync/map.h"
#include "core/constant/metadata.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace veltrane::constant {
class ProxyAdapter;
}

namespace veltrane::tunnel::statistic {

// The record of one tracked connection, shared by its tracker and by the
// snapshots that list it. Only the two counters change after creation.
struct TrackerInfo {
  utils::UUID UUID;
  // The tunnel's record; it must not change once the tracker has joined,
  // since snapshots read it from other threads.
  constant::MetadataPtr Metadata;
  atomic::Int64 UploadTotal;
  atomic::Int64 DownloadTotal;
  std::chrono::system_clock::time_point Start;
  constant::Chain Chain;
  constant::Chain ProviderChain;
  std::string Rule;         // the matched rule's type text, "" without a rule
  std::string RulePayload;  // "" without a rule

  // {"id","metadata","upload","download","start","chains","providerChains",
  //  "rule","rulePayload"} in this order; empty chains are null.
  std::string MarshalJSON() const;
};
using TrackerInfoPtr = std::shared_ptr<TrackerInfo>;

// What both tracker kinds offer the manager and its users.
class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void AppendToChains(const constant::ProxyAdapter& adapter) = 0;
  virtual const constant::Chain& Chains() const = 0;
  // Leaves the manager, then closes the wrapped connection.
  virtual std::error_code Close() = 0;
  // Close for a user who ends the connection: both sides end at once, by a
  // reset where they are sockets, and whatever they still hold unsent is
  // dropped rather than delivered.
  virtual std::error_code Abort() { return Close(); }
  // The UUID's text, the connection's name in the control API.
  virtual std::string ID() const = 0;
  virtual const TrackerInfoPtr& Info() const = 0;
  virtual const constant::Chain& ProviderChains() const = 0;
  virtual std::string RemoteDestination() const = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

// The connections route's body.
struct Snapshot {
  int64_t DownloadTotal = 0;
  int64_t UploadTotal = 0;
  // One entry per open tracker, in no fixed order; JSON null when empty.
  std::vector<TrackerInfoPtr> Connections;
  uint64_t Memory = 0;
  // Asked for with a cursor only: the number of the latest closing, and
  // the connections that closed after the cursor with their final counts,
  // oldest first (as many as are still kept).
  std::optional<uint64_t> ClosedSeq;
  std::vector<TrackerInfoPtr> Closed;

  // {"downloadTotal","uploadTotal","connections","memory"} in this order,
  // then "closedSeq" and "closed" (an array) when asked for.
  std::string MarshalJSON() const;
};

// Tells from the live connection count when a load has ended: the count
// has fallen to a quarter of its peak since the last release (a peak of at
// least floor) and is still there a tick later, by when what the load's
// connections held has been freed. The allocator keeps freed memory in its
// per-thread arenas, out of reach of the system, until it is asked to
// hand it back.
class LoadFall {
 public:
  explicit LoadFall(int64_t floor = 64) : floor_(floor) {}
  // One tick's count; true when the freed memory should go back now.
  bool Observe(int64_t live);

 private:
  int64_t floor_;
  int64_t peak_ = 0;
  bool fell_ = false;
};

class Manager {
 public:
  // Zero counters, the process id for memory measurement, no ticker: the
  // default manager starts one; a test drives Tick itself.
  explicit Manager(int32_t pid);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stores t under its record's UUID, replacing an entry with that UUID.
  void Join(TrackerPtr t);
  // Removes the entry under id and keeps its record among the closed ones;
  // nothing when absent.
  void Leave(const utils::UUID& id);
  // The tracker whose ID is id, or none.
  TrackerPtr Get(const std::string& id) const;
  // Visits the open trackers until visit returns false; trackers may join
  // and leave meanwhile (also from inside visit).
  void Range(const std::function<bool(const TrackerPtr&)>& visit) const;

  void PushUploaded(int64_t n) { Cell().up.fetch_add(n, std::memory_order_relaxed); }
  void PushDownloaded(int64_t n) { Cell().down.fetch_add(n, std::memory_order_relaxed); }
  // Bytes per second (up, down): the counts of the last whole tick.
  std::pair<int64_t, int64_t> Now() const;
  // Bytes since the start (up, down).
  std::pair<int64_t, int64_t> Total() const;
  // Measures the resident memory of the process and returns it; a failed
  // measurement returns the last good figure (0 before any).
  uint64_t Memory();
  // The live table and the totals; memory as last measured. With a cursor,
  // also the connections that closed after that closing number: a reader
  // that polls with the number it was last given sees every connection's
  // last bytes, also of one that opened and closed between two polls.
  statistic::Snapshot Snapshot(std::optional<uint64_t> closedAfter = std::nullopt) const;

  // One rate tick: the bytes counted since the previous tick become the
  // current rates. Only the ticker (or a test) calls it.
  void Tick();
  // Runs Tick every second on ex for the life of the process.
  void StartTicker(asio::any_io_executor ex);
  // Run by Tick when the live count shows a load has ended (LoadFall); set
  // before the ticker starts. The default manager's releases free memory.
  void OnLoadFall(std::function<void()> f) { onLoadFall_ = std::move(f); }

 private:
  // One thread's share of the totals, on a cache line of its own.
  struct alignas(64) Counts {
    std::atomic<int64_t> up{0};
    std::atomic<int64_t> down{0};
  };
  // Workers have slots 0 and up, other threads from 64: 128 keeps them
  // apart in an engine of up to 64 workers.
  static constexpr size_t kSlots = 128;
  Counts& Cell() { return counts_[runtime::ThreadSlot() % kSlots]; }

  // By UUID rather than its text: every live connection has an entry.
  xsync::Map<utils::UUID, TrackerPtr> connections_;
  // The latest closings, numbered from 1; at most kClosedKept.
  static constexpr size_t kClosedKept = 4096;
  mutable std::mutex closedMu_;
  std::deque<std::pair<uint64_t, TrackerInfoPtr>> closed_;
  uint64_t closedSeq_ = 0;
  std::unique_ptr<Counts[]> counts_{new Counts[kSlots]};
  // The rates of the last tick, and the totals then (the ticker's alone).
  std::atomic<int64_t> upBlip_{0}, downBlip_{0};
  int64_t upTicked_ = 0, downTicked_ = 0;
  LoadFall fall_;
  std::function<void()> onLoadFall_;
  int32_t pid_;
  std::atomic<uint64_t> memory_{0};
};

// The engine's one manager, made and ticking from its first use.
Manager& DefaultManager();

}  // namespace veltrane::tunnel::statistic
