// Every call of the invoke channel passes here, on the main thread: plugin
// commands ("plugin:<plugin>|<command>") through the access check to the
// shell's own handlers, application commands to the command dispatcher
// (which refuses pages of any origin but the application's).
#pragma once

#include "app/bridge/channel.h"
#include "app/commands/call.h"

#include <boost/json/value.hpp>

#include <memory>
#include <string>

namespace tamrix::bridge {

struct Request {
  std::string cmd;
  boost::json::value args;
  std::string window;  // label of the calling window
  std::string origin;  // origin of the calling page
};

// Answers through reply exactly once (for asynchronous commands, later, on
// the main thread).
void Route(const AppHandle& app, const std::shared_ptr<Channel>& ch, Request req, commands::Reply reply);

// The plugin commands behind the grants; called by Route after the check.
void RunPlugin(const AppHandle& app, const std::shared_ptr<Channel>& ch, const Request& req,
               const commands::Reply& reply);

}  // namespace tamrix::bridge
