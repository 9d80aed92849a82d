#include "app/proxies/latency.h"

#include "app/config/settings.h"
#include "app/kernel_api/client.h"

#include <charconv>

namespace tamrix::proxies {
namespace {

std::optional<uint32_t> TimeoutFrom(const boost::json::value& v) {
  if (v.is_string()) {
    auto raw = v.get_string();
    std::string_view t = config::TrimSpace(std::string_view(raw.data(), raw.size()));
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    uint32_t n;
    if (std::from_chars(t.data(), t.data() + t.size(), n).ec != std::errc()) return std::nullopt;
    return n;
  }
  if (v.is_uint64()) {
    if (v.get_uint64() > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(v.get_uint64());
  }
  if (v.is_int64()) {
    if (v.get_int64() < 0 || v.get_int64() > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
    return static_cast<uint32_t>(v.get_int64());
  }
  return std::nullopt;
}

std::string DelayQuery(const LatencySettings& s) {
  return "/delay?url=" + kernel_api::PercentEncodeComponent(s.url) + "&timeout=" + std::to_string(s.timeout_ms);
}

asio::awaitable<AppResult<kernel_api::ControlAnswer>> Exchange(kernel_api::ControlPipe pipe, std::string path,
                                                               std::chrono::milliseconds limit) {
  auto req = kernel_api::NewControllerRequest(path);
  if (!req) co_return Fail(std::move(req).error());
  co_return co_await kernel_api::ControllerRequest(std::move(pipe), std::move(req).value(), limit);
}

}  // namespace

LatencySettings LatencySettingsFrom(const std::optional<boost::json::value>& kelvan) {
  LatencySettings s;
  if (!kelvan || !kelvan->is_object()) return s;
  const auto& o = kelvan->get_object();
  if (auto it = o.find("delayUrl"); it != o.end() && it->value().is_string()) {
    auto raw = it->value().get_string();
    std::string_view url = config::TrimSpace(std::string_view(raw.data(), raw.size()));
    if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) s.url = std::string(url);
  }
  if (auto it = o.find("delayTimeout"); it != o.end()) {
    auto t = TimeoutFrom(it->value());
    if (t && *t != 0) s.timeout_ms = std::min<uint32_t>(*t, 60000);
  }
  return s;
}

std::string ProxyDelayPath(std::string_view name, const LatencySettings& s) {
  return "/proxies/" + kernel_api::PercentEncodeComponent(name) + DelayQuery(s);
}

std::string GroupDelayPath(std::string_view group, const LatencySettings& s) {
  return "/group/" + kernel_api::PercentEncodeComponent(group) + DelayQuery(s);
}

asio::awaitable<AppResult<int64_t>> TestProxyDelay(kernel_api::ControlPipe pipe, std::string name,
                                                   LatencySettings s) {
  auto answer = co_await Exchange(std::move(pipe), ProxyDelayPath(name, s), s.Limit());
  if (!answer) co_return Fail(std::move(answer).error());
  // The engine's answers for a proxy that timed out or is unreachable.
  if (answer->status == 408 || answer->status == 503) co_return int64_t{0};
  auto label = "GET /proxies/" + name + "/delay";
  if (auto ok = kernel_api::CheckControllerStatus(label, answer->status, answer->body); !ok) {
    co_return Fail(ok.error());
  }
  auto d = kernel_api::DecodeProxyDelay(answer->body);
  if (!d) co_return Fail(AppError::Kernel("decode proxy delay: " + d.error().Display()));
  co_return *d;
}

asio::awaitable<AppResult<kernel_api::GroupDelayMap>> TestGroupDelay(kernel_api::ControlPipe pipe, std::string group,
                                                                     LatencySettings s) {
  auto answer = co_await Exchange(std::move(pipe), GroupDelayPath(group, s), s.Limit());
  if (!answer) co_return Fail(std::move(answer).error());
  auto label = "GET /group/" + group + "/delay";
  if (auto ok = kernel_api::CheckControllerStatus(label, answer->status, answer->body); !ok) {
    co_return Fail(ok.error());
  }
  auto m = kernel_api::DecodeGroupDelays(answer->body);
  if (!m) co_return Fail(AppError::Kernel("decode group delay map: " + m.error().Display()));
  co_return std::move(m).value();
}

}  // namespace tamrix::proxies
