#include "app/shell/app.h"

#include "app/json/utf8.h"

#include <cstdlib>

namespace tamrix {

std::string AppDisplayName(const App& app) {
  if (!app.context().product_name.empty()) return app.context().product_name;
  if (const char* v = std::getenv("VELTRANE_APP_NAME"); v && json::IsValidUtf8(v)) return v;
  return "Veltrane";
}

}  // namespace tamrix
