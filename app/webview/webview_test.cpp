// The main window's web view in a private X server: the application's own
// top frame invokes commands; a frame of another origin inside it reaches
// the message handler but is refused (it has no token and cannot read the
// top frame's), and the top frame cannot be navigated off the
// application's pages (the address goes to the opener instead). The page
// reads across origins only from the origins it was allowed.
#include "app/webview/gtk_shell.h"

#include "app/assets/assets.h"
#include "app/exit/exit_coordinator.h"
#include "app/headless/harness.h"
#include "app/logging/log.h"
#include "app/process/child.h"
#include "app/shell/context.h"
#include "app/shell/xdg.h"
#include "core/testing/sentinel.h"

#include <boost/asio/io_context.hpp>
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tamrix::webview {
namespace {

namespace fs = std::filesystem;

// Reads a child's output until pred finds what it needs in it.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& pred, int ms) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[512];
  while (!pred(out) && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string Brotli(const std::string& raw) {
  size_t n = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
  std::string out(n, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                        reinterpret_cast<const uint8_t*>(raw.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

TEST(WebView, OnlyTheApplicationsTopFrameInvokesAndItStaysOnTheApplicationsPages) {
  if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
  char t[] = "/tmp/tamrix-webview-XXXXXX";
  std::string root = mkdtemp(t);
  boost::asio::io_context io;

  process::Command x;
  x.argv = {"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
  x.out = process::Stdio::Pipe;
  auto xvfb = process::Child::Spawn(io.get_executor(), x);
  ASSERT_TRUE(xvfb.ok());
  ::veltrane::testing::WatchedProcess xvfbWatch(xvfb->Pid());
  std::string display = ReadUntil(xvfb->TakeStdout(), [](const std::string& s) { return s.find('\n') != std::string::npos; }, 20000);
  ASSERT_FALSE(display.empty());
  setenv("DISPLAY", (":" + display.substr(0, display.find('\n'))).c_str(), 1);
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);

  // A site of another origin, on loopback.
  fs::create_directories(root + "/site");
  std::ofstream(root + "/site/frame.html") << R"(<!doctype html><script>
let reached = "top blocked";
try { window.top.__TAMRIX_IPC__.invoke("ui_log_error", {scope: "frame", message: "stolen"}); reached = "reached top"; } catch (e) {}
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tamrix;
const send = (token, m) => h ? h.postMessage(JSON.stringify({token, cmd: "ui_log_error", args: {scope: "frame", message: m}})) : Promise.resolve();
Promise.allSettled([send("", "no token"), send("0".repeat(64), "guessed token")]).then(() => parent.postMessage(reached, "*"));
</script>)";
  std::ofstream(root + "/site/away.html") << "<!doctype html><p>away</p>";
  process::Command py;
  py.argv = {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root + "/site"};
  py.out = process::Stdio::Pipe;
  auto server = process::Child::Spawn(io.get_executor(), py);
  ASSERT_TRUE(server.ok());
  ::veltrane::testing::WatchedProcess serverWatch(server->Pid());
  std::string banner = ReadUntil(server->TakeStdout(), [](const std::string& s) { return s.find(") ...") != std::string::npos; }, 20000);
  auto at = banner.find("port ");
  ASSERT_NE(at, std::string::npos) << banner;
  std::string port = std::to_string(std::stoi(banner.substr(at + 5)));
  std::string site = "http://127.0.0.1:" + port;
  std::string other = "http://localhost:" + port;  // another origin, not allowed

  // The application's page: reports through ui_log_error, then tries to leave.
  std::string page = R"(<!doctype html><body><script>
const ipc = window.__TAMRIX_IPC__;
const log = (m) => ipc.invoke("ui_log_error", {scope: "top", message: m});
if (sessionStorage.getItem("left")) {
  log("back").then(async () => {
    // A page that listens to the close request gets it instead of the close.
    ipc.onEvent((name) => log("event " + name));
    await ipc.invoke("plugin:event|listen", {event: "window:close-requested", handler: 1});
    await ipc.invoke("plugin:window|close");
  });
} else {
  // The site answers no CORS: readable only from the allowed origin.
  const read = (u) => fetch(u).then((r) => r.text()).then((t) => (t.includes("away") ? "read" : "empty"), () => "blocked");
  Promise.all([read(")" + site + R"(/away.html"), read(")" + other + R"(/away.html")])
    .then((r) => log("cors " + r.join(" ")))
    .then(() => ipc.invoke("app_paths"))
    .then((p) => log(p.work_dir ? "paths ok" : "paths missing"))
    .then(() => {
      const f = document.createElement("iframe");
      f.src = ")" + site + R"(/frame.html";
      document.body.appendChild(f);
    });
  window.addEventListener("message", (e) => {
    log("frame: " + e.data).then(() => { sessionStorage.setItem("left", "1"); location.href = ")" + site + R"(/away.html"; });
  });
}
</script></body>)";
  std::string packed = Brotli(page);
  assets::PackedEntry entries[] = {{"/index.html", 0, packed.size(), page.size()}};
  assets::AssetTable table(entries, reinterpret_cast<const unsigned char*>(packed.data()), "");

  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  ShellOptions opts;
  opts.assets = &table;
  auto shell = std::make_shared<GtkShell>(opts);
  auto hub = std::make_shared<bridge::Hub>();
  auto opener = std::make_shared<headless::RecordingOpener>();
  std::map<std::string, std::string> env = {{"HOME", root + "/home"}, {"XDG_DATA_HOME", root + "/data"},
                                            {"XDG_STATE_HOME", root + "/state"}};
  ShellServices s;
  s.events = hub;
  s.opener = opener;
  s.process = shell;
  s.windows = shell;
  s.origins = std::make_shared<ExactOriginPolicy>();
  s.main = shell;
  s.paths = std::make_shared<XdgPathService>(MapEnv(env), root + "/bin/tamrix");
  auto app = std::make_shared<App>(DefaultAppContext(), std::move(s), std::make_shared<runtime::Runtime>(1, 1),
                                   std::vector<std::string>{"tamrix"});
  app->state().Manage(std::make_shared<exit::ExitCoordinator>());
  shell->SetApp(app, hub);
  auto logs = std::make_shared<log::MemorySink>();
  log::SetFilter("trace");
  log::SetSink(logs);

  shell->SetCorsOrigins({site});
  ASSERT_TRUE(shell->CreateMainWindow(app->context().windows[0]).ok());
  shell->LoadPage();
  auto ui = [&](std::string_view scope) {
    std::vector<std::string> out;
    for (const auto& r : logs->Records()) {
      if (r.message.rfind("ui: ", 0) == 0 && r.FieldValue("scope") && *r.FieldValue("scope") == scope) {
        out.push_back(r.message.substr(4));
      }
    }
    return out;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until && ui("top").size() < 5) g_main_context_iteration(nullptr, FALSE) || usleep(5000);

  EXPECT_EQ(ui("top"),
            (std::vector<std::string>{"cors read blocked", "paths ok", "frame: top blocked", "back", "event window:close-requested"}));
  EXPECT_TRUE(shell->HasMainWindow());
  EXPECT_TRUE(ui("frame").empty());
  EXPECT_EQ(logs->WithMessage("invoke refused: not the application's top frame").size(), 2u);
  ASSERT_EQ(opener->opened.size(), 1u);
  EXPECT_EQ(opener->opened[0], site + "/away.html");

  log::SetSink(nullptr);
  log::SetFilter("info");
  ASSERT_TRUE(shell->Destroy().ok());
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  app->runtime().Shutdown();
  fs::remove_all(root);
}

}  // namespace
}  // namespace tamrix::webview
