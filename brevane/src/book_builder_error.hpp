#pragma once
// The package's one failure shape: BookBuilderError with its kind, and
// Result<T> (Result<void> for steps without a value) that every fallible
// function of the package returns.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace brevane {

// The one error of the EPUB writer package. Callers in the application turn
// it into their own error type; the package never sees that type.
class BookBuilderError {
 public:
  // In declaration order. The writer itself produces Generation (every failure
  // reported by the container writer) and File (reading the markdown, the
  // output folder, the cover, writing the book); the other kinds are part of
  // the taxonomy the application maps.
  enum class Kind {
    Io,          // an operating-system I/O error
    Generation,  // "processing" in the application's terms
    File,
    Base64,
    Json,
    Parse,
    Network,
    Zip,  // an archive writer's error; the application shows "Zip error: {}"
  };

  BookBuilderError(Kind kind, std::string message, std::error_code code = {})
      : kind_(kind), message_(std::move(message)), code_(code) {}

  static BookBuilderError io(std::error_code code) { return {Kind::Io, code.message(), code}; }
  static BookBuilderError generation(std::string message) {
    return {Kind::Generation, std::move(message)};
  }
  static BookBuilderError file(std::string message) { return {Kind::File, std::move(message)}; }
  static BookBuilderError zip(std::string message) { return {Kind::Zip, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The finished message text (for Io the system's message).
  const std::string& message() const { return message_; }
  // The system error behind an Io error; empty for the other kinds.
  std::error_code code() const { return code_; }

 private:
  Kind kind_;
  std::string message_;
  std::error_code code_;
};

// Lower-case name of a kind: "io", "processing", "file", "base64", "json",
// "parse", "network", "zip".
std::string_view kind_name(BookBuilderError::Kind kind);

// A value or a BookBuilderError.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT implicit
  Result(BookBuilderError error)                                         // NOLINT implicit
      : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const BookBuilderError& error() const& { return std::get<1>(state_); }
  BookBuilderError&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, BookBuilderError> state_;
};

// Success or a BookBuilderError, for steps that give back nothing else.
template <>
class Result<void> {
 public:
  Result() = default;
  Result(BookBuilderError error) : error_(std::move(error)) {}  // NOLINT implicit

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }

  const BookBuilderError& error() const& { return *error_; }
  BookBuilderError&& error() && { return std::move(*error_); }

 private:
  std::optional<BookBuilderError> error_;
};

}  // namespace brevane
