#include "core/common/runtime/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>

namespace veltrane::runtime {
namespace {

// Workers take the slots from 0; other threads the ones after them.
std::atomic<size_t> g_next_slot{64};
thread_local size_t t_slot = SIZE_MAX;

}  // namespace

size_t UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

size_t ThreadSlot() {
  if (t_slot == SIZE_MAX) t_slot = g_next_slot.fetch_add(1, std::memory_order_relaxed);
  return t_slot;
}

Workers::Workers(size_t threads) {
  if (threads == 0) threads = UsableCPUs();
  for (size_t i = 0; i < threads; ++i) {
    // One thread per context: the concurrency hint lets Asio skip locking.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
  }
}

namespace {

// execution_context::shutdown is protected; reached through a derived
// class's name, it applies to any io_context.
struct ContextShutdown : asio::io_context {
  static void Run(asio::io_context& c) { (c.*&ContextShutdown::shutdown)(); }
};

}  // namespace

Workers::~Workers() {
  Stop();
  Join();
  // A task left on one worker may hold what closes on another as it goes
  // (an HTTP/2 stream posts its close to its session's worker). Every
  // context is shut down, destroying its tasks, before any is freed: a
  // close posted to a context already shut down waits there and goes with
  // the context's next shutdown. The second round takes what the first
  // round's tasks posted back.
  for (int round = 0; round < 2; ++round) {
    for (auto& ctx : contexts_) ContextShutdown::Run(*ctx);
  }
}

asio::any_io_executor Workers::Next() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->get_executor();
}

void Workers::Start() {
  if (!threads_.empty()) return;
  for (size_t i = 0; i < contexts_.size(); ++i) {
    asio::io_context* c = contexts_[i].get();
    guards_.push_back(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        c->get_executor()));
    threads_.emplace_back([c, i] {
      char name[16];
      std::snprintf(name, sizeof name, "worker-%zu", i);
      pthread_setname_np(pthread_self(), name);
      t_slot = i;
      c->run();
    });
  }
}

void Workers::Stop() {
  guards_.clear();
  for (auto& ctx : contexts_) ctx->stop();
}

void Workers::Join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

namespace {

struct Background {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread thread{[this] {
    pthread_setname_np(pthread_self(), "background");
    ctx.run();
  }};
  ~Background() {
    guard.reset();
    ctx.stop();
    if (thread.joinable()) thread.join();
  }
};

std::mutex g_hook_mu;
FailureHook& Hook() {
  static FailureHook h;
  return h;
}

}  // namespace

asio::any_io_executor BackgroundExecutor() {
  // Never destroyed: timers may still be posted to it while the process exits.
  static Background* bg = new Background();
  return bg->ctx.get_executor();
}

void SetFailureHook(FailureHook hook) {
  std::lock_guard lk(g_hook_mu);
  Hook() = std::move(hook);
}

void ReportFailure(const std::string& name, std::exception_ptr ep) {
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  FailureHook h;
  {
    std::lock_guard lk(g_hook_mu);
    h = Hook();
  }
  if (h) {
    h(name, what);
  } else {
    std::fprintf(stderr, "%s failed: %s\n", name.c_str(), what.c_str());
  }
}

void AsyncEvent::Set() {
  std::vector<std::shared_ptr<asio::steady_timer>> w;
  {
    std::lock_guard lk(mu_);
    set_ = true;
    w.swap(waiters_);
  }
  cv_.notify_all();
  // The handler takes the only reference we hold, so a timer is never
  // destroyed here, on a thread that may outlive its io_context.
  for (auto& t : w) {
    auto ex = t->get_executor();
    asio::post(ex, [t = std::move(t)] { t->cancel(); });
  }
}

void AsyncEvent::Reset() {
  std::lock_guard lk(mu_);
  set_ = false;
}

bool AsyncEvent::IsSet() const {
  std::lock_guard lk(mu_);
  return set_;
}

asio::awaitable<std::error_code> AsyncEvent::Wait() {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  {
    std::lock_guard lk(mu_);
    if (set_) co_return std::error_code{};
    waiters_.push_back(timer);
  }
  for (;;) {
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lk(mu_);
    if (set_) co_return std::error_code{};
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      std::erase(waiters_, timer);
      co_return make_error_code(asio::error::operation_aborted);
    }
    // Woken by a Set that a Reset undid before we looked: wait again.
    if (std::find(waiters_.begin(), waiters_.end(), timer) == waiters_.end()) waiters_.push_back(timer);
    timer->expires_at(asio::steady_timer::time_point::max());
  }
}

bool AsyncEvent::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [this] { return set_; });
}

}  // namespace veltrane::runtime
