// The KDE store: the "Proxy Settings" group of kioslaverc, written and read
// one key at a time through kwriteconfig5 and kreadconfig5 (argument
// vectors, never a shell line).
#include "app/logging/log.h"
#include "app/process/child.h"
#include "app/sysproxy/sysproxy.h"

#include <fmt/format.h>

#include <charconv>

namespace tamrix::sysproxy {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFile = "kioslaverc";
constexpr const char* kGroup = "Proxy Settings";

class KdeProxyStore : public ProxyStore {
 public:
  KdeProxyStore(std::string write, std::string read) : write_(std::move(write)), read_(std::move(read)) {}

  asio::awaitable<AppResult<void>> Write(ProxySetting s) override {
    const bool manual = s.mode == ProxySetting::Mode::Manual;
    // No conditional over strings in this coroutine: g++ 12 frees its
    // temporary wrongly.
    std::string server;
    if (manual) server = fmt::format("http://{} {}", s.host, s.port);
    std::string no_proxy;
    for (size_t i = 0; manual && i < s.ignore_hosts.size(); ++i) {
      if (i) no_proxy += ',';
      no_proxy += s.ignore_hosts[i];
    }
    int type = manual ? 1 : s.mode == ProxySetting::Mode::Auto ? 2 : 0;
    std::string script;
    if (s.mode == ProxySetting::Mode::Auto) script = s.autoconfig_url;
    const std::pair<std::string, std::string> keys[] = {
        {"httpProxy", server},
        {"httpsProxy", server},
        {"ftpProxy", server},
        {"socksProxy", ""},
        {"NoProxyFor", no_proxy},
        {"ReversedException", "false"},
        {"Proxy Config Script", script},
        {"ProxyType", std::to_string(type)},
    };
    for (const auto& [key, value] : keys) {
      process::Command cmd;
      cmd.argv = {write_, "--file", kFile, "--group", kGroup, "--key", key, value};
      auto run = process::RunOutput(std::move(cmd), 10s);
      auto r = co_await std::move(run);
      if (!r || !r->status.Success()) {
        std::string error;
        if (r) {
          error = r->status.Display() + ": " + r->err;
        } else {
          error = r.error().message();
        }
        log::Warn(kTarget, "kioslaverc write failed", {{"key", key}, {"error", error}});
        co_return Fail(AppError::Sysproxy("system call failed"));
      }
    }
    co_return AppResult<void>();
  }

  asio::awaitable<AppResult<ProxySetting>> Read() override {
    ProxySetting s;
    auto type = ReadKey("ProxyType");
    auto t = co_await std::move(type);
    if (!t) co_return Fail(std::move(t).error());
    s.mode = *t == "1" ? ProxySetting::Mode::Manual : *t == "2" ? ProxySetting::Mode::Auto : ProxySetting::Mode::None;
    auto http = ReadKey("httpProxy");
    auto server = co_await std::move(http);
    if (!server) co_return Fail(std::move(server).error());
    // "http://host port"
    std::string_view v(*server);
    if (v.rfind("http://", 0) == 0) v.remove_prefix(7);
    if (auto sp = v.rfind(' '); sp != std::string_view::npos) {
      unsigned port = 0;
      auto digits = v.substr(sp + 1);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec == std::errc{} && port <= 65535) {
        s.port = static_cast<uint16_t>(port);
      }
      v = v.substr(0, sp);
    }
    s.host = std::string(v);
    auto nop = ReadKey("NoProxyFor");
    auto no_proxy = co_await std::move(nop);
    if (!no_proxy) co_return Fail(std::move(no_proxy).error());
    for (size_t start = 0; start < no_proxy->size();) {
      size_t end = no_proxy->find(',', start);
      if (end == std::string::npos) end = no_proxy->size();
      if (end > start) s.ignore_hosts.push_back(no_proxy->substr(start, end - start));
      start = end + 1;
    }
    auto pac = ReadKey("Proxy Config Script");
    auto url = co_await std::move(pac);
    if (!url) co_return Fail(std::move(url).error());
    s.autoconfig_url = *url;
    co_return s;
  }

 private:
  asio::awaitable<AppResult<std::string>> ReadKey(std::string key) {
    process::Command cmd;
    cmd.argv = {read_, "--file", kFile, "--group", kGroup, "--key", key};
    auto run = process::RunOutput(std::move(cmd), 10s);
    auto r = co_await std::move(run);
    if (!r || !r->status.Success()) co_return Fail(AppError::Sysproxy("system call failed"));
    std::string out = std::move(r->out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    co_return out;
  }

  std::string write_, read_;
};

}  // namespace

std::shared_ptr<ProxyStore> KdeStore(std::string kwriteconfig, std::string kreadconfig) {
  return std::make_shared<KdeProxyStore>(std::move(kwriteconfig), std::move(kreadconfig));
}

}  // namespace tamrix::sysproxy
