#include "app/tray/tray.h"

#include "app/atomicfile/atomicfile.h"
#include "app/config/propagate.h"
#include "app/config/settings.h"
#include "app/config/store.h"
#include "app/events/emitter.h"
#include "app/exit/exit_coordinator.h"
#include "app/exit/exit_flow.h"
#include "app/json/writer.h"
#include "app/kernel/supervisor.h"
#include "app/kernel_api/configs.h"
#include "app/logging/log.h"
#include "app/paths/paths.h"
#include "app/runtime/sync.h"
#include "app/takeover/takeover.h"
#include "core/common/yaml/value.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace tamrix::tray {

namespace yaml = ::veltrane::yaml;

// The embedded icon files (generated from icons/*.ico at build time).
extern const unsigned char kIdleIco[], kSysproxyIco[], kTunIco[];
extern const size_t kIdleIcoSize, kSysproxyIcoSize, kTunIcoSize;

namespace {

using takeover::TakeoverKind;

constexpr Presentation kRows[] = {
    {"未连接", "连接", "tamrix-tray-idle"},
    {"系统代理已接管", "断开连接", "tamrix-tray-sysproxy"},
    {"TUN 模式运行中", "断开连接", "tamrix-tray-tun"},
};

// Runs fn on the main thread and resumes with its result.
template <typename F, typename R = std::invoke_result_t<F&>>
asio::awaitable<R> OnMain(App& app, F fn) {
  const auto& main = app.services().main;
  if (!main) co_return fn();
  struct Slot {
    runtime::Notifier done;
    std::optional<R> value;
  };
  auto slot = std::make_shared<Slot>();
  const uint64_t seen = slot->done.Version();
  main->Post([slot, f = std::move(fn)]() mutable {
    slot->value.emplace(f());
    slot->done.Notify();
  });
  co_await slot->done.WaitPast(seen);
  co_return std::move(*slot->value);
}

std::shared_ptr<exit::ExitCoordinator> Coordinator(App& app) {
  auto c = app.state().Get<exit::ExitCoordinator>();
  if (!c) {
    c = std::make_shared<exit::ExitCoordinator>();
    app.state().Manage(c);
    c = app.state().Get<exit::ExitCoordinator>();
  }
  return c;
}

void ToggleAutostart(const AppHandle& app) {
  auto failed = [](const std::string& e) { log::Warn(kTarget, "tray: autostart toggle failed", {{"error", e}}); };
  auto path = config::SettingsPath(*app);
  if (!path) return failed(path.error().Display());
  auto st = app->state().Get<config::SettingsState>();
  if (!st) return failed("settings state unavailable");
  bool now;
  {
    std::lock_guard lk(st->mu);
    now = !st->doc.general.autostart;
    st->doc.general.autostart = now;
    if (auto w = config::WriteSettings(*path, st->doc); !w) {
      // The document keeps what the file holds.
      st->doc.general.autostart = !now;
      failed(w.error().Display());
      // The menu toggled its own mark on the click: put it back.
      (void)SetTrayAutostartCheck(*app, !now);
      return;
    }
  }
  config::ReconcileAutostart(app);
  if (auto c = SetTrayAutostartCheck(*app, now); !c) return failed(c.error().Display());
  log::Info(kTarget, "tray: autostart toggled via menu", {{"autostart", now ? "true" : "false"}});
}

void Reveal(const AppHandle& app, paths::DirKey key, std::string_view message) {
  auto dir = paths::AppDirForKey(*app, key);
  AppResult<void> r = dir ? RevealDir(*app, *dir) : AppResult<void>(Fail(dir.error()));
  if (!r) log::Warn(kTarget, message, {{"error", r.error().Display()}});
}

asio::awaitable<void> CopyEnvVars(AppHandle app) {
  auto port = co_await EnvVarsPort(app);
  if (!port) {
    log::Warn(kTarget, "tray: copy env vars failed", {{"error", port.error()}});
    co_return;
  }
  std::string text = EnvVarsText(std::to_string(*port));
  auto w = co_await OnMain(*app, [&app, &text]() -> Expected<void, std::string> {
    auto& clip = app->services().clipboard;
    return clip ? clip->WriteText(text) : Expected<void, std::string>(Fail(std::string("no clipboard")));
  });
  if (!w) {
    log::Warn(kTarget, "tray: copy env vars to clipboard failed", {{"error", w.error()}});
    co_return;
  }
  log::Info(kTarget, "tray: copied proxy env vars", {{"port", std::to_string(*port)}});
}

void Lightweight(App& app) {
  Coordinator(app)->lightweight_mode = true;
  auto& w = app.services().windows;
  if (!w || !w->HasMainWindow()) return;
  (void)w->Destroy();
  log::Info(kTarget, "tray: entered lightweight mode (window destroyed)");
}

void Restart(App& app) {
  auto coord = Coordinator(app);
  const bool was[] = {coord->lightweight_mode, coord->armed, coord->ritual_done, coord->exiting};
  coord->lightweight_mode = false;
  coord->armed = false;
  coord->ritual_done = true;
  coord->exiting = true;
  log::Info(kTarget, "tray: restarting app");
  auto& proc = app.services().process;
  proc->ReleaseInstanceLock();
  auto r = proc->Restart();
  if (r) return;
  // Nothing replaced this process: it keeps its guard, its events and its exit gate.
  log::Warn(kTarget, "tray: restart failed", {{"error", r.error()}});
  if (auto g = proc->RetakeInstanceLock(); !g) {
    log::Warn(kTarget, "tray: single-instance guard not taken back", {{"error", g.error()}});
  }
  coord->lightweight_mode = was[0];
  coord->armed = was[1];
  coord->ritual_done = was[2];
  coord->exiting = was[3];
}

void Quit(const AppHandle& app) {
  auto& w = app->services().windows;
  if (w && w->HasMainWindow()) {
    (void)w->RequestClose();
    return;
  }
  std::vector<TakeoverKind> kinds;
  if (auto st = app->state().Get<TrayMenuState>()) {
    std::lock_guard lk(st->mu);
    kinds.push_back(KindFor(st->last_status));
  } else {
    log::Warn(kTarget, "lightweight quit: tray state unavailable; clearing all takeover kinds");
    kinds = {TakeoverKind::SysProxy, TakeoverKind::Tun};
  }
  app->runtime().Spawn(LightweightQuit(app, std::move(kinds)), "lightweight_quit");
}

}  // namespace

std::string_view StatusDebug(TrayStatus s) {
  switch (s) {
    case TrayStatus::SysProxy:
      return "SysProxy";
    case TrayStatus::Tun:
      return "Tun";
    case TrayStatus::Idle:
      break;
  }
  return "Idle";
}

TrayStatus StatusFor(TakeoverKind k) {
  switch (k) {
    case TakeoverKind::SysProxy:
      return TrayStatus::SysProxy;
    case TakeoverKind::Tun:
      return TrayStatus::Tun;
    case TakeoverKind::None:
      break;
  }
  return TrayStatus::Idle;
}

TakeoverKind KindFor(TrayStatus s) {
  switch (s) {
    case TrayStatus::SysProxy:
      return TakeoverKind::SysProxy;
    case TrayStatus::Tun:
      return TakeoverKind::Tun;
    case TrayStatus::Idle:
      break;
  }
  return TakeoverKind::None;
}

const Presentation& PresentationFor(TrayStatus s) { return kRows[static_cast<size_t>(s)]; }

std::string_view IconFile(TrayStatus s) {
  switch (s) {
    case TrayStatus::SysProxy:
      return {reinterpret_cast<const char*>(kSysproxyIco), kSysproxyIcoSize};
    case TrayStatus::Tun:
      return {reinterpret_cast<const char*>(kTunIco), kTunIcoSize};
    case TrayStatus::Idle:
      break;
  }
  return {reinterpret_cast<const char*>(kIdleIco), kIdleIcoSize};
}

Expected<std::string, std::string> IconPng(TrayStatus s) {
  auto ico = IconFile(s);
  GError* err = nullptr;
  auto fail = [&err]() -> Expected<std::string, std::string> {
    std::string text = err ? err->message : "no image";
    if (err) g_error_free(err);
    return Fail(text);
  };
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", &err);
  if (!loader) return fail();
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(ico.data()), ico.size(), &err) &&
            gdk_pixbuf_loader_close(loader, err ? nullptr : &err);
  GdkPixbuf* pix = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  gchar* buf = nullptr;
  gsize len = 0;
  ok = pix && gdk_pixbuf_save_to_buffer(pix, &buf, &len, "png", &err, nullptr);
  if (!ok && !err) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  if (!ok) return fail();
  std::string png(buf, len);
  g_free(buf);
  return png;
}

std::string Tooltip(const std::string& display_name, TrayStatus s) {
  return display_name + " \u00b7 " + std::string(PresentationFor(s).status_text);
}

Expected<TraySpec, std::string> TraySpecFor(App& app, const std::string& display_name) {
  bool autostart = false;
  if (auto st = app.state().Get<config::SettingsState>()) {
    std::lock_guard lk(st->mu);
    autostart = st->doc.general.autostart;
  }
  using K = TrayEntry::Kind;
  auto item = [](std::string id, std::string label) { return TrayEntry{K::Item, std::move(id), std::move(label), true, false, {}}; };
  auto sep = [] { return TrayEntry{K::Separator, "", "", true, false, {}}; };
  const auto& idle = PresentationFor(TrayStatus::Idle);
  TraySpec s;
  s.id = "main";
  s.tooltip = Tooltip(display_name, TrayStatus::Idle);
  s.icon_name = std::string(idle.icon_name);
  s.menu = {
      TrayEntry{K::Item, "status", std::string(idle.status_text), false, false, {}},
      sep(),
      item("toggle-connect", std::string(idle.toggle_label)),
      item("show", "显示主窗口"),
      sep(),
      TrayEntry{K::Check, "autostart", "开机自启动", true, autostart, {}},
      sep(),
      TrayEntry{K::Submenu, "open-dir", "打开目录", true, false,
                {item("open-data", "应用目录"), item("open-work", "工作目录"), item("open-core", "内核目录"),
                 item("open-logs", "日志目录")}},
      item("copy-env-vars", "复制环境变量"),
      sep(),
      item("lightweight", "轻量模式"),
      item("restart", "重启应用"),
      item("quit", "退出应用"),
  };
  return s;
}

void OnMenu(const AppHandle& app, const std::string& id) {
  if (id == "toggle-connect") return events::EmitUnlessExiting(*app, "tray:toggle-connect", "null");
  if (id == "show") return exit::FocusMainWindow(*app);
  if (id == "autostart") return ToggleAutostart(app);
  if (id == "open-data") return Reveal(app, paths::DirKey::AppData, "tray: open data dir failed");
  if (id == "open-work") return Reveal(app, paths::DirKey::Work, "tray: open work dir failed");
  if (id == "open-core") return Reveal(app, paths::DirKey::Core, "tray: open core dir failed");
  if (id == "open-logs") return Reveal(app, paths::DirKey::Logs, "tray: open logs dir failed");
  if (id == "copy-env-vars") return app->runtime().Spawn(CopyEnvVars(app), "tray_copy_env_vars");
  if (id == "lightweight") return Lightweight(*app);
  if (id == "restart") return Restart(*app);
  if (id == "quit") return Quit(app);
}

Expected<void, std::string> BuildTray(const AppHandle& app, const std::string& display_name) {
  auto& tray = app->services().tray;
  if (!tray) return {};
  auto spec = TraySpecFor(*app, display_name);
  if (!spec) return Fail(spec.error());
  app->state().Manage(std::make_shared<TrayMenuState>());
  auto png = IconPng(TrayStatus::Idle);
  if (!png) return Fail("tray icon decode failed: " + png.error());
  spec->icon_png = std::move(png).value();
  std::weak_ptr<App> weak = app;
  // Runs on the main thread for as long as the tray exists.
  spec->on_menu = [weak](const std::string& id) {
    if (auto a = weak.lock()) OnMenu(a, id);
  };
  spec->on_activate = [weak] {
    if (auto a = weak.lock()) exit::FocusMainWindow(*a);
  };
  if (auto b = tray->Build(std::move(spec).value()); !b) return b;
  app->state().Manage(std::make_shared<TrayIcon>());
  return {};
}

asio::awaitable<AppResult<void>> UpdateTrayStatus(AppHandle app) {
  const TrayStatus status = StatusFor(takeover::ActiveKind());
  const auto& row = PresentationFor(status);
  auto coord = app->state().Get<exit::ExitCoordinator>();
  const bool exiting = coord && coord->exiting;
  auto menu = app->state().Get<TrayMenuState>();
  std::string status_item, toggle_item;
  if (menu) {
    std::lock_guard lk(menu->mu);
    menu->last_status = status;
    status_item = menu->status_item;
    toggle_item = menu->toggle_item;
  }
  if (exiting) {
    log::Debug(kTarget, "tray status update skipped: app is exiting", {{"status", std::string(StatusDebug(status))}});
    co_return AppResult<void>();
  }
  auto tray = app->services().tray;
  if (menu && tray) {
    // Named first: g++ 12 destroys a capturing lambda built inside a
    // co_await twice (the shared_ptr it holds crashed the Release build).
    auto labels = [tray, status_item, toggle_item, &row] {
      (void)tray->SetLabel(status_item, std::string(row.status_text));
      (void)tray->SetLabel(toggle_item, std::string(row.toggle_label));
      return true;
    };
    co_await OnMain(*app, std::move(labels));
  }
  if (!tray || !app->state().Get<TrayIcon>()) co_return Fail(AppError::Internal("tray icon not initialized"));
  auto png = IconPng(status);
  if (!png) co_return Fail(AppError::Internal("tray icon decode failed: " + png.error()));
  std::string tooltip = Tooltip(AppDisplayName(*app), status);
  auto icon = [tray, &row, &png, &tooltip]() -> AppResult<void> {
    if (auto i = tray->SetIcon(std::string(row.icon_name), *png); !i) {
      return Fail(AppError::Internal("tray set_icon failed: " + i.error()));
    }
    if (auto t = tray->SetTooltip(tooltip); !t) return Fail(AppError::Internal("tray set_tooltip failed: " + t.error()));
    return {};
  };
  auto shown = co_await OnMain(*app, std::move(icon));
  if (!shown) co_return shown;
  log::Debug(kTarget, "tray status updated", {{"status", std::string(StatusDebug(status))}});
  co_return AppResult<void>();
}

asio::awaitable<AppResult<void>> StatusSync::UpdateTrayStatus(AppHandle app) {
  co_return co_await tray::UpdateTrayStatus(std::move(app));
}

asio::awaitable<AppResult<void>> TraySetStatus(AppHandle app) {
  auto lock = co_await takeover::TakeoverLock().Lock();
  co_return co_await UpdateTrayStatus(std::move(app));
}

AppResult<void> SetTrayAutostartCheck(App& app, bool checked) {
  auto menu = app.state().Get<TrayMenuState>();
  auto& tray = app.services().tray;
  if (!menu || !tray) return {};
  std::lock_guard lk(menu->mu);
  if (auto r = tray->SetChecked(menu->autostart_item, checked); !r) {
    return Fail(AppError::Internal("tray set_checked failed: " + r.error()));
  }
  return {};
}

namespace {

// mixed-port, else the HTTP port, as the system proxy picks it.
std::optional<uint16_t> ListenPort(int64_t mixed, int64_t http) {
  int64_t p = mixed > 0 ? mixed : http;
  if (p <= 0 || p > 65535) return std::nullopt;
  return static_cast<uint16_t>(p);
}

// The ports of the configuration file the engine starts from.
Expected<uint16_t, std::string> ConfigFilePort(const App& app) {
  auto work = paths::WorkDir(app);
  if (!work) return Fail(work.error());
  std::string path = *work + "/subscribe.yaml";
  auto text = atomicfile::ReadWhole(path);
  if (!text) return Fail(std::string("the engine is not running and subscribe.yaml cannot be read; connect first"));
  auto doc = yaml::Parse(*text, {.mode = yaml::Mode::kRoundTrip});
  auto num = [&doc](std::string_view key) -> int64_t {
    const yaml::Value* v = doc ? doc->Find(key) : nullptr;
    return v && v->Untagged().kind() == yaml::Kind::kInt ? v->Untagged().AsInt() : 0;
  };
  if (auto p = ListenPort(num("mixed-port"), num("port"))) return *p;
  return Fail(std::string("the engine is not running and subscribe.yaml names no proxy port; connect first"));
}

// Before the first sync: the mixed port the settings' engine section sets,
// which the sync writes over the subscription's.
std::optional<uint16_t> SettingsPort(App& app) {
  auto st = app.state().Get<config::SettingsState>();
  if (!st) return std::nullopt;
  std::lock_guard lk(st->mu);
  const auto& k = st->doc.kelvan;
  const auto* v = k && k->is_object() ? k->as_object().if_contains("mixedPort") : nullptr;
  int64_t port = 0;
  if (v && v->is_int64()) port = v->as_int64();
  if (v && v->is_uint64()) port = static_cast<int64_t>(std::min<uint64_t>(v->as_uint64(), 65536));
  if (v && v->is_string()) {
    std::string_view t = v->as_string();
    if (std::from_chars(t.data(), t.data() + t.size(), port).ec != std::errc{}) port = 0;
  }
  return ListenPort(port, 0);
}

}  // namespace

asio::awaitable<Expected<uint16_t, std::string>> EnvVarsPort(AppHandle app) {
  auto configs = co_await kernel_api::GetConfigs(kernel_api::ControlPipe::ForApp(*app));
  if (configs) {
    if (auto p = ListenPort(configs->mixed_port, configs->port)) co_return *p;
    co_return Fail(std::string("the engine has no HTTP or mixed listener; check the subscription YAML"));
  }
  auto work = paths::WorkDir(*app);
  std::error_code ec;
  if (work && !std::filesystem::exists(*work + "/subscribe.yaml", ec)) {
    auto settings = co_await OnMain(*app, [&app] { return SettingsPort(*app); });
    if (settings) co_return *settings;
  }
  co_return ConfigFilePort(*app);
}

std::string EnvVarsText(const std::string& port) {
  return "http_proxy=http://127.0.0.1:" + port + "\nhttps_proxy=http://127.0.0.1:" + port +
         "\nall_proxy=socks5://127.0.0.1:" + port;
}

AppResult<void> RevealDir(App& app, const std::string& dir) {
  std::string shown = DisplayPath(dir);
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(dir.c_str(), nullptr, &err);
  GDBusConnection* bus = uri ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err) : nullptr;
  bool shown_by_manager = false;
  if (bus) {
    const gchar* uris[] = {uri, nullptr};
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                              "org.freedesktop.FileManager1", "ShowItems",
                                              g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000,
                                              nullptr, &err);
    if (r) {
      g_variant_unref(r);
      shown_by_manager = true;
    }
    g_object_unref(bus);
  }
  g_free(uri);
  if (err) {
    log::Debug(kTarget, "tray: file manager did not show the folder; opening its parent", {{"error", err->message}});
    g_error_free(err);
  }
  if (shown_by_manager) return {};
  auto parent = std::filesystem::path(dir).parent_path().string();
  auto& opener = app.services().opener;
  auto r = opener ? opener->Open(parent.empty() ? dir : parent)
                  : Expected<void, std::string>(Fail(std::string("no opener")));
  if (!r) return Fail(AppError::Opener(shown, r.error()));
  return {};
}

asio::awaitable<void> LightweightQuit(AppHandle app, std::vector<TakeoverKind> kinds) {
  for (auto kind : kinds) {
    auto clear = takeover::ClearTakeover(app, false, kind);
    if (auto r = co_await std::move(clear); !r) {
      log::Warn(kTarget, "lightweight quit: takeover clear failed",
                {{"error", r.error().Display()}, {"kind", std::string(takeover::KindDebug(kind))}});
    }
  }
  kinds.clear();
  if (auto sup = app->state().Get<kernel::Supervisor>()) co_await kernel::SupervisorStop(*sup);
  auto coord = Coordinator(*app);
  coord->lightweight_mode = false;
  coord->ritual_done = true;
  coord->exiting = true;
  app->services().process->RequestExit(0);
}

}  // namespace tamrix::tray
