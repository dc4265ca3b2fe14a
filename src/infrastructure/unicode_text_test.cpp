#include "infrastructure/unicode_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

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

// Decimal digits of every script have their value; other numbers and
// letters none.
TEST(UnicodeText, DecimalDigitsOfEveryScriptHaveTheirValue) {
  const struct {
    char32_t c;
    int value;
  } cases[] = {{U'0', 0},       {U'9', 9},       {U'\u06F7', 7},  {U'\u0663', 3}, {U'\u096D', 7},
               {U'\u09EA', 4},  {U'\u0E59', 9},  {U'\uFF15', 5},  {U'a', -1},     {U'/', -1},
               {U'\u00B2', -1}, {U'\u2163', -1}, {U'\u4E09', -1}, {U'\u0641', -1}};
  for (const auto& c : cases)
    EXPECT_EQ(decimal_digit_value(c.c), c.value) << static_cast<std::uint32_t>(c.c);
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

// Well-formedness decided one character at a time from the definition: the
// lead byte gives the length, every further byte is 10xxxxxx, and the value
// is neither overlong, a surrogate nor past U+10FFFF.
bool valid_by_code_points(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x06 ? 2
                               : (lead >> 4) == 0x0E ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    if (length == 0 || text.size() - i < length)
      return false;
    char32_t value = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80)
        return false;
      value = (value << 6) | (next & 0x3Fu);
    }
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
      return false;
    i += length;
  }
  return true;
}

// ASCII is passed several bytes at a time: a character that is not ASCII must
// be seen wherever it falls, at any position of a run and in a short tail.
TEST(UnicodeText, Utf8CheckSeesEveryByteOfLongAsciiRuns) {
  const std::string_view inserts[] = {"\x7F",
                                      "\x80",
                                      "\xC3",
                                      "\xC3\xA9",
                                      "\xE2\x82\xAC",
                                      "\xE2\x82",
                                      "\xF0\x9F\x98\x80",
                                      "\xED\xA0\x80",
                                      "\xC0\xAF",
                                      "\xF4\x90\x80\x80",
                                      "\xFF"};
  for (std::size_t length = 0; length <= 25; ++length)
    for (std::size_t at = 0; at <= length; ++at)
      for (const auto insert : inserts) {
        std::string text(length, 'a');
        text.insert(at, insert);
        ASSERT_EQ(is_valid_utf8(text), valid_by_code_points(text))
            << ::testing::PrintToString(text);
      }

  // Random texts of every length, mostly ASCII so that long runs occur, with
  // whole characters and single bytes that are not ASCII in between.
  std::mt19937 random(11);
  const char rare[] = {'\x80', '\xBF', '\xC2', '\xC3', '\xDF', '\xE0', '\xED',
                       '\xEF', '\xF0', '\xF4', '\xF5', '\xFF', '\xA0', '\x9F'};
  std::size_t valid = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (std::size_t n = random() % 48; n > 0; --n) {
      const auto pick = random() % 16;
      if (pick == 0)
        text += rare[random() % sizeof rare];
      else if (pick == 1)
        text += inserts[random() % std::size(inserts)];
      else
        text += static_cast<char>(random() % 128);
    }
    const bool expected = valid_by_code_points(text);
    valid += expected ? 1 : 0;
    ASSERT_EQ(is_valid_utf8(text), expected) << ::testing::PrintToString(text);
  }
  // Both answers are common, so both directions were compared.
  EXPECT_GT(valid, 1000u);
  EXPECT_LT(valid, 19000u);
}

}  // namespace
}  // namespace nimbrel::unicode
