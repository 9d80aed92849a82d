#include "app/updater/plugin.h"

#include "app/json/decode.h"
#include "app/logging/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace tamrix::updater {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::updater";
using commands::Answer;

bool TestOverrides(const App& app) {
#ifdef TAMRIX_UPDATER_TEST_OVERRIDES
  const auto& args = app.args();
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.rfind("--test-bridge=", 0) == 0; });
#else
  (void)app;
  return false;
#endif
}

const boost::json::value* Member(const boost::json::value& args, std::string_view key) {
  return args.is_object() ? args.get_object().if_contains(key) : nullptr;
}

Expected<uint32_t, std::string> Rid(const boost::json::value& args, std::string_view cmd) {
  auto bad = [cmd] { return fmt::format("invalid args `rid` for command `{}`: expected a resource id", cmd); };
  const auto* v = Member(args, "rid");
  if (!v) return Fail(bad());
  auto n = json::DecodeU64(*v);
  if (!n || *n > UINT32_MAX) return Fail(bad());
  return static_cast<uint32_t>(*n);
}

// Answers from the runtime reach the page on the main thread.
commands::Reply OnMain(App& app, commands::Reply reply) {
  auto main = app.services().main;
  if (!main) return reply;
  return [main, reply = std::move(reply)](Answer a) { main->Post([reply, a = std::move(a)]() mutable { reply(std::move(a)); }); };
}

}  // namespace

std::shared_ptr<Updater> Shared(App& app) {
  if (auto u = app.state().Get<Updater>()) return u;
  app.state().Manage(std::make_shared<Updater>(SettingsFrom(app.context().plugins, app.context().version, TestOverrides(app))));
  return app.state().Get<Updater>();
}

bool RunPlugin(const AppHandle& app, std::string_view plugin, std::string_view op, const boost::json::value& args,
               const ChannelFor& channel, const commands::Reply& reply) {
  if (plugin == "resources" && op == "close") {
    auto rid = Rid(args, "close");
    if (!rid) return reply(Answer::ErrText(rid.error())), true;
    Shared(*app)->Close(*rid);
    reply(Answer::Null());
    return true;
  }
  if (plugin != "updater") return false;
  auto up = Shared(*app);
  if (op == "check") {
    std::chrono::milliseconds timeout{15000};
    if (const auto* t = Member(args, "timeout"); t && !t->is_null()) {
      auto n = json::DecodeU64(*t);
      if (!n || *n == 0 || *n > 600000) return reply(Answer::ErrText("invalid args `timeout` for command `check`: expected milliseconds")), true;
      timeout = std::chrono::milliseconds(*n);
    }
    auto answer = OnMain(*app, reply);
    app->runtime().Spawn(
        [](AppHandle app, std::shared_ptr<Updater> up, std::chrono::milliseconds timeout, commands::Reply answer) -> asio::awaitable<void> {
          auto op = up->Check(app->runtime().Executor(), timeout);
          auto r = co_await std::move(op);
          if (!r) {
            log::Warn(kTarget, "update check failed", {{"error", r.error()}});
            answer(Answer::ErrText(r.error()));
          } else if (!*r) {
            answer(Answer::Null());
          } else {
            answer(Answer::Ok(**r));
          }
        }(app, up, timeout, std::move(answer)),
        "updater check");
    return true;
  }
  if (op == "download") {
    auto rid = Rid(args, "download");
    if (!rid) return reply(Answer::ErrText(rid.error())), true;
    const auto* ch = Member(args, "onEvent");
    if (!ch || !ch->is_string() || ch->get_string().rfind("__CHANNEL__:", 0) != 0) {
      return reply(Answer::ErrText("invalid args `onEvent` for command `download`: expected a channel")), true;
    }
    Emit emit = channel(std::string(ch->get_string()));
    auto answer = OnMain(*app, reply);
    app->runtime().Spawn(
        [](AppHandle app, std::shared_ptr<Updater> up, uint32_t rid, Emit emit, commands::Reply answer) -> asio::awaitable<void> {
          auto op = up->Download(app->runtime().Executor(), rid, std::move(emit));
          auto r = co_await std::move(op);
          if (!r) {
            log::Warn(kTarget, "update download failed", {{"error", r.error()}});
            answer(Answer::ErrText(r.error()));
          } else {
            log::Info(kTarget, "update downloaded and verified");
            answer(Answer::Null());
          }
        }(app, up, *rid, std::move(emit), std::move(answer)),
        "updater download");
    return true;
  }
  if (op == "install") {
    auto rid = Rid(args, "install");
    if (!rid) return reply(Answer::ErrText(rid.error())), true;
    auto exe = app->services().paths ? app->services().paths->ExecutablePath() : Fail(std::string("no paths service"));
    if (!exe) return reply(Answer::ErrText("install: " + exe.error())), true;
    std::string dir = std::filesystem::path(*exe).parent_path().string();
    auto r = up->Install(*rid, dir);
    if (!r) {
      log::Warn(kTarget, "update install failed", {{"error", r.error()}});
      return reply(Answer::ErrText(r.error())), true;
    }
    std::string names;
    for (const auto& n : *r) names += (names.empty() ? "" : ",") + n;
    log::Info(kTarget, "update installed", {{"dir", dir}, {"files", names}});
    reply(Answer::Null());
    return true;
  }
  // The page never asks for both in one step.
  reply(Answer::ErrText(fmt::format("Command plugin:updater|{} is not supported", op)));
  return true;
}

}  // namespace tamrix::updater
