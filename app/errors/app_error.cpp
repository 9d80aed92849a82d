#include "app/errors/app_error.h"

#include "app/json/utf8.h"
#include "app/json/writer.h"

#include <fmt/format.h>

namespace tamrix {
namespace {

const char* KindName(AppError::Kind k) {
  switch (k) {
    case AppError::Kind::Io:
      return "Io";
    case AppError::Kind::Path:
      return "Path";
    case AppError::Kind::Opener:
      return "Opener";
    case AppError::Kind::Json:
      return "Json";
    case AppError::Kind::UnknownSection:
      return "UnknownSection";
    case AppError::Kind::OAuth:
      return "OAuth";
    case AppError::Kind::SessionStore:
      return "SessionStore";
    case AppError::Kind::SysproxyUnsupported:
      return "SysproxyUnsupported";
    case AppError::Kind::SysproxyNeedsAdmin:
      return "SysproxyNeedsAdmin";
    case AppError::Kind::Sysproxy:
      return "Sysproxy";
    case AppError::Kind::HelperUnavailable:
      return "HelperUnavailable";
    case AppError::Kind::Kernel:
      return "Kernel";
    case AppError::Kind::Internal:
      return "Internal";
  }
  return "Unknown";
}

}  // namespace

std::string OsErrorText(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

std::string DisplayPath(std::string_view path) { return json::Utf8Lossy(path); }

AppError AppError::Io(std::string_view op, std::string path, std::error_code source) {
  AppError e(Kind::Io, std::string(op));
  e.path_ = std::move(path);
  e.io_ = source;
  return e;
}

AppError AppError::Path(std::string cause) { return AppError(Kind::Path, std::move(cause)); }

AppError AppError::Opener(std::string path, std::string source) {
  AppError e(Kind::Opener, std::move(source));
  e.path_ = std::move(path);
  return e;
}

AppError AppError::Json(std::string cause) { return AppError(Kind::Json, std::move(cause)); }

std::string AppError::Display() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("{} failed at {}: {}", text_, DisplayPath(path_), OsErrorText(io_));
    case Kind::Path:
      return "path resolution failed: " + text_;
    case Kind::Opener:
      return fmt::format("failed to open {}: {}", DisplayPath(path_), text_);
    case Kind::Json:
      return "invalid settings json: " + text_;
    case Kind::UnknownSection:
      return "unknown settings section: " + text_;
    case Kind::OAuth:
      return "oauth failed: " + text_;
    case Kind::SessionStore:
      return "session store: " + text_;
    case Kind::SysproxyUnsupported:
      return "system proxy not supported on this environment";
    case Kind::SysproxyNeedsAdmin:
      return "system proxy requires admin privileges";
    case Kind::Sysproxy:
      return "system proxy: " + text_;
    case Kind::HelperUnavailable:
      return "helper unavailable: " + text_;
    case Kind::Kernel:
      return "kernel: " + text_;
    case Kind::Internal:
      return "internal: " + text_;
  }
  return text_;
}

std::string AppError::Debug() const {
  const char* name = KindName(kind_);
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io {{ op: {}, path: {}, source: {} }}", json::Quote(text_), json::Quote(path_),
                         json::Quote(OsErrorText(io_)));
    case Kind::Opener:
      return fmt::format("Opener {{ path: {}, source: {} }}", json::Quote(path_), json::Quote(text_));
    case Kind::SysproxyUnsupported:
    case Kind::SysproxyNeedsAdmin:
      return name;
    default:
      return fmt::format("{}({})", name, json::Quote(text_));
  }
}

std::optional<std::string> AppError::Cause() const {
  switch (kind_) {
    case Kind::Io:
      return OsErrorText(io_);
    case Kind::Path:
    case Kind::Opener:
    case Kind::Json:
      return text_;
    default:
      return std::nullopt;
  }
}

std::string AppError::ToJSON() const { return json::Quote(Display()); }

}  // namespace tamrix
