#include "app/commands/system.h"

#include "app/autostart/autostart.h"
#include "app/config/settings.h"
#include "app/json/writer.h"
#include "app/elevation/elevation.h"
#include "app/kernel/supervisor.h"
#include "app/sysproxy/sysproxy.h"
#include "app/takeover/takeover.h"
#include "app/tray/tray.h"

namespace tamrix::commands::system {
namespace {

Expected<takeover::TakeoverKind, std::string> ArgKind(CallCtx& c, std::string_view key) {
  auto v = c.ArgValue(key);
  if (!v) return Fail(v.error());
  auto k = takeover::DecodeKind(*v);
  if (!k) return Fail(c.ArgError(key, k.error()));
  return *k;
}

void AnswerVoid(CallCtx& c, const AppResult<void>& r) {
  if (!r) return c.Reject(r.error());
  c.Null();
}

}  // namespace

void TakeoverGetActive(CallCtx& c) { c.Ok(json::Quote(takeover::KindJson(takeover::ActiveKind()))); }

void TakeoverGetMode(CallCtx& c) { c.Ok(takeover::TakeoverIsDryRun() ? "\"dry-run\"" : "\"real\""); }

asio::awaitable<void> TakeoverGetSession(CallCtx c) {
  auto s = co_await takeover::TakeoverGetSession();
  c.Ok(std::move(s));
}

asio::awaitable<void> TakeoverApply(CallCtx c) {
  auto kind = ArgKind(c, "kind");
  if (!kind) co_return c.Reject(kind.error());
  auto sup = c.State<kernel::Supervisor>("sup");
  if (!sup) co_return c.Reject(sup.error());
  auto settings = c.State<config::SettingsState>("settings");
  if (!settings) co_return c.Reject(settings.error());
  auto op = takeover::TakeoverApply(c.handle(), *kind, *sup);
  auto r = co_await std::move(op);
  if (!r) co_return c.Reject(r.error());
  c.Ok(std::move(r).value());
}

asio::awaitable<void> TakeoverClear(CallCtx c) {
  auto kind = ArgKind(c, "kind");
  if (!kind) co_return c.Reject(kind.error());
  auto end = c.ArgBool("endSession");
  if (!end) co_return c.Reject(end.error());
  auto op = takeover::ClearTakeover(c.handle(), *end, *kind);
  auto r = co_await std::move(op);
  AnswerVoid(c, r);
}

asio::awaitable<void> TakeoverShutdown(CallCtx c) {
  auto sup = c.State<kernel::Supervisor>("sup");
  if (!sup) co_return c.Reject(sup.error());
  auto op = takeover::TakeoverShutdown(c.handle(), *sup);
  auto r = co_await std::move(op);
  AnswerVoid(c, r);
}

asio::awaitable<void> TakeoverSwitch(CallCtx c) {
  auto from = ArgKind(c, "from");
  if (!from) co_return c.Reject(from.error());
  auto to = ArgKind(c, "to");
  if (!to) co_return c.Reject(to.error());
  auto sup = c.State<kernel::Supervisor>("sup");
  if (!sup) co_return c.Reject(sup.error());
  auto settings = c.State<config::SettingsState>("settings");
  if (!settings) co_return c.Reject(settings.error());
  auto op = takeover::TakeoverSwitch(c.handle(), *from, *to, *sup);
  auto r = co_await std::move(op);
  AnswerVoid(c, r);
}

asio::awaitable<void> SysproxyApply(CallCtx c) {
  auto v = c.ArgValue("target");
  if (!v) co_return c.Reject(v.error());
  auto t = sysproxy::DecodeProxyTarget(*v);
  if (!t) co_return c.Reject(c.ArgError("target", t.error()));
  auto op = sysproxy::ApplySystemProxy(c.handle(), std::move(t).value());
  auto r = co_await std::move(op);
  AnswerVoid(c, r);
}

asio::awaitable<void> SysproxyClear(CallCtx c) {
  auto op = sysproxy::ClearSystemProxy(c.handle());
  auto r = co_await std::move(op);
  AnswerVoid(c, r);
}

asio::awaitable<void> SysproxyCurrent(CallCtx c) {
  auto op = sysproxy::Current(c.handle());
  auto r = co_await std::move(op);
  if (!r) co_return c.Reject(r.error());
  c.Ok(r->Json());
}

void TunNeedsElevation(CallCtx& c) { c.Ok(elevation::IsProcessElevated(c.app()) ? "false" : "true"); }

void ShouldResumeTun(CallCtx& c) { c.Ok(elevation::ShouldResumeTun(c.app()) ? "true" : "false"); }

asio::awaitable<void> RestartAsAdmin(CallCtx c) {
  auto op = elevation::RestartAsAdmin(c.handle());
  auto r = co_await std::move(op);
  AnswerVoid(c, r);
}

void TunGrantSupported(CallCtx& c) { c.Ok("false"); }

asio::awaitable<void> TunGrant(CallCtx c) {
  c.Reject(AppError::Internal("core authorization is only supported on Linux"));
  co_return;
}

void AdminAutostartSupported(CallCtx& c) { c.Ok("true"); }

void AdminAutostartSet(CallCtx& c) {
  auto enabled = c.ArgBool("enabled");
  if (!enabled) return c.Reject(enabled.error());
  auto state = c.State<config::SettingsState>("state");
  if (!state) return c.Reject(state.error());
  AnswerVoid(c, autostart::AdminAutostartSet(c.handle(), **state, *enabled));
}

asio::awaitable<void> TraySetStatus(CallCtx c) {
  auto status = c.ArgVariant("status", tray::kStatusNames);
  if (!status) co_return c.Reject(status.error());
  auto op = tray::TraySetStatus(c.handle());
  auto r = co_await std::move(op);
  AnswerVoid(c, r);
}

void SetMenuLanguage(CallCtx& c) {
  auto lang = c.ArgString("lang");
  if (!lang) return c.Reject(lang.error());
  c.Null();
}

void TraySetAutostart(CallCtx& c) {
  auto checked = c.ArgBool("checked");
  if (!checked) return c.Reject(checked.error());
  AnswerVoid(c, tray::SetTrayAutostartCheck(c.app(), *checked));
}

}  // namespace tamrix::commands::system
