// The process entry of the desktop application: prepares the environment,
// starts error reporting, takes the single-instance guard (a second launch
// hands over and ends with status 0), builds the application context on a
// thread of its own, builds the window shell and the application, runs the
// set-up step once the main loop is ready, then the loop until the exit.
#pragma once

#include "app/result/expected.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::entry {

// Loads the first ".env" found in dir or one of its ancestors: NAME=value
// lines, values may be quoted, "#" starts a comment; a variable that is set
// already keeps its value. A line that does not parse ends the load; a file
// that another user could have written is not read at all. Returns the
// variables it set.
std::map<std::string, std::string> LoadDotEnv(const std::string& dir);
// One line of such a file: nullopt for a blank or comment line, an error for
// a line that does not parse.
Expected<std::optional<std::pair<std::string, std::string>>, std::string> ParseDotEnvLine(std::string_view line);

struct Flags {
  // --test-bridge=<descriptor file>: also serve the web UI on loopback and
  // write the address and token to the file.
  std::string test_bridge_file;
};
Flags ParseFlags(const std::vector<std::string>& args);

int Run(int argc, char** argv);

}  // namespace tamrix::entry
