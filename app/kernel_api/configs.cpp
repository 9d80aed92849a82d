#include "app/kernel_api/configs.h"

#include "app/json/decode.h"
#include "app/json/reader.h"
#include "app/json/writer.h"
#include "app/kernel_api/client.h"
#include "app/logging/log.h"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <array>

namespace tamrix::kernel_api {
namespace {

using Obj = boost::json::object;

Expected<Obj, std::string> ReadObject(std::string_view body) {
  auto v = json::Read(body);
  if (!v) return Fail(v.error().Display());
  if (!v->is_object()) return Fail(json::InvalidType(*v, "a map"));
  return std::move(v->get_object());
}

// A member that may be absent; present members go through decode.
template <typename T, typename Decode>
Expected<bool, std::string> Member(const Obj& o, std::string_view key, T* out, Decode decode) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  auto v = decode(it->value());
  if (!v) return Fail(v.error().message);
  *out = std::move(v).value();
  return true;
}

asio::awaitable<AppResult<std::string>> GetBody(ControlPipe pipe, std::string_view path) {
  auto req = NewControllerRequest(path);
  if (!req) co_return Fail(std::move(req).error());
  auto answer = co_await ControllerCall(std::move(pipe), std::move(req).value());
  if (!answer) co_return Fail(std::move(answer).error());
  if (auto ok = CheckControllerStatus(path, answer->status, answer->body); !ok) co_return Fail(ok.error());
  co_return std::move(answer->body);
}

asio::awaitable<AppResult<void>> Patch(ControlPipe pipe, std::string body, std::string label) {
  auto req = NewPatchConfigsRequest(std::move(body));
  if (!req) co_return Fail(std::move(req).error());
  auto answer = co_await ControllerCall(std::move(pipe), std::move(req).value());
  if (!answer) co_return Fail(std::move(answer).error());
  co_return CheckControllerStatus(label, answer->status, answer->body);
}

}  // namespace

Expected<ConfigsResponse, std::string> DecodeConfigs(std::string_view body) {
  auto o = ReadObject(body);
  if (!o) return Fail(o.error());
  ConfigsResponse c;
  auto str = [](const boost::json::value& v) { return json::DecodeString(v); };
  auto i64 = [](const boost::json::value& v) { return json::DecodeI64(v); };
  auto boolean = [](const boost::json::value& v) { return json::DecodeBool(v); };
  auto mode = Member(*o, "mode", &c.mode, str);
  if (!mode) return Fail(mode.error());
  if (!*mode) return Fail(json::MissingField("mode"));
  for (auto [key, field] : {std::pair{"port", &c.port}, {"socks-port", &c.socks_port}, {"mixed-port", &c.mixed_port}}) {
    if (auto r = Member(*o, key, field, i64); !r) return Fail(r.error());
  }
  if (auto r = Member(*o, "allow-lan", &c.allow_lan, boolean); !r) return Fail(r.error());
  if (auto r = Member(*o, "log-level", &c.log_level, str); !r) return Fail(r.error());
  if (auto it = o->find("tun"); it != o->end() && !it->value().is_null()) {
    if (!it->value().is_object()) return Fail(json::InvalidType(it->value(), "struct TunStatus"));
    TunStatus t;
    if (auto r = Member(it->value().get_object(), "enable", &t.enable, boolean); !r) return Fail(r.error());
    c.tun = t;
  }
  return c;
}

Expected<VersionResponse, std::string> DecodeVersion(std::string_view body) {
  auto o = ReadObject(body);
  if (!o) return Fail(o.error());
  VersionResponse v;
  auto version = Member(*o, "version", &v.version, [](const boost::json::value& x) { return json::DecodeString(x); });
  if (!version) return Fail(version.error());
  if (!*version) return Fail(json::MissingField("version"));
  for (auto [key, field] : {std::pair{"meta", &v.meta}, {"premium", &v.premium}}) {
    if (auto r = Member(*o, key, field, [](const boost::json::value& x) { return json::DecodeBool(x); }); !r) {
      return Fail(r.error());
    }
  }
  return v;
}

std::string ConfigsJson(const ConfigsResponse& c) {
  json::Writer w;
  w.BeginObject();
  w.Key("mode").String(c.mode);
  w.Key("port").Int(c.port);
  w.Key("socks-port").Int(c.socks_port);
  w.Key("mixed-port").Int(c.mixed_port);
  w.Key("allow-lan").Bool(c.allow_lan);
  w.Key("log-level").String(c.log_level);
  w.Key("tun");
  if (c.tun) {
    w.BeginObject().Key("enable").Bool(c.tun->enable).EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

std::string VersionJson(const VersionResponse& v) {
  json::Writer w;
  w.BeginObject().Key("version").String(v.version).Key("meta").Bool(v.meta).Key("premium").Bool(v.premium).EndObject();
  return w.Take();
}

std::string DebugQuote(std::string_view s) {
  std::string esc;
  esc.reserve(s.size() + 2);
  for (char c : s) {
    if (c == '\\' || c == '"') {
      esc += '\\';
      esc += c;
    } else if (c == '\0') {
      esc += "\\0";
    } else {
      esc += c;
    }
  }
  std::string quoted = "\"";
  quoted += log::EscapeControl(esc);
  quoted += '"';
  return quoted;
}

asio::awaitable<AppResult<ConfigsResponse>> GetConfigs(ControlPipe pipe) {
  auto body = co_await GetBody(std::move(pipe), "/configs");
  if (!body) co_return Fail(std::move(body).error());
  auto c = DecodeConfigs(*body);
  if (!c) co_return Fail(AppError::Kernel("decode /configs: " + c.error()));
  co_return std::move(c).value();
}

asio::awaitable<AppResult<VersionResponse>> GetVersion(ControlPipe pipe) {
  auto body = co_await GetBody(std::move(pipe), "/version");
  if (!body) co_return Fail(std::move(body).error());
  auto v = DecodeVersion(*body);
  if (!v) co_return Fail(AppError::Kernel("decode /version: " + v.error()));
  co_return std::move(v).value();
}

asio::awaitable<AppResult<void>> PatchTunEnable(ControlPipe pipe, bool enable) {
  std::string body = enable ? R"({"tun":{"enable":true}})" : R"({"tun":{"enable":false}})";
  co_return co_await Patch(std::move(pipe), std::move(body),
                           fmt::format("PATCH /configs (tun.enable={})", enable ? "true" : "false"));
}

asio::awaitable<AppResult<void>> PatchMode(ControlPipe pipe, std::string mode) {
  if (mode != "rule" && mode != "global" && mode != "direct") {
    co_return Fail(AppError::Kernel(fmt::format(R"(invalid mode {}; expected one of ["rule", "global", "direct"])",
                                                DebugQuote(mode))));
  }
  json::Writer w;
  w.BeginObject().Key("mode").String(mode).EndObject();
  co_return co_await Patch(std::move(pipe), w.Take(), "PATCH /configs");
}

}  // namespace tamrix::kernel_api
