// The application's command table. Every name the web UI may invoke that is
// not in it is answered as not found by the bridge.
#pragma once

#include "app/commands/dispatcher.h"

#include <span>

namespace tamrix::commands {

std::span<const Command> AppCommands();
const Dispatcher& AppDispatcher();

}  // namespace tamrix::commands
