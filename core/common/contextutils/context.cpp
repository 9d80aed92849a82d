#include "core/common/contextutils/context.h"

#include "core/common/runtime/runtime.h"

#include <boost/asio/as_tuple.hpp>

#include <map>
#include <vector>

namespace veltrane {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::WithCause("context deadline exceeded", Error(NetErrc::timeout));

struct Context::Node : std::enable_shared_from_this<Context::Node> {
  struct Listener {
    asio::any_io_executor ex;
    std::function<void()> fn;
  };

  std::shared_ptr<Node> parent;   // for values and inherited deadlines
  Node* source = nullptr;         // the node whose end this node follows (itself when cancellable)
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::optional<Clock::time_point> deadline;

  std::mutex mu;
  bool done = false;
  Error err;
  Error cause;  // what the canceller gave, else err
  uint64_t next_id = 1;
  std::map<uint64_t, Listener> listeners;
  std::map<uint64_t, std::weak_ptr<Node>> children;
  std::shared_ptr<asio::steady_timer> timer;
  // Where this node is entered in its cancellable ancestor's children.
  std::weak_ptr<Node> up;
  uint64_t up_id = 0;

  ~Node() {
    Unlink();
    if (timer) asio::post(timer->get_executor(), [t = timer] { t->cancel(); });
  }

  void Unlink() {
    if (auto u = up.lock()) {
      std::lock_guard lk(u->mu);
      u->children.erase(up_id);
    }
    up.reset();
  }

  // Ends this node and, synchronously, every cancellable descendant; the
  // descendants take this node's cause.
  void Cancel(const Error& why, const Error& givenCause = {}) {
    Error c = givenCause ? givenCause : why;
    std::map<uint64_t, Listener> fire;
    std::map<uint64_t, std::weak_ptr<Node>> kids;
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = why;
      cause = c;
      fire.swap(listeners);
      kids.swap(children);
      t = std::move(timer);
    }
    Unlink();
    if (t) asio::post(t->get_executor(), [t] { t->cancel(); });
    for (auto& [id, k] : kids) {
      if (auto kid = k.lock()) kid->Cancel(why, c);
    }
    for (auto& [id, l] : fire) asio::post(l.ex, std::move(l.fn));
  }
};

Context::~Context() = default;

namespace {

Context::Node* SourceOf(const std::shared_ptr<Context::Node>& n) { return n ? n->source : nullptr; }

}  // namespace

Context::Ptr Context::Background() {
  static Ptr bg = Make(std::make_shared<Node>());
  return bg;
}

std::pair<Context::Ptr, Context::CancelFunc> Context::WithCancel(const Ptr& parent) {
  // Not make_shared: the cancel function and timers hold the node weakly,
  // and a weak reference would keep a shared block's memory.
  auto n = std::shared_ptr<Node>(new Node());
  n->parent = parent->node_;
  n->source = n.get();
  n->deadline = parent->Deadline();
  if (Node* up = SourceOf(parent->node_)) {
    std::unique_lock lk(up->mu);
    if (up->done) {
      Error why = up->err;
      Error cause = up->cause;
      lk.unlock();
      n->Cancel(why, cause);
    } else {
      n->up_id = up->next_id++;
      n->up = up->shared_from_this();
      up->children.emplace(n->up_id, n);
    }
  }
  std::weak_ptr<Node> weak = n;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled);
  };
  return {Make(std::move(n)), std::move(cancel)};
}

std::pair<Context::Ptr, Context::CancelCauseFunc> Context::WithCancelCause(const Ptr& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  std::weak_ptr<Node> weak = ctx->node_;
  CancelCauseFunc withCause = [weak](const Error& cause) {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled, cause);
  };
  return {ctx, std::move(withCause)};
}

std::pair<Context::Ptr, Context::CancelFunc> Context::WithDeadline(const Ptr& parent, Clock::time_point d,
                                                                   asio::any_io_executor timerExecutor) {
  auto cur = parent->Deadline();
  if (cur && *cur <= d) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  auto& n = ctx->node_;
  n->deadline = d;
  if (d <= Clock::now()) {
    n->Cancel(ErrDeadlineExceeded);
    return {ctx, cancel};
  }
  auto t = std::make_shared<asio::steady_timer>(timerExecutor ? timerExecutor : runtime::BackgroundExecutor(), d);
  {
    std::lock_guard lk(n->mu);
    if (!n->done) n->timer = t;
  }
  std::weak_ptr<Node> weak = n;
  t->async_wait([weak, t](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded);
  });
  return {ctx, cancel};
}

std::pair<Context::Ptr, Context::CancelFunc> Context::WithTimeout(const Ptr& parent, Clock::duration t,
                                                                  asio::any_io_executor timerExecutor) {
  return WithDeadline(parent, Clock::now() + t, std::move(timerExecutor));
}

Context::Ptr Context::WithValue(const Ptr& parent, const void* key, std::shared_ptr<const void> value) {
  auto n = std::make_shared<Node>();
  n->parent = parent->node_;
  n->source = SourceOf(parent->node_);
  n->key = key;
  n->value = std::move(value);
  n->deadline = parent->Deadline();
  return Make(std::move(n));
}

bool Context::CanEnd() const { return node_->source != nullptr; }

bool Context::Done() const {
  Node* s = node_->source;
  if (s == nullptr) return false;
  std::lock_guard lk(s->mu);
  return s->done;
}

Error Context::Err() const {
  Node* s = node_->source;
  if (s == nullptr) return {};
  std::lock_guard lk(s->mu);
  return s->err;
}

Error Context::Cause() const {
  Node* s = node_->source;
  if (s == nullptr) return {};
  std::lock_guard lk(s->mu);
  return s->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_->deadline; }

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key && key != nullptr) return n->value;
  }
  return nullptr;
}

std::shared_ptr<Context::AfterFuncHandle> Context::AfterFunc(asio::any_io_executor ex, std::function<void()> fn) {
  Node* s = node_->source;
  if (s == nullptr) return std::make_shared<AfterFuncHandle>(std::weak_ptr<Node>(), 0);
  std::unique_lock lk(s->mu);
  if (s->done) {
    lk.unlock();
    asio::post(ex, std::move(fn));
    return std::make_shared<AfterFuncHandle>(std::weak_ptr<Node>(), 0);
  }
  uint64_t id = s->next_id++;
  s->listeners.emplace(id, Node::Listener{std::move(ex), std::move(fn)});
  return std::make_shared<AfterFuncHandle>(s->shared_from_this(), id);
}

bool Context::AfterFuncHandle::Stop() {
  auto n = node_.lock();
  if (!n) return false;
  std::lock_guard lk(n->mu);
  return n->listeners.erase(id_) > 0;
}

asio::awaitable<void> Context::Wait() {
  if (Done()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto h = AfterFunc(ex, [t] { t->cancel(); });
  co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
  h->Stop();
}

CancelOnDone::CancelOnDone(const Context::Ptr& ctx, asio::any_io_executor ex)
    : state_(std::make_shared<State>()) {
  if (ctx && ctx->CanEnd()) {
    handle_ = ctx->AfterFunc(ex, [s = state_] {
      if (s->alive) s->sig.emit(asio::cancellation_type::terminal);
    });
  }
}

CancelOnDone::~CancelOnDone() {
  state_->alive = false;
  if (handle_) handle_->Stop();
}

asio::cancellation_slot CancelOnDone::slot() { return state_->sig.slot(); }

}  // namespace veltrane
