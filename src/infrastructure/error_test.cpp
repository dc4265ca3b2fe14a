/*
 * Pins the exact texts and codes that errors show, first for AppErrors made directly, then for
 * those converted from the book builder. Expected strings are written out in full, so a changed
 * prefix fails here.
 */
#include "infrastructure/error.hpp"

#include <gtest/gtest.h>

#include "book_builder_error.hpp"

namespace nimbrel {
namespace {

TEST(AppError, DisplaysEachKindWithItsPrefixAndCode) {
  // A selection of kinds, among them the pair that shares the code "auth" and an OCR failure with
  // an empty code.
  const struct {
    AppError error;
    const char* display;
    const char* code;
  } cases[] = {
      {AppError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "I/O error: No such file or directory", "io"},
      {AppError::not_found("Ebook 7 not found"), "Not Found: Ebook 7 not found", "not_found"},
      {AppError::bad_request("x"), "Bad Request: x", "bad_request"},
      {AppError::authentication("x"), "Authentication Error: x", "auth"},
      {AppError::auth("x"), "Auth Error: x", "auth"},
      {AppError::ocr_failed("", "m"), "OCR failed (): m", "ocr_failed"},
      {AppError::ocr_failed("E1", "m"), "OCR failed (E1): m", "ocr_failed"},
      {AppError::json("bad"), "JSON serialization/deserialization error: bad", "json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(error_kind_code(c.error), c.code);
  }
  EXPECT_EQ(failed_to("Failed to search ebooks", AppError::internal("db")),
            "Failed to search ebooks: Internal Error: db");
}

TEST(AppError, BookBuilderErrorsMapKindByKind) {
  using B = brevane::BookBuilderError;
  // Two prefixes are expected: the outer from the file kind, the inner added by the conversion.
  EXPECT_EQ(from_book_builder_error(B::zip("bad entry")).display(),
            "File operation error: Zip error: bad entry");
  EXPECT_EQ(from_book_builder_error(B::generation("g")).display(), "Processing error: g");
  EXPECT_EQ(from_book_builder_error(B::file("f")).display(), "File operation error: f");
  const auto io =
      from_book_builder_error(B::io(std::make_error_code(std::errc::permission_denied)));
  EXPECT_EQ(io.kind, AppErrorKind::Io);
  // The code must survive the conversion, not just its text, so that callers can still test for a
  // particular system error.
  EXPECT_EQ(io.io_code, std::errc::permission_denied);
  EXPECT_EQ(from_book_builder_error(B(B::Kind::Network, "n")).display(), "Network Error: n");
}

}  // namespace
}  // namespace nimbrel
