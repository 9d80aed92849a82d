#pragma once

#include "core/common/errors/error.h"

#include <string>

namespace veltrane::cmd {

// Runs the command through "/bin/sh -c" and waits for it. The result is the
// command's standard output and error together; a command that cannot start
// or ends with a non-zero status fails with "<run error>, <output>".
Result<std::string> ExecShell(const std::string& command);

}  // namespace veltrane::cmd
