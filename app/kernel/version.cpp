#include "app/kernel/version.h"

#include "app/config/settings.h"
#include "app/json/utf8.h"
#include "app/kernel_api/client.h"
#include "app/paths/paths.h"
#include "app/process/child.h"

#include <cstdint>
#include <limits>

namespace tamrix::kernel {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An unsigned 32-bit number: one optional "+", then digits only.
bool IsU32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return false;
  }
  return true;
}

std::optional<std::string> VersionOf(std::string_view token) {
  if (!token.empty() && token[0] == 'v') token.remove_prefix(1);
  size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view major = token.substr(0, first), minor = token.substr(first + 1, second - first - 1);
  std::string_view rest = token.substr(second + 1);
  if (!IsU32(major) || !IsU32(minor) || rest.empty() || !IsDigit(rest[0])) return std::nullopt;
  size_t digits = 0;
  while (digits < rest.size() && IsDigit(rest[digits])) ++digits;
  return std::string(major) + "." + std::string(minor) + "." + std::string(rest.substr(0, digits));
}

}  // namespace

std::optional<std::string> ParseVersion(std::string_view output) {
  size_t i = 0;
  while (i < output.size()) {
    while (size_t n = json::WhiteSpaceAt(output, i)) i += n;
    size_t start = i;
    while (i < output.size() && json::WhiteSpaceAt(output, i) == 0) ++i;
    if (i > start) {
      if (auto v = VersionOf(output.substr(start, i - start))) return v;
    }
  }
  return std::nullopt;
}

asio::awaitable<AppResult<std::string>> CoreVersionInstalled(AppHandle app, std::chrono::milliseconds limit) {
  auto path = paths::ResolveCoreBinaryPath(*app);
  if (!path) co_return Fail(std::move(path).error());
  process::Command cmd;
  cmd.argv = {*path, "-v"};
  cmd.in = process::Stdio::Inherit;
  auto out = co_await process::RunOutput(cmd, limit);
  if (!out) {
    // No conditional over strings in this coroutine: g++ 12 frees its
    // temporary wrongly.
    std::string why;
    if (out.error() == std::errc::timed_out) {
      why = "timed out after " + kernel_api::FormatSeconds(limit);
    } else {
      why = OsErrorText(out.error());
    }
    co_return Fail(AppError::Kernel("run " + DisplayPath(*path) + " -v: " + why));
  }
  std::string joined = json::Utf8Lossy(out->out) + " " + json::Utf8Lossy(out->err);
  if (auto v = ParseVersion(joined)) co_return std::move(*v);
  co_return Fail(AppError::Kernel("could not parse version from: " + std::string(config::TrimSpace(joined))));
}

}  // namespace tamrix::kernel
