#include "app/shell/context.h"

#include <boost/json/array.hpp>

namespace tamrix {

AppContext DefaultAppContext() {
  AppContext c;
  c.product_name = "TAMRIX";
  c.version = "0.2.11";
  c.identifier = "org.tamrix.desktop";
  c.windows.push_back(WindowConfig{"main", "index.html", "Veltrane", 1180, 720, 960, 700});
  c.external_bin = "binaries/veltrane-core";
  boost::json::object updater;
  updater["endpoints"] = boost::json::array{"https://code.tamrix.org/tamrix/desktop/releases/latest/download/latest.json"};
  updater["pubkey"] = TAMRIX_UPDATER_PUBKEY;
  c.plugins["updater"] = std::move(updater);
  return c;
}

}  // namespace tamrix
