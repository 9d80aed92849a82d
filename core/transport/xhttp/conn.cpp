#include "core/transport/xhttp/conn.h"

#include "core/transport/xhttp/clock.h"

#include <algorithm>

namespace veltrane::transport::xhttp {

namespace {

class connReader final : public ReadCloser {
 public:
  explicit connReader(net::ConnPtr c) : c_(std::move(c)) {}
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  std::error_code Close() override { return c_->Close(); }

 private:
  net::ConnPtr c_;
};

class connWriter final : public WriteCloser {
 public:
  explicit connWriter(net::ConnPtr c) : c_(std::move(c)) {}
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  std::error_code Close() override { return c_->Close(); }

 private:
  net::ConnPtr c_;
};

}  // namespace

std::shared_ptr<ReadCloser> ConnReader(net::ConnPtr c) { return std::make_shared<connReader>(std::move(c)); }
std::shared_ptr<WriteCloser> ConnWriter(net::ConnPtr c) { return std::make_shared<connWriter>(std::move(c)); }

Conn::Conn(asio::any_io_executor ex, std::shared_ptr<WriteCloser> writer, std::shared_ptr<ReadCloser> reader,
           std::function<void()> onClose, std::shared_ptr<httputils::NetAddr> addr)
    : ex_(std::move(ex)),
      writer_(std::move(writer)),
      reader_(std::move(reader)),
      onClose_(std::move(onClose)),
      addr_(addr ? std::move(addr) : std::make_shared<httputils::NetAddr>()) {}

namespace {

// Timers are owned by their own wait, so none outlives its executor's
// context; others hold them weakly to cancel them there.
void CancelOn(const asio::any_io_executor& ex, const std::weak_ptr<asio::steady_timer>& weak) {
  asio::post(ex, [weak] {
    if (auto t = weak.lock()) t->cancel();
  });
}

}  // namespace

Conn::~Conn() {
  std::lock_guard lk(mu_);
  CancelOn(ex_, deadline_);
}

asio::awaitable<net::IoResult> Conn::Read(std::span<uint8_t> b) { return reader_->Read(b); }
asio::awaitable<net::IoResult> Conn::Write(std::span<const uint8_t> b) { return writer_->Write(b); }

std::error_code Conn::Close() {
  const std::error_code we = writer_->Close();
  const std::error_code re = reader_->Close();
  std::call_once(onCloseOnce_, [&] {
    if (onClose_) std::exchange(onClose_, nullptr)();
  });
  return we ? we : re;
}

void Conn::SetDeadline(net::TimePoint t) {
  std::lock_guard lk(mu_);
  CancelOn(ex_, deadline_);
  deadline_.reset();
  if (t == net::kNoDeadline) return;
  // A timer per setting: the old one may still be firing on the executor.
  auto timer = std::make_shared<asio::steady_timer>(ex_, t);
  std::weak_ptr<net::Conn> weak = weak_from_this();
  timer->async_wait([weak, timer](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->Close();
  });
  deadline_ = timer;
}

// ---- clocks

namespace {

class steadyHandle final : public TimerHandle {
 public:
  steadyHandle(asio::any_io_executor ex, std::weak_ptr<asio::steady_timer> t) : ex_(std::move(ex)), t_(std::move(t)) {}
  bool Stop() override {
    if (fired_.exchange(true)) return false;
    CancelOn(ex_, t_);
    return true;
  }
  std::atomic<bool> fired_{false};

 private:
  asio::any_io_executor ex_;
  std::weak_ptr<asio::steady_timer> t_;
};

class steadyClock final : public Clock {
 public:
  std::shared_ptr<TimerHandle> AfterFunc(const asio::any_io_executor& ex, std::chrono::nanoseconds d,
                                         std::function<void()> fn) override {
    auto t = std::make_shared<asio::steady_timer>(ex, std::chrono::duration_cast<asio::steady_timer::duration>(d));
    auto h = std::make_shared<steadyHandle>(ex, t);
    t->async_wait([h, t, fn = std::move(fn)](boost::system::error_code ec) {
      if (ec || h->fired_.exchange(true)) return;
      fn();
    });
    return h;
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const auto c = std::make_shared<steadyClock>();
  return c;
}

struct ManualClock::Entry final : TimerHandle {
  asio::any_io_executor ex;
  std::chrono::nanoseconds at;
  std::function<void()> fn;
  std::atomic<bool> done{false};
  bool Stop() override { return !done.exchange(true); }
};

std::shared_ptr<TimerHandle> ManualClock::AfterFunc(const asio::any_io_executor& ex, std::chrono::nanoseconds d,
                                                    std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->ex = ex;
  e->fn = std::move(fn);
  std::lock_guard lk(mu_);
  e->at = now_ + d;
  entries_.push_back(e);
  return e;
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::lock_guard lk(mu_);
    now_ += d;
    auto it = std::stable_partition(entries_.begin(), entries_.end(), [&](const auto& e) { return e->at > now_; });
    due.assign(it, entries_.end());
    entries_.erase(it, entries_.end());
  }
  for (auto& e : due) {
    if (e->done.exchange(true)) continue;
    asio::post(e->ex, std::move(e->fn));
  }
}

size_t ManualClock::Pending() const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e->done.load(); }));
}

}  // namespace veltrane::transport::xhttp
