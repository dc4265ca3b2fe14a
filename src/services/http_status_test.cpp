/*
 * Checks status_text row by row: known codes give the number, a space and the phrase, while 418,
 * 599 and 299 give the number and the marker. The code streamed into each expectation names the
 * failing row.
 */
#include "services/http_status.hpp"

#include <gtest/gtest.h>

namespace nimbrel::http {
namespace {

TEST(StatusText, UsesTheRegisteredReasonPhraseOrTheUnknownMarker) {
  const std::pair<std::uint16_t, std::string> rows[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {418, "418 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& [code, text] : rows)
    EXPECT_EQ(status_text(code), text) << code;
}

}  // namespace
}  // namespace nimbrel::http
