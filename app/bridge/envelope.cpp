#include "app/bridge/envelope.h"

#include "app/json/reader.h"
#include "app/json/writer.h"

#include <boost/json/object.hpp>

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace tamrix::bridge {

Expected<InvokeMessage, std::string> ParseInvokeMessage(std::string_view text) {
  auto v = json::Read(text);
  if (!v) return Fail("invalid invoke message: " + v.error().Display());
  if (!v->is_object()) return Fail(std::string("invalid invoke message: not an object"));
  auto& obj = v->get_object();
  InvokeMessage m;
  if (auto* cmd = obj.if_contains("cmd"); cmd && cmd->is_string()) {
    m.cmd = std::string(cmd->get_string());
  } else {
    return Fail(std::string("invalid invoke message: `cmd` must be a string"));
  }
  if (auto* id = obj.if_contains("id"); id && !id->is_null()) {
    if (id->is_uint64()) {
      m.id = id->get_uint64();
    } else if (id->is_int64() && id->get_int64() >= 0) {
      m.id = static_cast<uint64_t>(id->get_int64());
    } else {
      return Fail(std::string("invalid invoke message: `id` must be an unsigned integer"));
    }
  }
  if (auto* token = obj.if_contains("token"); token && !token->is_null()) {
    if (!token->is_string()) return Fail(std::string("invalid invoke message: `token` must be a string"));
    m.token = std::string(token->get_string());
  }
  if (auto* args = obj.if_contains("args"); args && !args->is_null()) {
    if (!args->is_object()) return Fail(std::string("invalid invoke message: `args` must be an object"));
    m.args = std::move(*args);
  } else {
    m.args = boost::json::object();
  }
  return m;
}

std::string ReplyEnvelope(const std::optional<uint64_t>& id, const commands::Answer& a) {
  json::Writer w;
  w.BeginObject();
  if (id) w.Key("id").Uint(*id);
  w.Key("ok").Bool(a.ok);
  w.Key("value").Raw(a.json.empty() ? std::string_view("null") : std::string_view(a.json));
  w.EndObject();
  return w.Take();
}

std::string EventEnvelope(std::string_view name, std::string_view payload_json) {
  json::Writer w;
  w.BeginObject();
  w.Key("event").String(name);
  w.Key("payload").Raw(payload_json.empty() ? std::string_view("null") : payload_json);
  w.EndObject();
  return w.Take();
}

std::string MessageArray(const std::vector<std::string>& messages) {
  size_t size = 2;
  for (const auto& m : messages) size += m.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto& m : messages) {
    if (out.size() > 1) out += ',';
    out += m;
  }
  out += ']';
  return out;
}

std::string NewToken() {
  unsigned char b[32];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<size_t>(n);
  }
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

bool TokenEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace tamrix::bridge
