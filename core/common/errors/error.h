// The engine's one error type. I/O primitives return std::error_code; every
// layer above them (handshakes, dials, parsers, configuration) returns
// veltrane::Error, which carries its full text and the causes it wraps so
// that messages read "prefix: cause" and callers can still test the cause.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace veltrane {

// Codes of the engine's own I/O conditions. Tests compare codes, never texts.
enum class NetErrc {
  timeout = 1,     // "i/o timeout": a read or write deadline passed
  eof,             // "EOF": the peer ended the stream cleanly
  unexpected_eof,  // "unexpected EOF": the stream ended inside a record
  closed,          // "use of closed network connection"
  closed_pipe,     // "io: read/write on closed pipe"
  short_buffer,    // "short buffer"
  buffer_full,     // "bufio: buffer full"
  negative_count,  // "bufio: negative count"
  not_supported,   // "operation not supported"
  no_progress,     // "multiple Read calls return no data or error"
};

}  // namespace veltrane

namespace std {
template <>
struct is_error_code_enum<veltrane::NetErrc> : true_type {};
}  // namespace std

namespace veltrane {

const std::error_category& NetCategory() noexcept;
std::error_code make_error_code(NetErrc e) noexcept;

// True for a passed deadline, whatever layer reported it.
bool IsTimeoutCode(const std::error_code& ec) noexcept;
// True for a clean end of stream. Codes from Asio are mapped onto NetErrc
// where they enter the engine (see net::NormalizeError).
bool IsEOFCode(const std::error_code& ec) noexcept;

class Error {
 public:
  Error() noexcept = default;
  // An I/O error; an empty code gives no error.
  Error(std::error_code ec);  // NOLINT(google-explicit-constructor)
  Error(NetErrc e) : Error(make_error_code(e)) {}  // NOLINT

  // A new error with its own identity: two calls with one text are different
  // errors for Is, like two sentinel values.
  static Error New(std::string text);
  // fmt-style formatting of a new error (no cause).
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }
  // "prefix: cause", keeping cause for Is and Code.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A whole text of the caller's that mentions cause; keeps it for Is.
  static Error WithCause(std::string text, const Error& cause);
  // A whole text that stands for each of causes (the first is the one Cause
  // and Code follow), e.g. a transport failure that also counts as a sentinel.
  static Error WithCauses(std::string text, const std::vector<Error>& causes);
  // Several errors, their texts one per line; Is matches any of them.
  static Error Join(const std::vector<Error>& errs);

  explicit operator bool() const noexcept { return rep_ != nullptr; }
  bool ok() const noexcept { return rep_ == nullptr; }

  // The full text; empty when there is no error.
  const std::string& Message() const noexcept;
  // The first I/O code along the cause chain (empty when none).
  std::error_code Code() const noexcept;
  // The first wrapped cause (no error when none).
  Error Cause() const;

  // Whether target, or a cause of it, is this error or one of its causes.
  bool Is(const Error& target) const noexcept;
  bool Is(const std::error_code& ec) const noexcept;
  bool Is(NetErrc e) const noexcept { return Is(make_error_code(e)); }
  bool IsTimeout() const noexcept;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::error_code code;
    std::vector<std::shared_ptr<const Rep>> causes;
  };
  explicit Error(std::shared_ptr<const Rep> r) : rep_(std::move(r)) {}
  static bool Matches(const Rep* r, const Rep* target, const std::error_code* ec) noexcept;

  std::shared_ptr<const Rep> rep_;
};

// A value or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::move(v)) {}  // NOLINT
  Result(Error e) : e_(std::move(e)) {}  // NOLINT
  Result(std::error_code ec) : e_(ec) {}  // NOLINT
  Result(NetErrc ec) : e_(ec) {}  // NOLINT

  bool ok() const noexcept { return v_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return *v_; }
  const T& value() const& { return *v_; }
  T&& value() && { return std::move(*v_); }
  T& operator*() & { return *v_; }
  const T& operator*() const& { return *v_; }
  T* operator->() { return &*v_; }
  const T* operator->() const { return &*v_; }
  const Error& error() const noexcept { return e_; }

 private:
  std::optional<T> v_;
  Error e_;
};

}  // namespace veltrane

template <>
struct fmt::formatter<veltrane::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const veltrane::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

template <>
struct fmt::formatter<std::error_code> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const std::error_code& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
