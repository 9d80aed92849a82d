// A value or the error that prevented it. The application's operations
// return their failures as values; the error type is the caller's choice
// (AppError for commands and services, json::Error for the reader).
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace tamrix {

template <typename E>
struct Unexpected {
  E error;
};

// Marks a value as the error side: `return Fail(AppError::Kernel("..."));`.
template <typename E>
Unexpected<std::decay_t<E>> Fail(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  Expected(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT(google-explicit-constructor)
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<E, U&&>>>
  Expected(Unexpected<U> u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<E, U&&>>>
  Expected(Unexpected<U> u) : e_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT

  bool ok() const noexcept { return e_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  E& error() & { return std::get<1>(e_); }
  const E& error() const& { return std::get<1>(e_); }

 private:
  std::variant<std::monostate, E> e_;
};

}  // namespace tamrix
