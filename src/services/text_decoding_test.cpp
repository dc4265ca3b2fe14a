#include "services/text_decoding.hpp"

#include <gtest/gtest.h>

namespace nimbrel::http {
namespace {

using namespace std::string_literals;

// A table of Content-Type, bytes and the text they decode to.
TEST(DecodeText, FollowsTheEncodingStandard) {
  struct Row {
    std::string bytes;
    std::optional<std::string> content_type;
    std::string expected;
  };
  const Row rows[] = {
      {"{\"a\":1}", std::nullopt, "{\"a\":1}"},
      {"caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"\xEF\xBB\xBF{}", "application/json", "{}"},
      // Malformed UTF-8 becomes U+FFFD, one per maximal subpart.
      {"a\xFF"
       "b",
       "text/plain",
       "a\xEF\xBF\xBD"
       "b"},
      {"a\xE2\x82", std::nullopt, "a\xEF\xBF\xBD"},
      {"\xE2\x82"
       "A",
       std::nullopt,
       "\xEF\xBF\xBD"
       "A"},
      {"\xED\xA0\x80", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Labels name the encoding; latin1 means windows-1252.
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"\x80", "text/plain;charset=latin1", "\xE2\x82\xAC"},
      {"\x81", "text/plain; charset=windows-1252", "\xC2\x81"},
      {"\xC1", "text/html; charset=\"koi8-r\"", "\xD0\xB0"},
      {"\x82\xA0", "text/plain; charset=Shift_JIS", "\xE3\x81\x82"},
      {"a\0b\0"s, "application/json; charset=utf-16", "ab"},
      {"\0a"s, "application/json; charset=UTF-16BE", "a"},
      {"a\0b"s, "application/json; charset=utf-16le", "a\xEF\xBF\xBD"},
      {"anything", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
      // An unknown label falls back to UTF-8.
      {"caf\xC3\xA9", "text/plain; charset=klingon", "caf\xC3\xA9"},
      // A byte-order mark overrides the label and is dropped.
      {"\xEF\xBB\xBF"
       "caf\xC3\xA9",
       "text/plain; charset=iso-8859-1", "caf\xC3\xA9"},
      {"\xFF\xFE"
       "a\0"s,
       "text/plain; charset=utf-8", "a"},
  };
  for (const auto& row : rows) {
    const std::optional<std::string_view> type =
        row.content_type ? std::optional<std::string_view>(*row.content_type) : std::nullopt;
    EXPECT_EQ(decode_text(row.bytes, type), row.expected)
        << row.content_type.value_or("(none)") << " " << row.bytes;
  }
}

}  // namespace
}  // namespace nimbrel::http
