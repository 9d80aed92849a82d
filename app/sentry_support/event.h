// Pieces of the events the client sends, shared by the client, the fatal
// error capture and the crash reporter.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrix::sentry_support::detail {

// 32 random hexadecimal digits.
std::string NewEventId();
// UTC with milliseconds: 2025-01-02T03:04:05.678Z.
std::string NowRfc3339();
// Stack frames, outermost first, from return addresses innermost first.
boost::json::array Frames(void* const* addrs, int n);
// The loaded modules of a process, from the text of /proc/<pid>/maps.
boost::json::array ModulesFromMaps(std::string_view maps);
// The operating-system and device context of this machine.
boost::json::object Contexts();
// An exception entry: {"type", "value", "mechanism": {"type", "handled": false}}.
boost::json::object Exception(std::string type, std::string value, std::string mechanism);
// An envelope of one event item.
std::string EventEnvelope(const std::string& event_id, const std::string& dsn, const std::string& event_json);

}  // namespace tamrix::sentry_support::detail
