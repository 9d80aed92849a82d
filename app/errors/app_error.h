// AppError: the one error type of the application's services and commands.
// A failing command hands the web UI its display text as a JSON string;
// background work logs the same text.
#pragma once

#include "app/result/expected.h"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tamrix {

class AppError {
 public:
  enum class Kind {
    Io,
    Path,
    Opener,
    Json,
    UnknownSection,
    OAuth,
    SessionStore,
    SysproxyUnsupported,
    SysproxyNeedsAdmin,
    Sysproxy,
    HelperUnavailable,
    Kernel,
    Internal,
  };

  // op is a fixed text naming the operation ("create_dir_all").
  static AppError Io(std::string_view op, std::string path, std::error_code source);
  // The path resolver's error text.
  static AppError Path(std::string cause);
  static AppError Opener(std::string path, std::string source);
  // The JSON reader's or writer's error text (with its position).
  static AppError Json(std::string cause);
  static AppError UnknownSection(std::string name) { return AppError(Kind::UnknownSection, std::move(name)); }
  static AppError OAuth(std::string text) { return AppError(Kind::OAuth, std::move(text)); }
  static AppError SessionStore(std::string text) { return AppError(Kind::SessionStore, std::move(text)); }
  static AppError SysproxyUnsupported() { return AppError(Kind::SysproxyUnsupported, {}); }
  static AppError SysproxyNeedsAdmin() { return AppError(Kind::SysproxyNeedsAdmin, {}); }
  static AppError Sysproxy(std::string text) { return AppError(Kind::Sysproxy, std::move(text)); }
  static AppError HelperUnavailable(std::string text) { return AppError(Kind::HelperUnavailable, std::move(text)); }
  static AppError Kernel(std::string text) { return AppError(Kind::Kernel, std::move(text)); }
  static AppError Internal(std::string text) { return AppError(Kind::Internal, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  // The variant's own text (a one-field variant's field, Io's operation).
  const std::string& text() const noexcept { return text_; }
  const std::string& path() const noexcept { return path_; }
  const std::error_code& io_source() const noexcept { return io_; }

  // What the web UI and the log see: "kernel: ...", "create_dir_all failed at
  // /p: No such file or directory (os error 2)".
  std::string Display() const;
  // The variant name and its fields: Io { op: "...", path: "...", source: ... }.
  std::string Debug() const;
  // The wrapped error's text for Io, Path, Opener and Json; none otherwise.
  std::optional<std::string> Cause() const;
  // The serialised form the web UI receives: a JSON string of Display().
  std::string ToJSON() const;

 private:
  AppError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;  // op for Io; the field of one-field variants; cause for Path/Json; source for Opener
  std::string path_;  // Io, Opener
  std::error_code io_;
};

template <typename T>
using AppResult = Expected<T, AppError>;

// An operating-system error as the platform words it with its code:
// "No such file or directory (os error 2)".
std::string OsErrorText(const std::error_code& ec);
// A path in its display form: invalid UTF-8 replaced, never quoted.
std::string DisplayPath(std::string_view path);

}  // namespace tamrix
