/*
 * Holds either a value or an error, told apart by position in a variant, so both may have the same
 * type. A function returns a plain value or fail(error), and the caller tests ok() before reading
 * either side. Reading the wrong side of the general form throws std::bad_variant_access. The void
 * form has no value and keeps an error beside a flag.
 */
#pragma once
// A small value-or-error type: the back end returns failures as values and
// turns them into text once, at the command edge.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace nimbrel {

// Marks its content as an error, which a Result<std::string, std::string> could not tell from a
// value otherwise.
template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

struct AppError;

template <class T, class E = AppError>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Leaves out Result and Failure<E>, so that a T constructible from nearly anything does not
  // swallow a copy or a failure as its value.
  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, Failure<E>>,
                                          int> = 0>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  // G may differ from E as long as E can be built from it, such as a C string for a std::string
  // error.
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Failure<G> failure)  // NOLINT
      : state_(std::in_place_index<1>, std::move(failure.error)) {}
  // An error converts implicitly where it cannot be mistaken for a value.
  template <class G,
            std::enable_if_t<std::is_same_v<std::decay_t<G>, E> && !std::is_constructible_v<T, G&&>,
                             int> = 0>
  Result(G&& error) : state_(std::in_place_index<1>, std::forward<G>(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  // Moves the value out, so the Result should not be read for it afterwards.
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

  // Copies the held value, so T must be copyable; the fallback is converted to T only on failure.
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Failure<G> failure) : error_(std::move(failure.error)), failed_(true) {}  // NOLINT
  template <class G, std::enable_if_t<std::is_same_v<std::decay_t<G>, E>, int> = 0>
  Result(G&& error) : error_(std::forward<G>(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  // Default-built on success, so E needs a default constructor here.
  E error_{};
  // Kept apart from the error, so a failure with an empty error text still counts as one.
  bool failed_ = false;
};

}  // namespace nimbrel
