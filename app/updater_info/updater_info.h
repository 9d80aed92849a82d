// What the web UI needs to present updates: whether the in-app update may be
// offered, and the web page of the latest release.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace tamrix::updater_info {

inline bool UpdateSelfSupported() { return true; }
// The first updater endpoint without its manifest suffix; nullopt when the
// plugin settings offer no usable endpoint.
std::optional<std::string> UpdateDownloadPage(const boost::json::object& plugins);

}  // namespace tamrix::updater_info
