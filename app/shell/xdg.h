// The Linux implementations of two shell services: the XDG folders and the
// opener, which runs xdg-open with an argument vector (never a shell line).
#pragma once

#include "app/shell/app.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tamrix {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment.
EnvLookup ProcessEnv();
// A fixed set of variables (tests, and children with their own folders).
EnvLookup MapEnv(std::map<std::string, std::string> vars);

// The program's path from the /proc/self/exe link: once an update has
// replaced the file, the link names the old one as "<path> (deleted)"; the
// program to start again is the one now at <path>.
std::string ExecutableFromLink(std::string link);

class XdgPathService : public PathService {
 public:
  // exe_path empty: /proc/self/exe.
  explicit XdgPathService(EnvLookup env, std::string exe_path = {});
  Expected<std::string, std::string> RoamingDataDir() const override;
  Expected<std::string, std::string> LocalDataDir() const override;
  Expected<std::string, std::string> ConfigDir() const override;
  Expected<std::string, std::string> RuntimeDir() const override;
  Expected<std::string, std::string> ResourceDir() const override;
  Expected<std::string, std::string> ExecutablePath() const override;

 private:
  Expected<std::string, std::string> Base(std::string_view var, std::string_view fallback) const;
  EnvLookup env_;
  std::string exe_;
};

class XdgOpener : public Opener {
 public:
  explicit XdgOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  Expected<void, std::string> Open(const std::string& target) override;

 private:
  std::string program_;
};

}  // namespace tamrix
