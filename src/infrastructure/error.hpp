#pragma once
// AppError: the one error type of the back end. Every kind carries a payload
// and displays as a fixed prefix around it; the command edge turns it into text.

#include <string>
#include <string_view>
#include <system_error>

#include "infrastructure/result.hpp"

namespace brevane {
struct BookBuilderError;
}

namespace nimbrel {

enum class AppErrorKind {
  Io,
  Request,
  Processing,
  File,
  S3,
  Config,
  Base64,
  Json,
  NotFound,
  BadRequest,
  Internal,
  Network,
  Authentication,
  Auth,
  Api,
  Parse,
  OcrFailed,
};

struct AppError {
  AppErrorKind kind = AppErrorKind::Internal;
  // The payload's own display text (the system's message for I/O errors).
  std::string message;
  // Only for OcrFailed: the service's failure code.
  std::string ocr_code;
  // Only for Io: the operating system's error, when there is one.
  std::error_code io_code;

  static AppError make(AppErrorKind kind, std::string message) {
    AppError error;
    error.kind = kind;
    error.message = std::move(message);
    return error;
  }
  static AppError io(std::error_code code);
  static AppError io(std::string message);
  static AppError request(std::string message) {
    return make(AppErrorKind::Request, std::move(message));
  }
  static AppError processing(std::string m) { return make(AppErrorKind::Processing, std::move(m)); }
  static AppError file(std::string m) { return make(AppErrorKind::File, std::move(m)); }
  static AppError s3(std::string m) { return make(AppErrorKind::S3, std::move(m)); }
  static AppError config(std::string m) { return make(AppErrorKind::Config, std::move(m)); }
  static AppError base64(std::string m) { return make(AppErrorKind::Base64, std::move(m)); }
  static AppError json(std::string m) { return make(AppErrorKind::Json, std::move(m)); }
  static AppError not_found(std::string m) { return make(AppErrorKind::NotFound, std::move(m)); }
  static AppError bad_request(std::string m) {
    return make(AppErrorKind::BadRequest, std::move(m));
  }
  static AppError internal(std::string m) { return make(AppErrorKind::Internal, std::move(m)); }
  static AppError network(std::string m) { return make(AppErrorKind::Network, std::move(m)); }
  static AppError authentication(std::string m) {
    return make(AppErrorKind::Authentication, std::move(m));
  }
  static AppError auth(std::string m) { return make(AppErrorKind::Auth, std::move(m)); }
  static AppError api(std::string m) { return make(AppErrorKind::Api, std::move(m)); }
  static AppError parse(std::string m) { return make(AppErrorKind::Parse, std::move(m)); }
  static AppError ocr_failed(std::string code, std::string message) {
    AppError error = make(AppErrorKind::OcrFailed, std::move(message));
    error.ocr_code = std::move(code);
    return error;
  }

  // "I/O error: {}", "Not Found: {}", "OCR failed ({}): {}", ...
  std::string display() const;
};

// The stable lower-case code of a kind; both auth kinds answer "auth".
std::string_view error_kind_code(const AppError& error);

// The book builder's own error, mapped kind by kind; a ZIP failure becomes a
// file error "Zip error: {}".
AppError from_book_builder_error(const brevane::BookBuilderError& error);

// "{prefix}: {display}", the usual shape of a command's error text.
std::string failed_to(std::string_view prefix, const AppError& error);

template <class T>
using AppResult = Result<T, AppError>;

}  // namespace nimbrel
