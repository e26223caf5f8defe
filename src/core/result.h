/*
 * Holds either an operation's value or its error in one object that the caller must inspect. err()
 * wraps an error in Err, which names no value type, so the macros can hand a failure up through
 * functions whose results differ. The general Result keeps both cases in a variant, and the void
 * one needs just an optional error. Callers test the object before they read from it.
 */
#pragma once
// Failures are values: an operation returns either its result or an error.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

// Evaluates a Result; on failure returns its error from the enclosing function, else moves the value
// into `target`.
#define NVS_TRY_ASSIGN(target, expr)                                      \
  do {                                                                    \
    auto nvs_try_r_ = (expr);                                             \
    if (!nvs_try_r_) return ::nvs::err(std::move(nvs_try_r_.error()));    \
    target = std::move(*nvs_try_r_);                                      \
  } while (0)

// Evaluates a Result<void, E>; on failure returns its error from the enclosing function.
#define NVS_TRY(expr)                                                     \
  do {                                                                    \
    auto nvs_try_r_ = (expr);                                             \
    if (!nvs_try_r_) return ::nvs::err(std::move(nvs_try_r_.error()));    \
  } while (0)

namespace nvs {

template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  // The index picks the alternative, so T and E may be the same type, as in Result<std::string,
  // std::string>.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
  Result(Err<U> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // std::get throws std::bad_variant_access when the other side is held.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // No stored error means success, so `return {};` reports it.
  Result() = default;
  template <class U>
  Result(Err<U> e) : e_(E(std::move(e.error))) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  // Dereferencing an empty optional is undefined, so ok() must be false here.
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace nvs
