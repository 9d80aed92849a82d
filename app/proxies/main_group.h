// The names of the configuration's main group (the target of its catch-all
// rule) and of the automatic group among the main group's members, read
// from the merged engine configuration anew on every call. Whatever is
// missing or unreadable gives "PROXY" and "AUTO".
#pragma once

#include "app/proxies/flat.h"
#include "app/runtime/asio.h"
#include "app/shell/app.h"

#include <optional>
#include <string_view>

namespace tamrix::proxies {

GroupNames MainGroupNamesOf(std::optional<std::string_view> yaml);
// Through the subscription sync's merged configuration, when there is one.
asio::awaitable<GroupNames> MainGroupNames(AppHandle app);

}  // namespace tamrix::proxies
