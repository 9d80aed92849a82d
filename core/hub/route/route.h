// The engine's control API: its servers on TCP, TLS, a Unix socket and the
// named pipe, re-created from the control API settings of every
// configuration applied at start-up and on hang-up.
#pragma once

#include "core/common/errors/error.h"
#include "core/config/config.h"
#include "core/hub/route/http.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace veltrane::hub::route {

struct Config {
  std::string Addr;      // TCP "host:port"; empty: none
  std::string TLSAddr;   // TLS "host:port"; empty: none
  std::string UnixAddr;  // socket path, relative to the home directory; empty: none
  std::string PipeAddr;  // "\\.\pipe\<name>"; empty: none
  int32_t RoutingMark = 0;
  std::string Secret;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::string DohServer;
  bool IsDebug = false;
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
  ConnTimeouts Timeouts;
};

// Closes the servers running now and opens one for each address set, all
// with the same settings. Failures are logged, never returned.
void ReCreateServer(const Config& cfg);
// The web UI directory that routers built from now on serve.
void SetUIPath(std::string dir);
// Closes every server (for an orderly end and for tests).
void CloseAll();

// The control API's part of a configuration: the settings above (with the
// debug flag from the log level) and the web UI directory. Runs before the
// rest of every configuration applied at start-up and on hang-up.
void ApplyController(const config::Config& cfg);
// The settings of a configuration's control API.
Config ControllerConfig(const config::Config& cfg);

// The updaters behind the upgrade routes; each is absent until the engine
// has one, and its route then fails with a message saying so.
struct Updaters {
  // (path of the running program, channel, force)
  std::function<Error(const std::string&, const std::string&, bool)> Core;
  std::function<Error()> UI;
  std::function<Error()> Geo;
};
void SetUpdaters(Updaters u);

// The general settings in force, as GET /configs answers them.
std::string GeneralJSON(const config::General& g);

// Takes the running program's path and arguments for restarts; the first
// call counts.
void CaptureExecutable();
// The arguments as a restart logs them: the values of -secret,
// -age-secret-key and -config replaced.
std::vector<std::string> RedactArgs(const std::vector<std::string>& args);
// Shuts the engine down and runs the program at path in its place, with
// the same arguments; ends the process when that fails.
void restartExecutable(std::string path);

}  // namespace veltrane::hub::route
