#include "app/runtime/task.h"

#include "app/logging/log.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>

namespace tamrix::runtime {
namespace detail {

struct TaskState {
  explicit TaskState(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched on the strand only
  std::atomic<bool> finished{false};
  std::atomic<bool> aborted{false};
  Notifier done;
};

}  // namespace detail

namespace {

bool IsCancellation(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

std::string What(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

}  // namespace

TaskHandle TaskHandle::Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  TaskHandle h;
  h.s_ = std::make_shared<detail::TaskState>(ex);
  auto s = h.s_;
  asio::co_spawn(s->strand, std::move(task),
                 asio::bind_cancellation_slot(s->signal.slot(), [s, name = std::move(name)](std::exception_ptr ep) {
                   if (ep) {
                     if (IsCancellation(ep)) {
                       s->aborted = true;
                     } else {
                       log::Error("tamrix::runtime", "task failed", {{"task", name}, {"error", What(ep)}});
                     }
                   }
                   s->finished = true;
                   s->done.Close();
                 }));
  return h;
}

void TaskHandle::Abort() const {
  if (!s_) return;
  auto s = s_;
  asio::post(s->strand, [s] { s->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::IsFinished() const { return !s_ || s_->finished.load(); }
bool TaskHandle::WasAborted() const { return s_ && s_->aborted.load(); }

asio::awaitable<void> TaskHandle::Join() const {
  if (!s_) co_return;
  auto s = s_;
  co_await s->done.WaitPast(s->done.Version());
}

void TaskSet::Spawn(asio::awaitable<void> task, std::string name) {
  auto h = TaskHandle::Spawn(ex_, std::move(task), std::move(name));
  std::lock_guard lk(mu_);
  std::erase_if(tasks_, [](const TaskHandle& t) { return t.IsFinished(); });
  tasks_.push_back(std::move(h));
}

void TaskSet::AbortAll() {
  std::vector<TaskHandle> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.Abort();
}

size_t TaskSet::Running() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.IsFinished() ? 0 : 1;
  return n;
}

}  // namespace tamrix::runtime
