// Keeps one provider resource current: the first load from the cached file,
// a bundle file or the source, then a pull loop (HTTP source) or a file
// watch (file source). Content is compared by digest before it is parsed.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/fswatch/fswatch.h"
#include "core/common/runtime/asio.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/hash.h"
#include "core/component/slowdown/slowdown.h"
#include "core/constant/provider/provider.h"
#include "core/log/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::resource {

// An opened bundle file: its whole content and its modification time (the
// zero time when unknown).
struct BundleContent {
  std::vector<uint8_t> Content;
  std::chrono::system_clock::time_point ModTime{};
};
using BundleFile = std::function<Result<BundleContent>()>;

// Reads a whole file with its modification time; an error when it is missing.
Result<BundleContent> ReadFileWithTime(const std::string& path);
// Sets a file's access and modification times to now; errors are ignored.
void TouchFile(const std::string& path);

template <typename V>
class Fetcher : public std::enable_shared_from_this<Fetcher<V>> {
 public:
  using Parser = std::function<Result<V>(std::span<const uint8_t>)>;
  using OnUpdate = std::function<void(const V&)>;
  using TimePoint = std::chrono::system_clock::time_point;

  struct UpdateResult {
    std::optional<V> Value;
    bool Unchanged = false;
  };

  static std::shared_ptr<Fetcher> NewFetcher(std::string name, std::chrono::nanoseconds interval,
                                             constant::provider::VehiclePtr vehicle,
                                             std::optional<BundleFile> bundle, Parser parser,
                                             OnUpdate onUpdate, asio::any_io_executor ex) {
    return std::shared_ptr<Fetcher>(new Fetcher(std::move(name), interval, std::move(vehicle), std::move(bundle),
                                                std::move(parser), std::move(onUpdate), std::move(ex)));
  }

  ~Fetcher() { Close(); }

  std::string Name() const { return name_; }
  constant::provider::VehicleType VehicleType() const { return vehicle_->Type(); }
  TimePoint UpdatedAt() const {
    std::lock_guard lk(mu_);
    return updatedAt_;
  }
  // The number of failed attempts in a row.
  uint64_t Failures() const { return static_cast<uint64_t>(backoff_.Attempt()); }

  asio::awaitable<Result<V>> Initial() {
    // Cached file.
    if (auto cached = ReadFileWithTime(vehicle_->Path()); cached) {
      auto h = utils::MakeHash(std::span<const uint8_t>(cached->Content));
      auto r = co_await loadBuf(std::move(cached->Content), h, false);
      setUpdatedAt(cached->ModTime);
      if (r && r->Value) {
        if (Error e = startPullLoop(interval_ < std::chrono::system_clock::now() - cached->ModTime)) co_return e;
        co_return std::move(*r->Value);
      }
    }
    // Bundle file.
    if (bundle_) {
      auto b = (*bundle_)();
      if (!b) {
        log::Warnln("[Provider] {} read bundle file error: {}", name_, b.error().Message());
      } else {
        auto h = utils::MakeHash(std::span<const uint8_t>(b->Content));
        auto r = co_await loadBuf(std::move(b->Content), h, true);
        if (r && r->Value) {
          setUpdatedAt(b->ModTime);
          log::Infoln("[Provider] {} extract successful from bundle file", name_);
          bool force = b->ModTime == TimePoint{} || interval_ < std::chrono::system_clock::now() - b->ModTime;
          if (Error e = startPullLoop(force)) co_return e;
          co_return std::move(*r->Value);
        }
        // No conditional over strings in this coroutine: g++ 12 frees its
        // temporary wrongly.
        std::string why = "content unchanged";
        if (!r) why = r.error().Message();
        log::Warnln("[Provider] {} read bundle file error: {}", name_, why);
      }
    }
    // Source.
    auto r = co_await Update();
    if (Error e = startPullLoop(false)) co_return e;
    if (!r) co_return r.error();
    if (!r->Value) co_return Error::New(fmt::format("{}: no content", name_));
    co_return std::move(*r->Value);
  }

  // One read of the source and, when the content is new, its application.
  asio::awaitable<Result<UpdateResult>> Update() {
    utils::HashType old;
    {
      std::lock_guard lk(mu_);
      old = hash_;
    }
    auto c = co_await vehicle_->Read(stop_, old);
    if (!c) {
      backoff_.AddAttempt();
      co_return c.error();
    }
    co_return co_await loadBuf(std::move(c->Content), c->Hash,
                               vehicle_->Type() != constant::provider::VehicleType::kFile);
  }

  void Close() {
    cancel_();
    std::shared_ptr<fswatch::Watcher> w;
    {
      std::lock_guard lk(mu_);
      w = std::move(watcher_);
    }
    if (w) w->Close();
  }

 private:
  Fetcher(std::string name, std::chrono::nanoseconds interval, constant::provider::VehiclePtr vehicle,
          std::optional<BundleFile> bundle, Parser parser, OnUpdate onUpdate, asio::any_io_executor ex)
      : name_(std::move(name)),
        interval_(interval),
        vehicle_(std::move(vehicle)),
        bundle_(std::move(bundle)),
        parser_(std::move(parser)),
        onUpdate_(std::move(onUpdate)),
        ex_(std::move(ex)),
        backoff_(2.0, false, std::min<std::chrono::nanoseconds>(interval, std::chrono::seconds(10)), interval) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    stop_ = ctx;
    cancel_ = cancel;
  }

  void setUpdatedAt(TimePoint t) {
    std::lock_guard lk(mu_);
    updatedAt_ = t;
  }

  // The vehicles' writers complete without suspending, so the apply lock is
  // never held across a real suspension.
  asio::awaitable<Result<UpdateResult>> loadBuf(std::vector<uint8_t> content, utils::HashType digest, bool store) {
    std::unique_lock lk(applyMu_);
    auto now = std::chrono::system_clock::now();
    {
      std::lock_guard l2(mu_);
      if (digest.Equal(hash_)) {
        if (store) TouchFile(vehicle_->Path());
        updatedAt_ = now;
        backoff_.Reset();
        co_return UpdateResult{std::nullopt, true};
      }
    }
    auto parsed = parser_(std::span<const uint8_t>(content));
    if (!parsed) {
      backoff_.AddAttempt();
      co_return parsed.error();
    }
    backoff_.Reset();
    if (store) {
      Error e = co_await vehicle_->Write(std::move(content));
      if (e) co_return e;
    }
    {
      std::lock_guard l2(mu_);
      updatedAt_ = now;
      hash_ = digest;
    }
    if (onUpdate_) onUpdate_(*parsed);
    co_return UpdateResult{std::move(*parsed), false};
  }

  asio::awaitable<void> updateWithLog() {
    auto r = co_await Update();
    if (!r) {
      log::Errorln("[Provider] {} pull error: {}", name_, r.error().Message());
    } else if (r->Unchanged) {
      log::Debugln("[Provider] {}'s content doesn't change", name_);
    } else {
      log::Infoln("[Provider] {}'s content update", name_);
    }
  }

  Error startPullLoop(bool force) {
    if (vehicle_->Type() != constant::provider::VehicleType::kFile) {
      if (interval_.count() > 0) {
        runtime::Spawn(ex_, pullLoop(this->shared_from_this(), force), "provider-pull");
      }
      return {};
    }
    std::weak_ptr<Fetcher> weak = this->weak_from_this();
    auto w = fswatch::Watcher::Start(ex_, {vehicle_->Path()}, [weak, ex = ex_](const std::string&) {
      if (auto self = weak.lock()) {
        runtime::Spawn(ex, watchReload(self), "provider-reload");
      }
    });
    if (!w) return w.error();
    std::lock_guard lk(mu_);
    watcher_ = *w;
    return {};
  }

  static asio::awaitable<void> watchReload(std::shared_ptr<Fetcher> self) { co_await self->updateWithLog(); }

  std::chrono::nanoseconds backoffDelay() const {
    return backoff_.ForAttempt(backoff_.Attempt());
  }

  static asio::awaitable<void> pullLoop(std::shared_ptr<Fetcher> self, bool force) {
    using namespace std::chrono;
    const nanoseconds I = self->interval_;
    nanoseconds wait;
    TimePoint at = self->UpdatedAt();
    if (at == TimePoint{}) {
      wait = nanoseconds(0);
    } else {
      wait = std::min(I, I - duration_cast<nanoseconds>(system_clock::now() - at));
    }
    if (force) {
      log::Warnln("[Provider] {} not updated for a long time, force refresh", self->name_);
      co_await self->updateWithLog();
    }
    if (self->backoff_.Attempt() > 0) wait = std::min(wait, self->backoffDelay());
    Context::Ptr stop = self->stop_;
    // Hold the fetcher only while working, so dropping it ends the loop too.
    std::weak_ptr<Fetcher> weak = self;
    self.reset();
    for (;;) {
      Error e = co_await slowdown::SleepContext(stop, std::max(wait, nanoseconds(0)));
      if (e || stop->Done()) co_return;
      auto s = weak.lock();
      if (!s) co_return;
      co_await s->updateWithLog();
      wait = I;
      if (s->backoff_.Attempt() > 0) wait = std::min(I, s->backoffDelay());
    }
  }

  std::string name_;
  std::chrono::nanoseconds interval_;
  constant::provider::VehiclePtr vehicle_;
  std::optional<BundleFile> bundle_;
  Parser parser_;
  OnUpdate onUpdate_;
  asio::any_io_executor ex_;
  Context::Ptr stop_;
  Context::CancelFunc cancel_;

  mutable std::mutex mu_;  // hash_, updatedAt_, watcher_
  std::mutex applyMu_;     // the loadBuf step
  utils::HashType hash_;
  TimePoint updatedAt_{};
  std::shared_ptr<fswatch::Watcher> watcher_;
  slowdown::Backoff backoff_;
};

}  // namespace veltrane::resource
