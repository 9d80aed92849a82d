#include "app/entry/entry.h"

#include "app/bridge/channel.h"
#include "app/exit/exit_coordinator.h"
#include "app/exit/exit_flow.h"
#include "app/http/client.h"
#include "app/instance/instance.h"
#include "app/logging/log.h"
#include "app/panel/panel.h"
#include "app/sentry_support/sentry.h"
#include "app/setup/setup.h"
#include "app/shell/context.h"
#include "app/shell/xdg.h"
#include "app/testbridge/testbridge.h"
#include "app/webview/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace tamrix::entry {
namespace {

constexpr std::string_view kTarget = "veltrane_lib";
constexpr size_t kContextStack = 8 * 1024 * 1024;

std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

// The application context is built on a thread with an 8 MiB stack.
std::optional<AppContext> BuildContext() {
  struct Job {
    std::optional<AppContext> ctx;
    bool failed = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->ctx = DefaultAppContext();
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_join(t, nullptr);
  if (job.failed || !job.ctx) {
    std::fprintf(stderr, "the generated application context failed during creation\n");
    std::exit(101);
  }
  return job.ctx;
}

gboolean OnSignal(gpointer data) {
  // The system asks the application to end: an exit request like any other.
  static_cast<webview::GtkShell*>(data)->ExitRequest(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

Flags ParseFlags(const std::vector<std::string>& args) {
  Flags f;
  constexpr std::string_view kBridge = "--test-bridge=";
  for (const auto& a : args) {
    if (a.rfind(kBridge, 0) == 0) f.test_bridge_file = a.substr(kBridge.size());
  }
  return f;
}

int Run(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  // 1. The environment file.
  LoadDotEnv(Cwd());
  // 2. Error reporting (a crash-reporter process ends in here).
  auto reporting = sentry_support::StartErrorReporting();
  Flags flags = ParseFlags(args);

  AppContext ctx = *BuildContext();
  auto paths = std::make_shared<XdgPathService>(ProcessEnv());

  // The single-instance guard comes first among the shell's services: a
  // second launch hands over to the running instance and ends with 0.
  auto runtime_dir = instance::UserRuntimeDir(*paths);
  if (!runtime_dir) {
    std::fprintf(stderr, "Failed to run app: runtime directory: %s\n", runtime_dir.error().c_str());
    return 1;
  }
  std::string own_dir = *runtime_dir + "/" + ctx.identifier;
  // Set on the main thread, read on the guard's.
  std::mutex launch_mu;
  std::weak_ptr<App> weak_app;
  std::shared_ptr<webview::GtkShell> shell;
  std::atomic<bool> ending{false};
  auto on_second = [&launch_mu, &weak_app, &shell, &ending](std::vector<std::string>, std::string) {
    std::shared_ptr<webview::GtkShell> s;
    std::shared_ptr<App> app;
    {
      std::lock_guard lk(launch_mu);
      s = shell;
      app = weak_app.lock();
    }
    // A launch while this one quits starts anew once it has gone, rather
    // than being handed to a window about to close.
    if (ending.load()) return false;
    if (app) {
      if (auto coord = app->state().Get<exit::ExitCoordinator>(); coord && coord->exiting) return false;
    }
    if (!s) return true;
    s->Post([&launch_mu, &weak_app] {
      std::shared_ptr<App> app;
      {
        std::lock_guard lk(launch_mu);
        app = weak_app.lock();
      }
      if (!app) return;
      if (auto coord = app->state().Get<exit::ExitCoordinator>(); coord && coord->exiting) return;
      exit::FocusMainWindow(*app);
    });
    return true;
  };
  auto acquired = instance::AcquireOrHandOver(own_dir, on_second, args, Cwd());
  if (!acquired) {
    std::fprintf(stderr, "Failed to run app: single instance: %s\n", acquired.error().c_str());
    return 1;
  }
  if (!acquired->guard) return 0;
  std::shared_ptr<instance::Guard> guard = std::move(acquired->guard);

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Failed to run app: cannot open the display\n");
    return 1;
  }

  webview::ShellOptions opts;
  if (auto roaming = paths->RoamingDataDir()) opts.data_dir = *roaming + "/" + ctx.identifier + "/webview";
  opts.runtime_dir = own_dir;
  // Test runs may drive the window with WebDriver, which names the
  // inspector address it connects to in the environment.
  opts.automation = !flags.test_bridge_file.empty() && g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  {
    std::lock_guard lk(launch_mu);
    shell = std::make_shared<webview::GtkShell>(opts);
  }
  auto hub = std::make_shared<bridge::Hub>();

  ShellServices s;
  s.events = hub;
  s.opener = std::make_shared<XdgOpener>();
  s.process = shell;
  s.windows = shell;
  s.origins = std::make_shared<ExactOriginPolicy>();
  s.main = shell;
  s.paths = paths;
  s.clipboard = shell;
  s.tray = std::make_shared<webview::AppIndicatorTray>(own_dir);
  auto app = std::make_shared<App>(std::move(ctx), std::move(s), std::make_shared<runtime::Runtime>(), args);
  {
    std::lock_guard lk(launch_mu);
    weak_app = app;
  }
  shell->SetApp(app, hub);
  shell->SetInstanceGuard(guard);

  for (const auto& w : app->context().windows) {
    if (w.label != "main") continue;
    if (auto r = shell->CreateMainWindow(w); !r) {
      std::fprintf(stderr, "Failed to run app: %s\n", r.error().c_str());
      return 101;
    }
  }
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, &OnSignal, shell.get());
  // The page calls the provider's service itself; the web view lets it
  // reach the service's origins, the discovered one as soon as it is known.
  // It trusts on the service's hosts the certificates the application
  // verified there, so both make one trust decision.
  shell->SetCorsOrigins(panel::CorsOrigins());
  panel::SetSelectionListener([weak = std::weak_ptr<webview::GtkShell>(shell)] {
    if (auto s = weak.lock()) {
      s->Post([weak] {
        auto s2 = weak.lock();
        if (!s2) return;
        std::vector<std::pair<std::string, std::string>> certs;
        for (auto& c : panel::VerifiedCertificates()) certs.emplace_back(std::move(c.host), std::move(c.pem));
        s2->TrustCertificates(certs);
        s2->SetCorsOrigins(panel::CorsOrigins());
      });
    }
  });
  if (!flags.test_bridge_file.empty()) {
    // Test runs: loopback services may speak plain http, and the service's
    // certificate comes from the run's own CA (verification stays on).
    panel::SetLoopbackHttpAllowed(true);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) http::SetTestCaFile(ca);
  }

  std::unique_ptr<testbridge::Server> bridge_server;
  bool setup_failed = false;
  // The set-up step runs once, on the main thread, when the loop is ready.
  shell->Post([&] {
    if (auto r = setup::SetupApp(app); !r) {
      std::string text = setup::SetupFailureText(r.error());
      log::Error(kTarget, text);
      std::fprintf(stderr, "%s\n", text.c_str());
      setup_failed = true;
      shell->Quit(1);
      return;
    }
    if (!flags.test_bridge_file.empty()) {
      auto started = testbridge::Start(app, hub);
      if (!started) {
        log::Error(kTarget, "test bridge failed", {{"error", started.error()}});
      } else {
        bridge_server = std::move(started).value();
        if (auto w = testbridge::WriteDescriptor(flags.test_bridge_file, bridge_server->info()); !w) {
          log::Error(kTarget, "test bridge descriptor failed", {{"error", w.error()}});
        }
        log::Info(kTarget, "test bridge listening", {{"url", bridge_server->info().http_url}});
      }
    }
    shell->LoadPage();
  });

  int code = shell->Run();
  ending.store(true);
  if (bridge_server) bridge_server->Stop();
  app->runtime().Shutdown();
  guard->Release();
  return setup_failed ? 1 : code;
}

}  // namespace tamrix::entry
