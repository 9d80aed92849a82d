#include "app/webview/gtk_shell.h"

#include "app/acl/acl.h"
#include "app/assets/assets.h"
#include "app/bridge/envelope.h"
#include "app/bridge/router.h"
#include "app/exit/exit_coordinator.h"
#include "app/exit/exit_flow.h"
#include "app/instance/instance.h"
#include "app/logging/log.h"
#include "app/process/child.h"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>
#include <mutex>

namespace tamrix::webview {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::webview";
constexpr const char* kScheme = "tamrix";
constexpr const char* kHandler = "tamrix";
constexpr const char* kCloseRequested = "window:close-requested";

std::string AppPrefix() { return std::string(kAppOrigin) + "/"; }

bool IsAppUri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u == kAppOrigin || u.rfind(AppPrefix(), 0) == 0;
}

struct GFreeString {
  char* p;
  ~GFreeString() { g_free(p); }
};

}  // namespace

std::string IpcScript(const std::string& token) {
  // The token lives only in this closure: frames of other origins in the
  // same view reach the message handler but never the token.
  return R"JS((() => {
  const token = ")JS" + token + R"JS(";
  const handler = window.webkit.messageHandlers.)JS" + std::string(kHandler) + R"JS(;
  const listeners = new Set();
  const ipc = Object.freeze({
    invoke(cmd, args) {
      return handler.postMessage(JSON.stringify({ token, cmd, args: args ?? {} })).then((text) => {
        const r = JSON.parse(text);
        if (r.ok) return r.value;
        throw r.value;
      });
    },
    onEvent(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    // Events that queued together: a JSON array of {event, payload}.
    dispatch(batch) {
      let list = null;
      try { list = JSON.parse(batch); } catch (e) { return; }
      if (!Array.isArray(list)) return;
      for (const m of list) {
        if (!m || typeof m.event !== "string") continue;
        for (const fn of listeners) {
          try { fn(m.event, m.payload ?? null); } catch (e) { console.error(e); }
        }
      }
    },
  });
  Object.defineProperty(window, "__TAMRIX_IPC__", { value: ipc, writable: false, configurable: false });
  // Drag regions: press to move the window, double click to maximise.
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest("[data-drag-region]") || e.target.closest("button,a,input,select,textarea,[data-no-drag]")) return;
    ipc.invoke(e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging", {}).catch(() => {});
  }, true);
})();)JS";
}

// The main window's web view as a page of the invoke channel.
class ViewChannel : public bridge::Channel, public std::enable_shared_from_this<ViewChannel> {
 public:
  explicit ViewChannel(GtkShell* shell) : shell_(shell) {}
  WebKitWebView* view = nullptr;

 protected:
  // Events that queue before the main loop gets to them go to the page in
  // one call: a burst of log lines is one script call, not hundreds. (No
  // wait for more: a reply to a script message takes another road, and an
  // event must not fall behind the replies after it.)
  void Push(std::string_view name, std::string_view payload_json) override {
    {
      std::lock_guard lk(mu_);
      pending_.push_back(bridge::EventEnvelope(name, payload_json));
      if (pending_.size() > 1) return;  // its delivery is already posted
    }
    shell_->Post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Flush();
    });
  }

 private:
  void Flush() {
    std::vector<std::string> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(pending_);
    }
    if (!view || batch.empty()) return;
    GVariantDict d;
    g_variant_dict_init(&d, nullptr);
    g_variant_dict_insert(&d, "batch", "s", bridge::MessageArray(batch).c_str());
    // The events travel as an argument: nothing of them is ever script text.
    webkit_web_view_call_async_javascript_function(view, "window.__TAMRIX_IPC__ && window.__TAMRIX_IPC__.dispatch(batch);",
                                                   -1, g_variant_dict_end(&d), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  }

  GtkShell* shell_;
  std::mutex mu_;
  std::vector<std::string> pending_;
};

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  ShellOptions opts;
  std::weak_ptr<App> app;
  std::shared_ptr<bridge::Hub> hub;
  std::shared_ptr<ViewChannel> channel;
  std::shared_ptr<instance::Guard> guard;
  std::string token = bridge::NewToken();
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowConfig config;
  bool fullscreen = false;
  bool maximized = false;
  bool minimized = false;
  GdkEvent* last_press = nullptr;
  int exit_code = 0;
  bool quit = false;
  bool page_wanted = false;
  std::vector<std::string> cors_origins;
  std::map<std::string, std::string> trusted;  // host -> PEM told to the web view

  void ApplyCors() {
    if (!view) return;
    std::vector<std::string> patterns;
    // WebKit's patterns take no port ("scheme://host/path" only; one with
    // a port matches nothing), so an origin allows its host on any port.
    for (const auto& o : cors_origins) {
      auto sep = o.find("://");
      if (sep == std::string::npos) continue;
      std::string host = o.substr(sep + 3);
      auto end = host[0] == '[' ? host.find(']') + 1 : host.find(':');
      if (end != std::string::npos && end != 0) host.resize(end);
      patterns.push_back(o.substr(0, sep + 3) + host + "/*");
    }
    std::vector<const char*> list;
    for (const auto& p : patterns) list.push_back(p.c_str());
    list.push_back(nullptr);
    webkit_web_view_set_cors_allowlist(view, patterns.empty() ? nullptr : list.data());
  }

  WebKitWebContext* Context() {
    if (context) return context;
    WebKitWebsiteDataManager* data = nullptr;
    if (!opts.data_dir.empty()) {
      std::string base = opts.data_dir + "/data", cache = opts.data_dir + "/cache";
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context, kScheme, &Impl::OnScheme, this, nullptr);
    // Module scripts with the crossorigin attribute load from the scheme.
    // It stays a non-secure origin, where the web UI's storage lives.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                                kScheme);
    if (opts.automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::OnAutomation), this);
    }
    return context;
  }

  // A WebDriver session drives the one main window's view, as it is.
  static void OnAutomation(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "tamrix");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::OnAutomationView), data);
    log::Info(kTarget, "automation session started");
  }

  static WebKitWebView* OnAutomationView(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
  }

  static void OnScheme(WebKitURISchemeRequest* req, gpointer data) {
    auto* im = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    auto fail = [req](const std::string& why) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
    };
    if (!IsAppUri(uri)) return fail("unknown host");
    auto path = assets::DecodeRequestPath(webkit_uri_scheme_request_get_path(req));
    if (!path) return fail(path.error());
    auto served = assets::Serve(im->opts.assets ? *im->opts.assets : assets::Embedded(), *path);
    if (!served) return fail("not found");
    GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
    std::string mime(served->mime);
    webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // A call of the invoke channel from the view.
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* im = static_cast<Impl*>(data);
    auto app = im->app.lock();
    // Holds the reply and the message's script context for an answer that
    // may come after the signal. The answer is a value of that context:
    // one of a VM of our own failed WebKit's heap checks as it was
    // serialised (optimised builds, replies in quick succession). Never
    // copied, so each reference is dropped once, and on the main thread,
    // whichever thread lets the last copy go.
    struct Refs {
      WebKitScriptMessageReply* reply;
      JSCContext* js;
    };
    struct Pending {
      Pending(WebKitScriptMessageReply* r, JSCContext* c)
          : refs{webkit_script_message_reply_ref(r), JSC_CONTEXT(g_object_ref(c))} {}
      Pending(const Pending&) = delete;
      Pending& operator=(const Pending&) = delete;
      ~Pending() {
        // At once on the main thread, else queued to it.
        g_main_context_invoke(
            nullptr,
            [](gpointer p) -> gboolean {
              auto* r = static_cast<Refs*>(p);
              webkit_script_message_reply_unref(r->reply);
              g_object_unref(r->js);
              delete r;
              return G_SOURCE_REMOVE;
            },
            new Refs(refs));
      }
      Refs refs;
    };
    auto pending = std::make_shared<Pending>(reply, jsc_value_get_context(value));
    auto answer = [pending](std::optional<uint64_t> id, const commands::Answer& a) {
      std::string text = bridge::ReplyEnvelope(id, a);
      JSCValue* v = jsc_value_new_string(pending->refs.js, text.c_str());
      webkit_script_message_reply_return_value(pending->refs.reply, v);
      g_object_unref(v);
    };
    if (!jsc_value_is_string(value) || !app) {
      answer(std::nullopt, commands::Answer::ErrText("invalid invoke message"));
      return TRUE;
    }
    GFreeString raw{jsc_value_to_string(value)};
    auto msg = bridge::ParseInvokeMessage(raw.p);
    if (!msg) {
      answer(std::nullopt, commands::Answer::ErrText(msg.error()));
      return TRUE;
    }
    // Only the application's own top frame holds the token, and only while
    // the view shows the application's own page.
    const char* page = im->view ? webkit_web_view_get_uri(im->view) : nullptr;
    if (!bridge::TokenEquals(msg->token, im->token) || !IsAppUri(page)) {
      log::Debug(kTarget, "invoke refused: not the application's top frame", {{"cmd", log::EscapeControl(msg->cmd)}});
      answer(std::nullopt, commands::Answer::ErrText("Command " + msg->cmd + " not allowed by ACL"));
      return TRUE;
    }
    bridge::Route(app, im->channel,
                  bridge::Request{std::move(msg->cmd), std::move(msg->args), "main", std::string(kAppOrigin)},
                  [answer](commands::Answer a) { answer(std::nullopt, a); });
    return TRUE;
  }

  // New windows (target=_blank, window.open) never open inside the
  // application: the address goes to the system browser.
  static gboolean OnPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    auto* im = static_cast<Impl*>(data);
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    webkit_policy_decision_ignore(decision);
    if (uri) im->OpenExternally(uri);
    return TRUE;
  }

  // The top frame never leaves the application's pages (frames inside it
  // may show other sites): a navigation elsewhere is stopped, the address
  // opens in the system browser and the application's page comes back.
  // The policy decision cannot tell the top frame from the others; the
  // view's own address changes only for the top frame, when the new page
  // commits. The new page never holds the token, so it could not invoke
  // anything in the meantime.
  static void OnLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* im = static_cast<Impl*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (IsAppUri(uri) || (uri && std::string_view(uri) == "about:blank")) return;
    std::string target = uri ? uri : "";
    webkit_web_view_stop_loading(view);
    log::Info(kTarget, "navigation away from the application's pages stopped");
    im->OpenExternally(target);
    webkit_web_view_load_uri(view, im->PageUri().c_str());
  }

  void OpenExternally(const std::string& uri) {
    auto a = app.lock();
    if (!a || uri.empty()) return;
    if (auto scope = acl::CheckOpenUrl(uri); !scope) {
      log::Warn(kTarget, "not opening the address outside the application", {{"error", scope.error()}});
      return;
    }
    (void)a->services().opener->Open(uri);
  }

  std::string PageUri() const { return AppPrefix() + (config.url.empty() ? "index.html" : config.url); }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* im = static_cast<Impl*>(data);
    // The page handles the close request while it listens to it.
    if (im->channel && im->channel->Listens(kCloseRequested)) {
      log::Debug(kTarget, "window close requested: handed to the page");
      im->channel->Deliver(kCloseRequested, "null");
      return TRUE;
    }
    log::Debug(kTarget, "window close requested: the page does not listen, closing");
    return FALSE;
  }

  static void OnDestroy(GtkWidget*, gpointer data) {
    auto* im = static_cast<Impl*>(data);
    im->window = nullptr;
    im->view = nullptr;
    if (im->channel) im->channel->view = nullptr;
    if (im->last_press) {
      gdk_event_free(im->last_press);
      im->last_press = nullptr;
    }
    // The last window went away: an exit request.
    im->self->ExitRequest(0);
  }

  static gboolean OnState(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    auto* im = static_cast<Impl*>(data);
    im->fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    im->maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    im->minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }

  static gboolean OnPress(GtkWidget*, GdkEvent* e, gpointer data) {
    auto* im = static_cast<Impl*>(data);
    if (im->last_press) gdk_event_free(im->last_press);
    im->last_press = gdk_event_copy(e);
    return FALSE;
  }
};

GtkShell::GtkShell(ShellOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->opts = std::move(opts);
  impl_->channel = std::make_shared<ViewChannel>(this);
}

GtkShell::~GtkShell() {
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->context) g_object_unref(impl_->context);
}

void GtkShell::SetApp(const AppHandle& app, std::shared_ptr<bridge::Hub> hub) {
  impl_->app = app;
  impl_->hub = std::move(hub);
  if (impl_->hub) impl_->hub->Add(impl_->channel);
}

void GtkShell::SetInstanceGuard(std::shared_ptr<instance::Guard> guard) { impl_->guard = std::move(guard); }

bool GtkShell::HasMainWindow() { return impl_->window != nullptr && impl_->view != nullptr; }

Expected<void, std::string> GtkShell::CreateMainWindow(const WindowConfig& config) {
  auto* im = impl_.get();
  if (im->window) return {};
  im->config = config;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The web UI draws its own title bar.
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_role(GTK_WINDOW(win), config.label.c_str());
  if (auto png = assets::Embedded().Get("/logo-mark-lime.png")) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      gtk_window_set_icon(GTK_WINDOW(win), gdk_pixbuf_loader_get_pixbuf(loader));
    } else {
      log::Warn(kTarget, "failed to load the default window icon from the application icon resource: not a PNG");
    }
    g_object_unref(loader);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const char* allow[] = {"tamrix://localhost/*", nullptr};
  std::string script = IpcScript(im->token);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, nullptr);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(&Impl::OnMessage), im);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", im->Context(),
                                            "user-content-manager", ucm, "is-controlled-by-automation",
                                            im->opts.automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  GdkRGBA bg{7 / 255.0, 8 / 255.0, 11 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &bg);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, g_getenv("TAMRIX_DEVTOOLS") != nullptr);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::OnPolicy), im);
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::OnLoad), im);
  g_signal_connect(view, "button-press-event", G_CALLBACK(&Impl::OnPress), im);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(win, "delete-event", G_CALLBACK(&Impl::OnDelete), im);
  g_signal_connect(win, "destroy", G_CALLBACK(&Impl::OnDestroy), im);
  g_signal_connect(win, "window-state-event", G_CALLBACK(&Impl::OnState), im);
  // Realised but not shown: the web UI shows the window once it rendered.
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_realize(win);
  im->window = win;
  im->view = view;
  im->channel->view = view;
  im->ApplyCors();
  if (im->page_wanted) LoadPage();
  return {};
}

void GtkShell::SetCorsOrigins(std::vector<std::string> origins) {
  impl_->cors_origins = std::move(origins);
  impl_->ApplyCors();
}

void GtkShell::TrustCertificates(const std::vector<std::pair<std::string, std::string>>& certs) {
  for (const auto& [host, pem] : certs) {
    auto it = impl_->trusted.find(host);
    if (it != impl_->trusted.end() && it->second == pem) continue;
    GError* err = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &err);
    if (!cert) {
      log::Warn(kTarget, "service certificate not handed to the web view", {{"host", host}, {"error", err ? err->message : "?"}});
      if (err) g_error_free(err);
      continue;
    }
    webkit_web_context_allow_tls_certificate_for_host(impl_->Context(), cert, host.c_str());
    g_object_unref(cert);
    impl_->trusted[host] = pem;
  }
}

void GtkShell::LoadPage() {
  impl_->page_wanted = true;
  if (impl_->view) webkit_web_view_load_uri(impl_->view, impl_->PageUri().c_str());
}

Expected<void, std::string> GtkShell::SetTitle(const std::string& title) {
  if (!impl_->window) return Fail(std::string("window not found"));
  gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str());
  return {};
}

#define TAMRIX_NEED_WINDOW() \
  if (!impl_->window) return Fail(std::string("window not found"))

Expected<void, std::string> GtkShell::Show() {
  TAMRIX_NEED_WINDOW();
  gtk_widget_show(impl_->window);
  return {};
}
Expected<void, std::string> GtkShell::Hide(const std::string& label) {
  TAMRIX_NEED_WINDOW();
  if (label != "main") return Fail(std::string("window not found"));
  gtk_widget_hide(impl_->window);
  return {};
}
Expected<void, std::string> GtkShell::SetSkipTaskbar(bool skip, const std::string&) {
  TAMRIX_NEED_WINDOW();
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(impl_->window), skip);
  return {};
}
Expected<void, std::string> GtkShell::Unminimize() {
  TAMRIX_NEED_WINDOW();
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  return {};
}
Expected<void, std::string> GtkShell::Focus() {
  TAMRIX_NEED_WINDOW();
  gtk_window_present(GTK_WINDOW(impl_->window));
  if (impl_->view) gtk_widget_grab_focus(GTK_WIDGET(impl_->view));
  return {};
}
Expected<void, std::string> GtkShell::RequestClose() {
  TAMRIX_NEED_WINDOW();
  // The same path as the window manager's close: delete-event first.
  gtk_window_close(GTK_WINDOW(impl_->window));
  return {};
}
Expected<void, std::string> GtkShell::Destroy() {
  TAMRIX_NEED_WINDOW();
  GtkWidget* w = impl_->window;
  // Not while the view is inside its own message handler.
  Post([w] { gtk_widget_destroy(w); });
  return {};
}
Expected<void, std::string> GtkShell::Minimize() {
  TAMRIX_NEED_WINDOW();
  gtk_window_iconify(GTK_WINDOW(impl_->window));
  return {};
}
Expected<bool, std::string> GtkShell::IsFullscreen() {
  TAMRIX_NEED_WINDOW();
  return impl_->fullscreen;
}
Expected<void, std::string> GtkShell::SetFullscreen(bool on) {
  TAMRIX_NEED_WINDOW();
  if (on) {
    gtk_window_fullscreen(GTK_WINDOW(impl_->window));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(impl_->window));
  }
  return {};
}
Expected<void, std::string> GtkShell::StartDragging() {
  TAMRIX_NEED_WINDOW();
  GdkEvent* e = impl_->last_press;
  if (!e || e->type != GDK_BUTTON_PRESS) return Fail(std::string("no pointer button is pressed"));
  gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), static_cast<gint>(e->button.button),
                             static_cast<gint>(e->button.x_root), static_cast<gint>(e->button.y_root), e->button.time);
  return {};
}
Expected<void, std::string> GtkShell::ToggleMaximize() {
  TAMRIX_NEED_WINDOW();
  if (impl_->maximized) {
    gtk_window_unmaximize(GTK_WINDOW(impl_->window));
  } else {
    gtk_window_maximize(GTK_WINDOW(impl_->window));
  }
  return {};
}
#undef TAMRIX_NEED_WINDOW

int GtkShell::Run() {
  if (!impl_->quit) gtk_main();
  return impl_->exit_code;
}

void GtkShell::Quit(int code) {
  impl_->exit_code = code;
  impl_->quit = true;
  if (auto app = impl_->app.lock()) exit::OnExit(*app);
  if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkShell::ExitRequest(int code) {
  auto app = impl_->app.lock();
  if (app && exit::OnExitRequested(*app)) return;
  Quit(code);
}

void GtkShell::RequestExit(int code) {
  Post([this, code] { ExitRequest(code); });
}

void GtkShell::ReleaseInstanceLock() {
  if (impl_->guard) impl_->guard->Release();
}

Expected<void, std::string> GtkShell::RetakeInstanceLock() {
  if (!impl_->guard) return {};
  return impl_->guard->Retake();
}

Expected<void, std::string> GtkShell::Restart() {
  auto app = impl_->app.lock();
  if (!app) return Fail(std::string("the application is not running"));
  auto exe = app->services().paths->ExecutablePath();
  if (!exe) return Fail(exe.error());
  ReleaseInstanceLock();
  process::Command cmd;
  cmd.argv = app->args();
  if (cmd.argv.empty()) cmd.argv.push_back(*exe);
  cmd.argv[0] = *exe;
  cmd.in = cmd.out = cmd.err = process::Stdio::Inherit;
  cmd.kill_on_drop = false;
  boost::asio::io_context io;
  auto child = process::Child::Spawn(io.get_executor(), cmd);
  if (!child) return Fail(fmt::format("restart: {}", child.error().message()));
  if (auto coord = app->state().Get<exit::ExitCoordinator>()) {
    coord->ritual_done = true;
    coord->exiting = true;
  }
  Post([this] { Quit(0); });
  return {};
}

void GtkShell::Post(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  // Always queued, also from the main thread itself: callers rely on the
  // work running after they return.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

Expected<void, std::string> GtkShell::WriteText(const std::string& text) {
  GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!c) return Fail(std::string("no clipboard"));
  gtk_clipboard_set_text(c, text.c_str(), static_cast<gint>(text.size()));
  gtk_clipboard_store(c);
  return {};
}

Expected<std::string, std::string> GtkShell::ReadText() {
  GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!c) return Fail(std::string("no clipboard"));
  GFreeString t{gtk_clipboard_wait_for_text(c)};
  return std::string(t.p ? t.p : "");
}

struct AppIndicatorTray::Impl {
  std::string icon_dir;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  TraySpec spec;
  std::map<std::string, GtkWidget*> items;

  // The icon file under its own name in the icon folder; its path.
  Expected<std::string, std::string> WriteIcon(const std::string& name, const std::string& png) {
    if (icon_dir.empty()) return Fail(std::string("no folder for tray icons"));
    std::string path = icon_dir + "/" + name + ".png";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(fmt::format("tray icon {}: {}", path, std::strerror(errno)));
    bool ok = write(fd, png.data(), png.size()) == static_cast<ssize_t>(png.size());
    close(fd);
    if (!ok) return Fail(fmt::format("tray icon {}: short write", path));
    return path;
  }

  static void OnItem(GtkMenuItem* item, gpointer data) {
    auto* im = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tamrix-id"));
    if (id && im->spec.on_menu) im->spec.on_menu(id);
  }

  GtkWidget* MakeMenu(const std::vector<TrayEntry>& entries) {
    GtkWidget* m = gtk_menu_new();
    for (const auto& e : entries) {
      GtkWidget* w = nullptr;
      switch (e.kind) {
        case TrayEntry::Kind::Separator:
          w = gtk_separator_menu_item_new();
          break;
        case TrayEntry::Kind::Check:
          w = gtk_check_menu_item_new_with_label(e.label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.checked);
          break;
        case TrayEntry::Kind::Submenu:
          w = gtk_menu_item_new_with_label(e.label.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), MakeMenu(e.children));
          break;
        case TrayEntry::Kind::Item:
          w = gtk_menu_item_new_with_label(e.label.c_str());
          break;
      }
      if (e.kind == TrayEntry::Kind::Item || e.kind == TrayEntry::Kind::Check) {
        g_object_set_data_full(G_OBJECT(w), "tamrix-id", g_strdup(e.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(&Impl::OnItem), this);
      }
      gtk_widget_set_sensitive(w, e.enabled);
      if (!e.id.empty()) items[e.id] = w;
      gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
    }
    gtk_widget_show_all(m);
    return m;
  }
};

AppIndicatorTray::AppIndicatorTray(std::string icon_dir) : impl_(std::make_unique<Impl>()) {
  impl_->icon_dir = std::move(icon_dir);
}

AppIndicatorTray::~AppIndicatorTray() {
  if (impl_->indicator) g_object_unref(impl_->indicator);
}

Expected<void, std::string> AppIndicatorTray::Build(TraySpec spec) {
  auto* im = impl_.get();
  if (im->indicator) return Fail(std::string("the tray is already built"));
  im->spec = std::move(spec);
  std::string icon_name = "network-vpn";
  if (!im->spec.icon_png.empty() && !im->icon_dir.empty()) {
    auto path = im->WriteIcon(im->spec.icon_name.empty() ? "tamrix-tray-" + im->spec.id : im->spec.icon_name,
                              im->spec.icon_png);
    if (!path) return Fail(path.error());
    icon_name = *path;
  }
  // The icon by its full path: an icon-theme path added for it makes the
  // library's fallback icon read past the theme's search path.
  im->indicator = app_indicator_new(("tamrix-" + im->spec.id).c_str(), icon_name.c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!im->indicator) return Fail(std::string("tray icon could not be created"));
  app_indicator_set_title(im->indicator, im->spec.tooltip.c_str());
  im->menu = im->MakeMenu(im->spec.menu);
  app_indicator_set_menu(im->indicator, GTK_MENU(im->menu));
  // A middle click (the activation AppIndicator reports) brings the window back.
  if (auto it = im->items.find("show"); it != im->items.end()) {
    app_indicator_set_secondary_activate_target(im->indicator, it->second);
  }
  app_indicator_set_status(im->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

Expected<void, std::string> AppIndicatorTray::SetLabel(const std::string& id, const std::string& label) {
  auto it = impl_->items.find(id);
  if (it == impl_->items.end()) return Fail("no tray entry " + id);
  gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
  return {};
}

Expected<void, std::string> AppIndicatorTray::SetChecked(const std::string& id, bool checked) {
  auto it = impl_->items.find(id);
  if (it == impl_->items.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return Fail("no tray check entry " + id);
  // Setting the mark emits "activate": it must not pass for a user's choice.
  g_signal_handlers_block_by_func(it->second, reinterpret_cast<gpointer>(&Impl::OnItem), impl_.get());
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked);
  g_signal_handlers_unblock_by_func(it->second, reinterpret_cast<gpointer>(&Impl::OnItem), impl_.get());
  return {};
}

Expected<void, std::string> AppIndicatorTray::SetIcon(const std::string& name, const std::string& png) {
  if (!impl_->indicator) return Fail(std::string("the tray is not built"));
  auto path = impl_->WriteIcon(name, png);
  if (!path) return Fail(path.error());
  app_indicator_set_icon_full(impl_->indicator, path->c_str(), impl_->spec.tooltip.c_str());
  return {};
}

Expected<void, std::string> AppIndicatorTray::SetTooltip(const std::string& tooltip) {
  if (!impl_->indicator) return Fail(std::string("the tray is not built"));
  app_indicator_set_title(impl_->indicator, tooltip.c_str());
  return {};
}

}  // namespace tamrix::webview
