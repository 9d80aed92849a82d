// Every event to the web UI leaves through EmitUnlessExiting, which drops it
// once the application has begun to exit, so no script runs in a web view
// that is being torn down. Payloads are JSON; events are never queued.
#pragma once

#include "app/shell/app.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrix::events {

// Letters and digits (of any script) and "-", "/", ":", "_".
bool ValidEventName(std::string_view name);

// payload_json is already JSON text.
void EmitUnlessExiting(App& app, std::string_view name, std::string_view payload_json);
void EmitNull(App& app, std::string_view name);
void EmitText(App& app, std::string_view name, std::string_view text);
// A free JSON object or other held value: object keys in ascending order.
void EmitValue(App& app, std::string_view name, const boost::json::value& v);

struct ReloadOutcome {
  uint8_t strategy = 0;  // 0 hot reload, 1 restart
  uint8_t source = 0;    // 0 subscription, 1 local
  bool applied = false;
  bool tun_restore_failed = false;
};
std::string ReloadOutcomeJson(const ReloadOutcome& o);
void EmitConfigReloaded(App& app, const ReloadOutcome& o);
void EmitSessionRevoked(App& app, std::string device_id);

// The script a web view runs to hand an event to the page: name and payload
// are JSON, never spliced text, with U+2028/U+2029 escaped.
std::string DeliveryScript(std::string_view name, std::string_view payload_json);

}  // namespace tamrix::events
