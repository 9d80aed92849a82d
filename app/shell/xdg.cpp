#include "app/shell/xdg.h"

#include "app/process/child.h"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tamrix {

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

XdgPathService::XdgPathService(EnvLookup env, std::string exe_path) : env_(std::move(env)), exe_(std::move(exe_path)) {}

Expected<std::string, std::string> XdgPathService::Base(std::string_view var, std::string_view fallback) const {
  // XDG says a relative value is invalid and must be ignored.
  if (auto v = env_(var); v && !v->empty() && (*v)[0] == '/') return *v;
  auto home = env_("HOME");
  if (!home || home->empty() || (*home)[0] != '/') return Fail(std::string("could not determine the home directory"));
  return *home + "/" + std::string(fallback);
}

Expected<std::string, std::string> XdgPathService::RoamingDataDir() const { return Base("XDG_DATA_HOME", ".local/share"); }
Expected<std::string, std::string> XdgPathService::LocalDataDir() const { return Base("XDG_STATE_HOME", ".local/state"); }

Expected<std::string, std::string> XdgPathService::ConfigDir() const { return Base("XDG_CONFIG_HOME", ".config"); }

Expected<std::string, std::string> XdgPathService::RuntimeDir() const {
  auto v = env_("XDG_RUNTIME_DIR");
  if (!v || v->empty() || (*v)[0] != '/') return Fail(std::string("XDG_RUNTIME_DIR is not set"));
  struct stat st {};
  if (lstat(v->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(fmt::format("{} is not a directory", *v));
  if (st.st_uid != geteuid()) return Fail(fmt::format("{} is owned by another user", *v));
  return *v;
}

std::string ExecutableFromLink(std::string link) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.size() > kDeleted.size() && link.compare(link.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    std::string live = link.substr(0, link.size() - kDeleted.size());
    if (::access(live.c_str(), X_OK) == 0) return live;
  }
  return link;
}

Expected<std::string, std::string> XdgPathService::ExecutablePath() const {
  if (!exe_.empty()) return exe_;
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Fail(std::string(std::strerror(errno)));
  return ExecutableFromLink(std::string(buf, static_cast<size_t>(n)));
}

Expected<std::string, std::string> XdgPathService::ResourceDir() const {
  auto exe = ExecutablePath();
  if (!exe) return exe;
  auto slash = exe->rfind('/');
  if (slash == std::string::npos) return Fail(fmt::format("{} has no parent directory", *exe));
  return slash == 0 ? std::string("/") : exe->substr(0, slash);
}

Expected<void, std::string> XdgOpener::Open(const std::string& target) {
  boost::asio::io_context io;
  process::Command cmd;
  cmd.argv = {program_, target};
  auto child = process::Child::Spawn(io.get_executor(), cmd);
  if (!child) return Fail(fmt::format("{}: {}", program_, child.error().message()));
  // xdg-open hands the target over and returns; do not wait for long.
  for (int i = 0; i < 500; ++i) {
    if (auto st = child->TryWait()) {
      if (st->Success()) return {};
      return Fail(fmt::format("{} ended with {}", program_, st->Display()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Fail(fmt::format("{} did not finish", program_));
}

}  // namespace tamrix
