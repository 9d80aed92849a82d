// The engine's command line: flags with one or two dashes, values after a
// blank or "=", switches with an optional "=true"/"=false"; parsing stops at
// the first argument that is not a flag.
#pragma once

#include "core/common/errors/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::cmd {

// A number flag's default: the variable read as a signed decimal, 0 when
// unset or not a number.
int64_t GetIntEnv(const char* name);

struct Flags {
  std::string HomeDir;
  std::string ConfigFile;
  std::string ConfigString;
  std::string AgeSecretKey;
  std::string ExternalUI;
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  int64_t ExternalControllerRoutingMark = 0;
  std::string Secret;
  std::string PostUp;
  std::string PostDown;
  bool GeodataMode = false;
  bool Version = false;
  bool TestConfig = false;
};

struct FlagInfo {
  std::string name;
  std::string env;  // empty for switches
  std::string usage;
  bool is_switch = false;
  bool is_number = false;
};

// The flag table in the order of the usage listing.
const std::vector<FlagInfo>& FlagTable();

// Reads the variables of the environment; nullopt when one is unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
EnvLookup ProcessEnv();

enum class ParseOutcome { kOk, kHelp, kError };
struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kOk;
  std::string message;                // the parser's error for kError
  std::vector<std::string> rest;      // arguments after the flags
};

// Fills *out from the defaults in env and then from args (without the
// program name).
ParseResult ParseFlags(const std::vector<std::string>& args, const EnvLookup& env, Flags* out);

// The usage listing, "Usage of <program>:" and one entry per flag.
std::string Usage(std::string_view program);

}  // namespace veltrane::cmd
