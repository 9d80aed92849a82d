// The updater's plugin commands on the invoke channel: check, download
// (progress on the caller's channel), install, and resources|close.
#pragma once

#include "app/commands/call.h"
#include "app/shell/app.h"
#include "app/updater/updater.h"

#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tamrix::updater {

// The application's updater, made from its context on first use.
std::shared_ptr<Updater> Shared(App& app);

// channel(name) gives the function that delivers JSON on that event name
// to the calling page only.
using ChannelFor = std::function<Emit(std::string name)>;

// Answers "updater" ops and "resources"/"close"; false for anything else.
bool RunPlugin(const AppHandle& app, std::string_view plugin, std::string_view op, const boost::json::value& args,
               const ChannelFor& channel, const commands::Reply& reply);

}  // namespace tamrix::updater
