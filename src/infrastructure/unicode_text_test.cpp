#include "infrastructure/unicode_text.hpp"

#include <gtest/gtest.h>

namespace nimbrel::unicode {
namespace {

TEST(UnicodeText, TrimsEveryWhiteSpaceCharacter) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\u00a0\u3000x\u2003\n", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not White_Space
      {"\t\r\n", ""},
      {"", ""},
      {"é", "é"},
      {"a\xc3 \u00a0", "a\xc3"},  // a broken tail stays, the spaces go
      {"\x80\u3000", "\x80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(UnicodeText, LowerCasesFullyIncludingFinalSigma) {
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(to_lower("İ"), "i\u0307");
  EXPECT_EQ(to_lower("STRASSE Ä"), "strasse ä");
}

TEST(UnicodeText, DecodesInvalidBytesAsReplacementCharacters) {
  std::string_view bad = "a\xff\xc3";
  std::size_t pos = 0;
  EXPECT_EQ(next_code_point(bad, pos), U'a');
  EXPECT_EQ(next_code_point(bad, pos), 0xFFFDu);
  EXPECT_EQ(next_code_point(bad, pos), 0xFFFDu);
  EXPECT_EQ(pos, bad.size());
  EXPECT_EQ(code_point_count("aé中😀"), 4u);
}

TEST(UnicodeText, ValidatesUtf8) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"aé中😀", true},
      {"\xEF\xBF\xBD", true},       // U+FFFD itself
      {"\xC3", false},              // cut off
      {"\x80", false},              // stray continuation byte
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"ok\xFF", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(std::string(c.text));
}

}  // namespace
}  // namespace nimbrel::unicode
