#include "app/events/emitter.h"

#include "app/exit/exit_coordinator.h"
#include "app/json/utf8.h"
#include "app/json/writer.h"
#include "app/logging/log.h"

namespace tamrix::events {
namespace {

// The code point at s[i] (valid UTF-8 assumed) and its length.
char32_t Decode(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  char32_t c = b(0);
  if (c < 0x80) return *len = 1, c;
  if (c < 0xE0) return *len = 2, ((c & 0x1F) << 6) | (b(1) & 0x3F);
  if (c < 0xF0) return *len = 3, ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return *len = 4, ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// Non-ASCII code points that are spaces, punctuation, symbols or controls
// in the common blocks; everything else beyond ASCII counts as a letter.
bool NonAsciiSeparator(char32_t c) {
  return (c >= 0x80 && c <= 0xBF && c != 0xAA && c != 0xB2 && c != 0xB3 && c != 0xB5 && c != 0xB9 && c != 0xBA &&
          c != 0xBC && c != 0xBD && c != 0xBE) ||
         c == 0xD7 || c == 0xF7 || (c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x3003) ||
         (c >= 0x3008 && c <= 0x3020) || (c >= 0xFE10 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF0F) ||
         (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65) ||
         (c >= 0xFFF0 && c <= 0xFFFF) || (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xE000 && c <= 0xF8FF);
}

std::string ScriptSafe(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(json[i]);
    }
  }
  return out;
}

}  // namespace

bool ValidEventName(std::string_view name) {
  if (name.empty() || !json::IsValidUtf8(name)) return false;
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    char32_t c = Decode(name, i, &len);
    bool ok = (c < 0x80) ? ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '/' || c == ':' || c == '_')
                         : !NonAsciiSeparator(c);
    if (!ok) return false;
    i += len;
  }
  return true;
}

void EmitUnlessExiting(App& app, std::string_view name, std::string_view payload_json) {
  if (auto coord = app.state().Get<exit::ExitCoordinator>(); coord && coord->exiting) {
    log::Debug("veltrane_lib::events", "emit skipped: app is exiting", {{"event", std::string(name)}});
    return;
  }
  if (!ValidEventName(name)) return;
  if (auto& sink = app.services().events) sink->Deliver(name, payload_json);
}

void EmitNull(App& app, std::string_view name) { EmitUnlessExiting(app, name, "null"); }

void EmitText(App& app, std::string_view name, std::string_view text) {
  EmitUnlessExiting(app, name, json::Quote(text));
}

void EmitValue(App& app, std::string_view name, const boost::json::value& v) {
  EmitUnlessExiting(app, name, json::Write(v));
}

std::string ReloadOutcomeJson(const ReloadOutcome& o) {
  json::Writer w;
  w.BeginObject();
  w.Key("strategy").String(o.strategy == 0 ? "hot-reload" : "restart");
  w.Key("source").String(o.source == 0 ? "subscription" : "local");
  w.Key("applied").Bool(o.applied);
  w.Key("tunRestoreFailed").Bool(o.tun_restore_failed);
  w.EndObject();
  return w.Take();
}

void EmitConfigReloaded(App& app, const ReloadOutcome& o) { EmitUnlessExiting(app, "config:reloaded", ReloadOutcomeJson(o)); }

void EmitSessionRevoked(App& app, std::string device_id) { EmitText(app, "session:revoked", device_id); }

std::string DeliveryScript(std::string_view name, std::string_view payload_json) {
  json::WriteOptions safe;
  safe.script_safe = true;
  return "window.__TAMRIX_EVENT__(" + json::Quote(name, safe) + "," + ScriptSafe(payload_json) + ")";
}

}  // namespace tamrix::events
