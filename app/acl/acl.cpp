#include "app/acl/acl.h"

#include <algorithm>
#include <array>

namespace tamrix::acl {
namespace {

struct Grant {
  std::string_view key;
  // Grants of this key; all are local with the window pattern "main" and
  // no web-view pattern.
  unsigned count;
};

// Sorted by key; plugin:window|is_fullscreen comes through the window's
// default set and through its own permission.
constexpr Grant kAllowed[] = {
    {"plugin:app|bundle_type", 1},
    {"plugin:app|identifier", 1},
    {"plugin:app|name", 1},
    {"plugin:app|register_listener", 1},
    {"plugin:app|remove_listener", 1},
    {"plugin:app|shell_version", 1},
    {"plugin:app|supports_multiple_windows", 1},
    {"plugin:app|version", 1},
    {"plugin:event|emit", 1},
    {"plugin:event|emit_to", 1},
    {"plugin:event|listen", 1},
    {"plugin:event|unlisten", 1},
    {"plugin:image|from_bytes", 1},
    {"plugin:image|from_path", 1},
    {"plugin:image|new", 1},
    {"plugin:image|rgba", 1},
    {"plugin:image|size", 1},
    {"plugin:menu|append", 1},
    {"plugin:menu|create_default", 1},
    {"plugin:menu|get", 1},
    {"plugin:menu|insert", 1},
    {"plugin:menu|is_checked", 1},
    {"plugin:menu|is_enabled", 1},
    {"plugin:menu|items", 1},
    {"plugin:menu|new", 1},
    {"plugin:menu|popup", 1},
    {"plugin:menu|prepend", 1},
    {"plugin:menu|remove", 1},
    {"plugin:menu|remove_at", 1},
    {"plugin:menu|set_accelerator", 1},
    {"plugin:menu|set_as_app_menu", 1},
    {"plugin:menu|set_as_help_menu_for_nsapp", 1},
    {"plugin:menu|set_as_window_menu", 1},
    {"plugin:menu|set_as_windows_menu_for_nsapp", 1},
    {"plugin:menu|set_checked", 1},
    {"plugin:menu|set_enabled", 1},
    {"plugin:menu|set_icon", 1},
    {"plugin:menu|set_text", 1},
    {"plugin:menu|text", 1},
    {"plugin:opener|open_url", 1},
    {"plugin:opener|reveal_item_in_dir", 1},
    {"plugin:path|basename", 1},
    {"plugin:path|dirname", 1},
    {"plugin:path|extname", 1},
    {"plugin:path|is_absolute", 1},
    {"plugin:path|join", 1},
    {"plugin:path|normalize", 1},
    {"plugin:path|resolve", 1},
    {"plugin:path|resolve_directory", 1},
    {"plugin:process|restart", 1},
    {"plugin:resources|close", 1},
    {"plugin:sentry|breadcrumb", 1},
    {"plugin:sentry|envelope", 1},
    {"plugin:tray|get_by_id", 1},
    {"plugin:tray|new", 1},
    {"plugin:tray|remove_by_id", 1},
    {"plugin:tray|set_icon", 1},
    {"plugin:tray|set_icon_as_template", 1},
    {"plugin:tray|set_icon_with_as_template", 1},
    {"plugin:tray|set_menu", 1},
    {"plugin:tray|set_show_menu_on_left_click", 1},
    {"plugin:tray|set_temp_dir_path", 1},
    {"plugin:tray|set_title", 1},
    {"plugin:tray|set_tooltip", 1},
    {"plugin:tray|set_visible", 1},
    {"plugin:updater|check", 1},
    {"plugin:updater|download", 1},
    {"plugin:updater|download_and_install", 1},
    {"plugin:updater|install", 1},
    {"plugin:webview|get_all_webviews", 1},
    {"plugin:webview|internal_toggle_devtools", 1},
    {"plugin:webview|webview_position", 1},
    {"plugin:webview|webview_size", 1},
    {"plugin:window|activity_name", 1},
    {"plugin:window|available_monitors", 1},
    {"plugin:window|close", 1},
    {"plugin:window|current_monitor", 1},
    {"plugin:window|cursor_position", 1},
    {"plugin:window|destroy", 1},
    {"plugin:window|get_all_windows", 1},
    {"plugin:window|inner_position", 1},
    {"plugin:window|inner_size", 1},
    {"plugin:window|internal_toggle_maximize", 1},
    {"plugin:window|is_always_on_top", 1},
    {"plugin:window|is_closable", 1},
    {"plugin:window|is_decorated", 1},
    {"plugin:window|is_enabled", 1},
    {"plugin:window|is_focused", 1},
    {"plugin:window|is_fullscreen", 2},
    {"plugin:window|is_maximizable", 1},
    {"plugin:window|is_maximized", 1},
    {"plugin:window|is_minimizable", 1},
    {"plugin:window|is_minimized", 1},
    {"plugin:window|is_resizable", 1},
    {"plugin:window|is_visible", 1},
    {"plugin:window|minimize", 1},
    {"plugin:window|monitor_from_point", 1},
    {"plugin:window|outer_position", 1},
    {"plugin:window|outer_size", 1},
    {"plugin:window|primary_monitor", 1},
    {"plugin:window|scale_factor", 1},
    {"plugin:window|scene_identifier", 1},
    {"plugin:window|set_focus", 1},
    {"plugin:window|set_fullscreen", 1},
    {"plugin:window|show", 1},
    {"plugin:window|start_dragging", 1},
    {"plugin:window|theme", 1},
    {"plugin:window|title", 1},
};

constexpr std::string_view kGrantWindow = "main";

constexpr bool Sorted() {
  for (size_t i = 1; i < std::size(kAllowed); ++i) {
    if (!(kAllowed[i - 1].key < kAllowed[i].key)) return false;
  }
  return true;
}
static_assert(Sorted(), "the allow list is sorted by key without duplicates");
static_assert(std::size(kAllowed) == 108);

constexpr std::array<std::string_view, std::size(kAllowed)> Keys() {
  std::array<std::string_view, std::size(kAllowed)> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = kAllowed[i].key;
  return out;
}
constexpr auto kKeys = Keys();

constexpr std::string_view kPluginPrefix = "plugin:";

Decision Refuse(std::string_view command) {
  Decision d;
  d.error = "Command " + std::string(command) + " not allowed by ACL";
  return d;
}

}  // namespace

std::span<const std::string_view> AllowedCommands() { return kKeys; }

size_t GrantCount() {
  size_t n = 0;
  for (const auto& g : kAllowed) n += g.count;
  return n;
}

bool GlobMatch(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one back-track point: linear in practice
  // and never recursive, whatever the input.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Decision Check(std::string_view command, const Caller& caller) {
  bool plugin = command.substr(0, kPluginPrefix.size()) == kPluginPrefix;
  // The application's own commands need no grant from a local page; from
  // any other page they are looked up like plugin commands, and no grant
  // names them.
  if (!plugin && caller.local) return Decision{true, 0, {}};
  // Every grant is local: a remote page matches none.
  if (!caller.local) return Refuse(command);
  auto it = std::lower_bound(std::begin(kAllowed), std::end(kAllowed), command,
                             [](const Grant& g, std::string_view k) { return g.key < k; });
  if (it == std::end(kAllowed) || it->key != command) return Refuse(command);
  // Grants name the window label and no web-view label, so a web view
  // inside the main window passes through the window's label.
  if (!GlobMatch(kGrantWindow, caller.window)) return Refuse(command);
  return Decision{true, it->count, {}};
}

Expected<void, std::string> CheckOpenUrl(std::string_view url) {
  static constexpr std::string_view kScope[] = {"mailto:*", "tel:*", "http://*", "https://*"};
  for (auto p : kScope) {
    if (GlobMatch(p, url)) return {};
  }
  return Fail("Not allowed to open url " + std::string(url));
}

}  // namespace tamrix::acl
