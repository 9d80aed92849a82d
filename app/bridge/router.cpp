#include "app/bridge/router.h"

#include "app/acl/acl.h"
#include "app/commands/table.h"
#include "app/events/emitter.h"
#include "app/json/decode.h"
#include "app/json/writer.h"
#include "app/logging/log.h"
#include "app/sentry_support/sentry.h"
#include "app/updater/plugin.h"

#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace tamrix::bridge {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::bridge";

using commands::Answer;

const boost::json::value* Member(const Request& req, std::string_view key) {
  if (!req.args.is_object()) return nullptr;
  return req.args.get_object().if_contains(key);
}

std::string ArgError(const Request& req, std::string_view key, std::string_view message) {
  auto bar = req.cmd.find('|');
  std::string name = bar == std::string::npos ? req.cmd : req.cmd.substr(bar + 1);
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name, message);
}

Expected<std::string, std::string> StringArg(const Request& req, std::string_view key) {
  const auto* v = Member(req, key);
  if (!v) return Fail(ArgError(req, key, fmt::format("command {} missing required key {}", req.cmd, key)));
  auto s = json::DecodeString(*v);
  if (!s) return Fail(ArgError(req, key, s.error().message));
  return std::move(s).value();
}

Expected<bool, std::string> BoolArg(const Request& req, std::string_view key) {
  const auto* v = Member(req, key);
  if (!v) return Fail(ArgError(req, key, fmt::format("command {} missing required key {}", req.cmd, key)));
  auto b = json::DecodeBool(*v);
  if (!b) return Fail(ArgError(req, key, b.error().message));
  return *b;
}

Answer FromVoid(const Expected<void, std::string>& r) { return r ? Answer::Null() : Answer::ErrText(r.error()); }

Answer Window(App& app, std::string_view op, const Request& req) {
  auto& w = *app.services().windows;
  if (op == "show") return FromVoid(w.Show());
  if (op == "set_focus") return FromVoid(w.Focus());
  if (op == "close") return FromVoid(w.RequestClose());
  if (op == "destroy") return FromVoid(w.Destroy());
  if (op == "minimize") return FromVoid(w.Minimize());
  if (op == "start_dragging") return FromVoid(w.StartDragging());
  if (op == "internal_toggle_maximize") return FromVoid(w.ToggleMaximize());
  if (op == "is_fullscreen") {
    auto r = w.IsFullscreen();
    if (!r) return Answer::ErrText(r.error());
    return Answer::Ok(*r ? "true" : "false");
  }
  if (op == "set_fullscreen") {
    auto value = BoolArg(req, "value");
    if (!value) return Answer::ErrText(value.error());
    return FromVoid(w.SetFullscreen(*value));
  }
  return Answer::ErrText("Command " + req.cmd + " is not supported");
}

Answer Event(std::string_view op, const std::shared_ptr<Channel>& ch, const Request& req) {
  if (op == "listen") {
    auto event = StringArg(req, "event");
    if (!event) return Answer::ErrText(event.error());
    if (!events::ValidEventName(*event)) {
      return Answer::ErrText(ArgError(
          req, "event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
    }
    return Answer::Ok(std::to_string(ch->Listen(std::move(event).value())));
  }
  if (op == "unlisten") {
    const auto* id = Member(req, "eventId");
    if (!id) return Answer::ErrText(ArgError(req, "eventId", "command unlisten missing required key eventId"));
    auto n = json::DecodeU64(*id);
    if (!n || *n > UINT32_MAX) return Answer::ErrText(ArgError(req, "eventId", "expected a listener id"));
    ch->Unlisten(static_cast<uint32_t>(*n));
    return Answer::Null();
  }
  // The web UI never emits events.
  return Answer::ErrText("Command " + req.cmd + " is not supported");
}

}  // namespace

void RunPlugin(const AppHandle& app, const std::shared_ptr<Channel>& ch, const Request& req,
               const commands::Reply& reply) {
  std::string_view key(req.cmd);
  key.remove_prefix(std::string_view("plugin:").size());
  auto bar = key.find('|');
  std::string_view plugin = key.substr(0, bar), op = bar == std::string_view::npos ? "" : key.substr(bar + 1);
  if (plugin == "window") return reply(Window(*app, op, req));
  if (plugin == "event") return reply(Event(op, ch, req));
  if (plugin == "app") {
    const auto& ctx = app->context();
    if (op == "version") return reply(Answer::Ok(json::Quote(ctx.version)));
    if (op == "name") return reply(Answer::Ok(json::Quote(ctx.product_name)));
    if (op == "identifier") return reply(Answer::Ok(json::Quote(ctx.identifier)));
  }
  if (plugin == "opener" && op == "open_url") {
    auto url = StringArg(req, "url");
    if (!url) return reply(Answer::ErrText(url.error()));
    if (auto scope = acl::CheckOpenUrl(*url); !scope) return reply(Answer::ErrText(scope.error()));
    // A page never picks the program that opens it: "with" is not honoured.
    return reply(FromVoid(app->services().opener->Open(*url)));
  }
  if (plugin == "process" && op == "restart") {
    return reply(FromVoid(app->services().process->Restart()));
  }
  if (plugin == "sentry") {
    if (op == "envelope") {
      auto env = StringArg(req, "envelope");
      if (!env) return reply(Answer::ErrText(env.error()));
      return reply(FromVoid(sentry_support::BridgeEnvelope(*env)));
    }
    if (op == "breadcrumb") {
      const auto* crumb = Member(req, "breadcrumb");
      if (!crumb) return reply(Answer::ErrText(ArgError(req, "breadcrumb", "command breadcrumb missing required key breadcrumb")));
      return reply(FromVoid(sentry_support::BridgeBreadcrumb(*crumb)));
    }
  }
  if (plugin == "updater" || plugin == "resources") {
    // Download progress goes to the calling page alone, on the name it chose.
    std::weak_ptr<Channel> weak = ch;
    updater::ChannelFor channel = [weak](std::string name) -> updater::Emit {
      return [weak, name = std::move(name)](std::string_view json) {
        if (auto c = weak.lock()) c->Deliver(name, json);
      };
    };
    if (updater::RunPlugin(app, plugin, op, req.args, channel, reply)) return;
  }
  reply(Answer::ErrText("Command " + req.cmd + " is not supported"));
}

void Route(const AppHandle& app, const std::shared_ptr<Channel>& ch, Request req, commands::Reply reply) {
  log::Debug(kTarget, "invoke", {{"cmd", log::EscapeControl(req.cmd)}});
  if (req.cmd.rfind("plugin:", 0) == 0) {
    const auto& origins = app->services().origins;
    acl::Caller caller{req.window, req.window, origins && origins->Allows(req.origin)};
    auto d = acl::Check(req.cmd, caller);
    if (!d.allowed) return reply(Answer::ErrText(d.error));
    return RunPlugin(app, ch, req, reply);
  }
  commands::Invocation inv;
  inv.name = std::move(req.cmd);
  inv.args = std::move(req.args);
  inv.window = std::move(req.window);
  inv.origin = std::move(req.origin);
  inv.reply = std::move(reply);
  commands::HandleInvocation(app, commands::AppDispatcher(), std::move(inv));
}

}  // namespace tamrix::bridge
