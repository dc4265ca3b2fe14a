/*
 * Gives errors their outward forms: a sentence for people, a short code for programs, and an
 * AppError for whatever the book builder reports. The kind alone selects the prefix and the code,
 * while the message passes through unchanged. A new kind therefore needs an entry in both display
 * and error_kind_code, or it falls through to their last lines.
 */
#include "infrastructure/error.hpp"

#include <fmt/format.h>

#include "book_builder_error.hpp"

namespace nimbrel {

// Keeps the code beside its text, so callers can compare `io_code` instead of parsing the message.
AppError AppError::io(std::error_code code) {
  AppError error = make(AppErrorKind::Io, code.message());
  error.io_code = code;
  return error;
}

// `io_code` stays at its default, which tests as "no error" although the AppError is one; check
// `kind` first.
AppError AppError::io(std::string message) {
  return make(AppErrorKind::Io, std::move(message));
}

// The switch has no default, which lets compilers that check enum switches point out a kind
// without a prefix.
std::string AppError::display() const {
  switch (kind) {
    case AppErrorKind::Io:
      return "I/O error: " + message;
    case AppErrorKind::Request:
      return "Request error: " + message;
    case AppErrorKind::Processing:
      return "Processing error: " + message;
    case AppErrorKind::File:
      return "File operation error: " + message;
    case AppErrorKind::S3:
      return "S3 operation error: " + message;
    case AppErrorKind::Config:
      return "Configuration error: " + message;
    case AppErrorKind::Base64:
      return "Base64 decode error: " + message;
    case AppErrorKind::Json:
      return "JSON serialization/deserialization error: " + message;
    case AppErrorKind::NotFound:
      return "Not Found: " + message;
    case AppErrorKind::BadRequest:
      return "Bad Request: " + message;
    case AppErrorKind::Internal:
      return "Internal Error: " + message;
    case AppErrorKind::Network:
      return "Network Error: " + message;
    case AppErrorKind::Authentication:
      return "Authentication Error: " + message;
    case AppErrorKind::Auth:
      return "Auth Error: " + message;
    case AppErrorKind::Api:
      return "API Error: " + message;
    case AppErrorKind::Parse:
      return "Parse Error: " + message;
    // The one kind that shows two fields; an empty code still leaves its brackets, as in "OCR
    // failed (): m".
    case AppErrorKind::OcrFailed:
      return fmt::format("OCR failed ({}): {}", ocr_code, message);
  }
  return message;
}

// The views point at string literals, so they stay valid after `error` is gone.
std::string_view error_kind_code(const AppError& error) {
  switch (error.kind) {
    case AppErrorKind::Io:
      return "io";
    case AppErrorKind::Request:
      return "http_client";
    case AppErrorKind::Processing:
      return "processing";
    case AppErrorKind::File:
      return "file";
    case AppErrorKind::S3:
      return "s3";
    case AppErrorKind::Config:
      return "config";
    case AppErrorKind::Base64:
      return "base64";
    case AppErrorKind::Json:
      return "json";
    case AppErrorKind::NotFound:
      return "not_found";
    case AppErrorKind::BadRequest:
      return "bad_request";
    case AppErrorKind::Internal:
      return "internal";
    case AppErrorKind::Network:
      return "network";
    // The two kinds share a code but not a prefix, so only display tells them apart.
    case AppErrorKind::Authentication:
    case AppErrorKind::Auth:
      return "auth";
    case AppErrorKind::Api:
      return "api";
    case AppErrorKind::Parse:
      return "parse";
    case AppErrorKind::OcrFailed:
      return "ocr_failed";
  }
  return "internal";
}

AppError from_book_builder_error(const brevane::BookBuilderError& error) {
  using Kind = brevane::BookBuilderError::Kind;
  switch (error.kind()) {
    // Built from the text and given its code afterwards: AppError::io(std::error_code) would put
    // the system's message in place of the builder's own.
    case Kind::Io: {
      AppError io = AppError::io(error.message());
      io.io_code = error.code();
      return io;
    }
    case Kind::Generation:
      return AppError::processing(error.message());
    case Kind::File:
      return AppError::file(error.message());
    case Kind::Base64:
      return AppError::base64(error.message());
    case Kind::Json:
      return AppError::json(error.message());
    case Kind::Parse:
      return AppError::parse(error.message());
    case Kind::Network:
      return AppError::network(error.message());
    // File and Zip errors end up as the same kind, so this inner prefix is what still
    // distinguishes them.
    case Kind::Zip:
      return AppError::file(fmt::format("Zip error: {}", error.message()));
  }
  return AppError::processing(error.message());
}

// Uses display, not the bare message, so the kind's prefix stays in the middle: "Failed to search
// ebooks: Internal Error: db".
std::string failed_to(std::string_view prefix, const AppError& error) {
  return fmt::format("{}: {}", prefix, error.display());
}

}  // namespace nimbrel
