#include "app/commands/dispatcher.h"

#include <cstring>

namespace tamrix::commands {

Dispatcher::Dispatcher(std::span<const Command> table) : table_(table) {
  for (const auto& c : table_) {
    if (c.name.size() >= kMinNameLen && c.name.size() <= kMaxNameLen) by_len_[c.name.size()].push_back(&c);
  }
}

const Command* Dispatcher::Find(std::string_view name) const {
  if (name.size() < kMinNameLen || name.size() > kMaxNameLen) return nullptr;
  for (const Command* c : by_len_[name.size()]) {
    if (std::memcmp(c->name.data(), name.data(), name.size()) == 0) return c;
  }
  return nullptr;
}

namespace {

asio::awaitable<void> RunAsync(AsyncHandler h, CallCtx ctx) { co_await h(std::move(ctx)); }

}  // namespace

bool Dispatcher::Invoke(const AppHandle& app, Invocation& inv) const {
  const Command* c = Find(inv.name);
  if (!c) return false;
  if (c->mode == Mode::Async) {
    // Answers come back on the main thread, whichever runtime thread ends the task.
    if (auto main = app->services().main) {
      inv.reply = [main, reply = std::move(inv.reply)](Answer a) {
        main->Post([reply, a = std::move(a)]() mutable { reply(std::move(a)); });
      };
    }
    std::string name = inv.name;
    app->runtime().Spawn(RunAsync(c->async, CallCtx(app, std::move(inv))), std::move(name));
    return true;
  }
  CallCtx ctx(app, std::move(inv));
  c->sync(ctx);
  if (!ctx.answered()) ctx.Null();
  return true;
}

void HandleInvocation(const AppHandle& app, const Dispatcher& d, Invocation inv) {
  const auto& origins = app->services().origins;
  if (!origins || !origins->Allows(inv.origin)) {
    if (inv.reply) inv.reply(Answer::ErrText("Command " + inv.name + " not allowed by ACL"));
    return;
  }
  if (d.Invoke(app, inv)) return;
  if (inv.reply) inv.reply(Answer::ErrText("Command " + inv.name + " not found"));
}

}  // namespace tamrix::commands
