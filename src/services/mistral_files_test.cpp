/*
 * Checks the two parts that need no server: the text for a refused status, and the reading and
 * setting of the process-wide API root.
 */
#include "services/mistral_files.hpp"

#include <gtest/gtest.h>

namespace nimbrel::services {
namespace {

TEST(DescribeMistralHttpError, DependsOnTheStatusAlone) {
  struct Row {
    std::string_view operation;
    std::uint16_t status;
    std::string expected;
  };
  // 499 and 600 sit just outside the range with the "temporarily unavailable" text, and 599 on its
  // edge; the operation appears only in the catch-all rows.
  const Row rows[] = {
      {"upload", 401, "Mistral rejected this API key. Check the key and try again."},
      {"OCR", 403, "Mistral rejected this API key. Check the key and try again."},
      {"OCR", 402, "This Mistral account cannot cover the requested processing cost."},
      {"upload", 413,
       "Mistral could not accept this PDF. Split it into smaller files and try again."},
      {"OCR", 429, "Mistral is rate-limiting this API key. Wait and try again."},
      {"OCR", 500, "Mistral is temporarily unavailable. Try again later."},
      {"OCR", 503, "Mistral is temporarily unavailable. Try again later."},
      {"OCR", 599, "Mistral is temporarily unavailable. Try again later."},
      {"signed URL", 404, "Mistral signed URL failed (HTTP 404)."},
      {"OCR", 418, "Mistral OCR failed (HTTP 418)."},
      {"connection test", 600, "Mistral connection test failed (HTTP 600)."},
      {"upload", 499, "Mistral upload failed (HTTP 499)."},
  };
  for (const auto& row : rows) {
    const AppError error = describe_mistral_http_error(row.operation, row.status);
    EXPECT_EQ(error.kind, AppErrorKind::Api);
    // display() puts the kind's prefix before the message, so the rows hold the message alone.
    EXPECT_EQ(error.display(), "API Error: " + row.expected) << row.status;
  }
}

TEST(MistralApiRoot, IsTheRealServiceUnlessPointedElsewhere) {
  EXPECT_EQ(mistral_api_root(), kMistralApiRoot);
  set_mistral_api_root("http://127.0.0.1:9999//");
  EXPECT_EQ(mistral_api_root(), "http://127.0.0.1:9999");
  // The empty root takes the override away again, which also leaves the default for whatever runs
  // later in this process.
  set_mistral_api_root("");
  EXPECT_EQ(mistral_api_root(), kMistralApiRoot);
}

}  // namespace
}  // namespace nimbrel::services
