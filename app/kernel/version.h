// The version of the shipped engine program, read from what "-v" prints.
#pragma once

#include "app/errors/app_error.h"
#include "app/runtime/asio.h"
#include "app/shell/app.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tamrix::kernel {

// A hung engine must not hold back its callers (the subscription sync names
// the version in every request), so the run has a limit.
inline constexpr std::chrono::seconds kVersionRunLimit{10};

// The first white-space separated token of the form [v]MAJOR.MINOR.PATCH...
// (MAJOR and MINOR unsigned 32-bit numbers, PATCH the leading digits of the
// rest), as MAJOR.MINOR.PATCH with the pieces as written.
std::optional<std::string> ParseVersion(std::string_view output);

// Runs the engine program with "-v" and reads the version from its standard
// output and error; Kernel "run <path> -v: ..." when it cannot be run and
// "could not parse version from: <output>" when it prints none.
asio::awaitable<AppResult<std::string>> CoreVersionInstalled(AppHandle app,
                                                             std::chrono::milliseconds limit = kVersionRunLimit);

}  // namespace tamrix::kernel
