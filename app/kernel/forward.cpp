#include "app/kernel/forward.h"

#include "app/errors/app_error.h"
#include "app/json/utf8.h"
#include "app/logging/log.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fmt/format.h>

#include <array>

namespace tamrix::kernel {
namespace {

constexpr std::string_view kTarget = "kernel";

void LogLine(std::string_view line, bool is_stderr, const std::function<void(std::string_view)>& on_line) {
  std::string_view text = StripTimeField(line);
  log::Level level = is_stderr ? log::Level::Warn : IsStartupNoise(text) ? log::Level::Debug : log::Level::Info;
  log::Write(level, kTarget, text);
  if (on_line) on_line(line);
}

// The value of a logfmt field: bare up to the next blank, or quoted with
// the engine's escapes (\\, \", \n, \r, \t; others are kept as written).
std::optional<std::string> FieldValue(std::string_view text, std::string_view key) {
  size_t at = 0;
  for (;;) {
    at = text.find(key, at);
    if (at == std::string_view::npos) return std::nullopt;
    if ((at == 0 || text[at - 1] == ' ') && text.substr(at + key.size(), 1) == "=") break;
    at += key.size();
  }
  std::string_view rest = text.substr(at + key.size() + 1);
  if (rest.empty() || rest.front() != '"') return std::string(rest.substr(0, rest.find(' ')));
  std::string out;
  for (size_t i = 1; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '"') return out;
    if (c != '\\' || i + 1 == rest.size()) {
      out += c;
      continue;
    }
    char e = rest[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '"':
      case '\\': out += e; break;
      default: out += '\\'; out += e;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ListenerFailure(std::string_view line) {
  std::string_view text = StripTimeField(line);
  auto level = FieldValue(text, "level");
  if (!level || (*level != "error" && *level != "fatal")) return std::nullopt;
  auto msg = FieldValue(text, "msg");
  if (!msg) return std::nullopt;
  static constexpr std::pair<std::string_view, std::string_view> kPorts[] = {
      {"Start Mixed(http+socks) server error: ", "mixed"},
      {"Start HTTP server error: ", "HTTP"},
      {"Start SOCKS server error: ", "SOCKS"},
  };
  for (auto [prefix, name] : kPorts) {
    if (!msg->starts_with(prefix)) continue;
    std::string_view err = std::string_view(*msg).substr(prefix.size());
    return fmt::format("the engine could not open its {} port: {}; free the port or choose another one in Settings",
                       name, err);
  }
  return std::nullopt;
}

std::optional<std::string> TunFailure(std::string_view line) {
  constexpr std::string_view kPrefix = "Start TUN listening error: ";
  std::string_view text = StripTimeField(line);
  auto level = FieldValue(text, "level");
  if (!level || (*level != "error" && *level != "fatal")) return std::nullopt;
  auto msg = FieldValue(text, "msg");
  if (!msg || !msg->starts_with(kPrefix)) return std::nullopt;
  return msg->substr(kPrefix.size());
}

std::string_view StripTimeField(std::string_view line) {
  constexpr std::string_view kTime = "time=\"";
  if (line.size() < kTime.size() || line.substr(0, kTime.size()) != kTime) return line;
  size_t close = line.find('"', kTime.size());
  if (close == std::string_view::npos) return line;
  std::string_view rest = line.substr(close + 1);
  size_t i = 0;
  while (size_t n = json::WhiteSpaceAt(rest, i)) i += n;
  return rest.substr(i);
}

bool IsStartupNoise(std::string_view text) {
  constexpr std::string_view kMsg = "msg=\"";
  size_t at = text.find(kMsg);
  if (at == std::string_view::npos) return false;
  std::string_view rest = text.substr(at + kMsg.size());
  size_t close = rest.find('"');
  if (close == std::string_view::npos) return false;
  std::string_view msg = rest.substr(0, close);
  if (msg.size() < 14) return false;
  static constexpr std::array<std::string_view, 6> kPrefixes = {"Start initial ",   "Finished initial ",
                                                                "Initial configuration ", "Geodata Loader ",
                                                                "Geosite Matcher ", "Sniffer is loaded"};
  for (auto p : kPrefixes) {
    if (msg.substr(0, p.size()) == p) return true;
  }
  return false;
}

asio::awaitable<void> ForwardEngineLog(int fd, bool is_stderr, std::function<void(std::string_view)> on_line) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  std::string line;
  // Once a line was not UTF-8 nothing more is logged, but the pipe is
  // still read: an engine writing into a full pipe would stall.
  bool draining = false;
  std::array<char, 8192> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    std::string_view chunk(buf.data(), n);
    while (!draining && !chunk.empty()) {
      size_t nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!json::IsValidUtf8(line)) {
        log::Warn(kTarget, "log forwarder read error", {{"error", "stream did not contain valid UTF-8"}});
        draining = true;
        line.clear();
        break;
      }
      LogLine(line, is_stderr, on_line);
      line.clear();
    }
    if (ec == asio::error::eof) break;
    if (ec) {
      log::Warn(kTarget, "log forwarder read error", {{"error", OsErrorText(std::error_code(ec.value(), std::system_category()))}});
      co_return;
    }
  }
  if (draining || line.empty()) co_return;
  if (!json::IsValidUtf8(line)) {
    log::Warn(kTarget, "log forwarder read error", {{"error", "stream did not contain valid UTF-8"}});
    co_return;
  }
  LogLine(line, is_stderr, on_line);
}

}  // namespace tamrix::kernel
