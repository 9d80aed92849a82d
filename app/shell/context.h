// The application context: what the program is (names, version, windows,
// plugin settings), fixed at build time and moved into the App once.
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <vector>

namespace tamrix {

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string external_bin;
  // Plugin name to its settings; "updater" holds {"endpoints": [...], "pubkey": "..."}.
  boost::json::object plugins;
};

AppContext DefaultAppContext();

}  // namespace tamrix
