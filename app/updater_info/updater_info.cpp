#include "app/updater_info/updater_info.h"

#include <string_view>

namespace tamrix::updater_info {

std::optional<std::string> UpdateDownloadPage(const boost::json::object& plugins) {
  auto it = plugins.find("updater");
  if (it == plugins.end() || !it->value().is_object()) return std::nullopt;
  const auto& updater = it->value().get_object();
  auto ep = updater.find("endpoints");
  if (ep == updater.end() || !ep->value().is_array()) return std::nullopt;
  const auto& arr = ep->value().get_array();
  if (arr.empty() || !arr[0].is_string()) return std::nullopt;
  std::string_view s(arr[0].get_string().data(), arr[0].get_string().size());
  for (std::string_view suffix : {std::string_view("/download/latest.json"), std::string_view("/latest.json")}) {
    if (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix) {
      return std::string(s.substr(0, s.size() - suffix.size()));
    }
  }
  return std::string(s);
}

}  // namespace tamrix::updater_info
