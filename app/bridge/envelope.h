// The JSON messages of the invoke channel, the same on the web view's script
// messages and on the test bridge's WebSocket:
//   page -> application  {"id": n, "token": "...", "cmd": "name", "args": {...}}
//   application -> page  {"id": n, "ok": true|false, "value": <result or error>}
//                        {"event": "name", "payload": <json>}
//                        [<message>, ...]  (messages that queued together)
// "id" is only used on the WebSocket (script messages have their own reply);
// "token" only on script messages (the WebSocket is authorised when it opens).
#pragma once

#include "app/commands/call.h"
#include "app/result/expected.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::bridge {

struct InvokeMessage {
  std::optional<uint64_t> id;
  std::string token;
  std::string cmd;
  boost::json::value args;  // an object; {} when absent or null
};

// Refuses anything but an object with a text "cmd", an optional unsigned
// "id", an optional text "token" and an optional object "args".
Expected<InvokeMessage, std::string> ParseInvokeMessage(std::string_view text);

std::string ReplyEnvelope(const std::optional<uint64_t>& id, const commands::Answer& a);
std::string EventEnvelope(std::string_view name, std::string_view payload_json);
// Messages that queued together as one JSON array, in order.
std::string MessageArray(const std::vector<std::string>& messages);

// A fresh per-run secret: 32 random bytes in hex.
std::string NewToken();
// Compares without leaking where two texts first differ.
bool TokenEquals(std::string_view a, std::string_view b);

}  // namespace tamrix::bridge
