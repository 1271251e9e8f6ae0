#pragma once
// Failures are values: an operation returns its result or an AppError (or,
// for a subsystem with a richer failure type of its own, that type).

#include "core/app_error.hpp"

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace pallex::core {

template <class T, class E = AppError>
class [[nodiscard]] Result {
 public:
  // Only so that a Result can sit in containers and coroutine frames that need a
  // default; it holds a failure, never a made-up value.
  Result()
    requires std::is_same_v<E, AppError>
      : v_(std::in_place_index<1>, AppError(AppErrorCode::ErrorFallback, "no result")) {}
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, E> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  // A result whose value converts to T (a Result<Json> handed on as a command's result).
  template <class U>
    requires(!std::is_void_v<U> && !std::is_same_v<U, T> && std::is_constructible_v<T, U &&>)
  Result(Result<U, E>&& other)
      : v_(other ? std::variant<T, E>(std::in_place_index<0>, T(std::move(other).value()))
                 : std::variant<T, E>(std::in_place_index<1>, std::move(other).error())) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::in_place, std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

// Builds the error of an internal failure text ("code: detail" or a plain message).
inline AppError fail(std::string message) { return app_error_from_string(std::move(message)); }

}  // namespace pallex::core
