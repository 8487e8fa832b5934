#pragma once
// A small expected-style result: either a value or a failure. Failures cross
// module lines as values, never as exceptions.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vantel {

template <typename E>
struct Failure {
  E error;
};

template <typename E>
Failure<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

// Both kinds are [[nodiscard]]: a failure that nobody looks at is a bug. Asking a
// success for its error gives an empty E rather than undefined behaviour.
template <typename T, typename E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure<E> f) : v_(std::in_place_index<1>, std::move(f.error)) {}
  template <typename F>
    requires(!std::is_same_v<F, E> && std::is_constructible_v<E, F>)
  Result(Failure<F> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const {
    static const E none{};
    return ok() ? none : std::get<1>(v_);
  }

 private:
  std::variant<T, E> v_;
};

// A result without a value: success, or a failure.
template <typename E = std::string>
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Failure<E> f) : error_(std::move(f.error)) {}
  template <typename F>
    requires(!std::is_same_v<F, E> && std::is_constructible_v<E, F>)
  Status(Failure<F> f) : error_(E(std::move(f.error))) {}
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const {
    static const E none{};
    return error_ ? *error_ : none;
  }

 private:
  std::optional<E> error_;
};

}  // namespace vantel

// Early returns for a failure, so a step reads as one line:
//   TRY(write_all(fd, text));                 // Status or Result: its failure is returned
//   TRY_ASSIGN(auto body, http_get(url));     // Result: its failure is returned, or its value bound
// The enclosing function's own result type must accept the step's error type.
#define VANTEL_TRY_CONCAT_(a, b) a##b
#define VANTEL_TRY_CONCAT(a, b) VANTEL_TRY_CONCAT_(a, b)
#define TRY(expr)                                                   \
  do {                                                              \
    auto&& vantel_try_step_ = (expr);                               \
    if (!vantel_try_step_) return ::vantel::fail(vantel_try_step_.error()); \
  } while (0)
#define VANTEL_TRY_ASSIGN_(step, decl, expr)          \
  auto&& step = (expr);                               \
  if (!step) return ::vantel::fail(step.error());     \
  decl = std::forward<decltype(step)>(step).value()
#define TRY_ASSIGN(decl, expr) VANTEL_TRY_ASSIGN_(VANTEL_TRY_CONCAT(vantel_try_step_, __LINE__), decl, expr)
