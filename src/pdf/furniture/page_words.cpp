/*
 * Reads a word as a page label, and cuts a text into lower-case words for comparison. A label is
 * tried as decimal digits first, then as a roman numeral, and the whole word must read as one. The
 * cutting is separate: letters and digits gather in a buffer, ligatures are spelt out into it, and
 * other characters close the word.
 */
#include "pdf/furniture/page_words.hpp"

#include <algorithm>
#include <array>

#include "infrastructure/unicode_text.hpp"

namespace nimbrel::pdf {
namespace {

// A number in one script's decimal digits ("17", "۱۷", "१७"); digits of two
// scripts in one word ("1۷") make no number.
std::optional<std::int64_t> arabic_value(std::string_view word) {
  if (word.empty())
    return std::nullopt;
  std::int64_t value = 0;
  std::size_t digits = 0;
  char32_t zero = 0;
  for (std::size_t pos = 0; pos < word.size();) {
    const char32_t c = unicode::next_code_point(word, pos);
    const int digit = unicode::decimal_digit_value(c);
    // Leading zeros count towards the nine digits too; the limit keeps `value` far from overflow.
    if (digit < 0 || ++digits > 9)
      return std::nullopt;
    // A digit's code point less its value is its script's zero, so a change of script shows as a
    // different zero.
    const char32_t own_zero = c - static_cast<char32_t>(digit);
    if (zero != 0 && own_zero != zero)
      return std::nullopt;
    zero = own_zero;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> roman_value(std::string_view word) {
  // The longest canonical numeral up to 3999 has 15 letters: "MMMDCCCLXXXVIII", 3888.
  if (word.empty() || word.size() > 15)
    return std::nullopt;
  const bool lower = word.front() >= 'a' && word.front() <= 'z';
  const auto upper = [lower](char c) { return lower ? static_cast<char>(c - 'a' + 'A') : c; };
  static constexpr std::string_view kLetters = "IVXLCDM";
  static constexpr std::int64_t kValues[] = {1, 5, 10, 50, 100, 500, 1000};
  std::int64_t value = 0;
  std::int64_t largest = 0;
  // From the right, a letter smaller than the largest so far is subtracted: "XIV" adds 5, takes 1,
  // adds 10 and gives 14.
  for (std::size_t i = word.size(); i-- > 0;) {
    const char c = word[i];
    if ((c >= 'a' && c <= 'z') != lower)
      return std::nullopt;
    const std::size_t letter = kLetters.find(upper(c));
    if (letter == std::string_view::npos)
      return std::nullopt;
    const std::int64_t v = kValues[letter];
    value += v < largest ? -v : v;
    largest = std::max(largest, v);
  }
  if (value < 1 || value > 3999)
    return std::nullopt;
  static constexpr std::string_view kForms[4][10] = {
      {"", "I", "II", "III", "IV", "V", "VI", "VII", "VIII", "IX"},
      {"", "X", "XX", "XXX", "XL", "L", "LX", "LXX", "LXXX", "XC"},
      {"", "C", "CC", "CCC", "CD", "D", "DC", "DCC", "DCCC", "CM"},
      {"", "M", "MM", "MMM", "", "", "", "", "", ""}};
  // The sum alone would accept loose spellings: "IIX" comes to 8. Spelling the value anew gives
  // "VIII", which differs, so the word is refused.
  std::string canonical;
  for (std::int64_t place = 3, scale = 1000; place >= 0; --place, scale /= 10)
    canonical.append(kForms[place][(value / scale) % 10]);
  if (canonical.size() != word.size())
    return std::nullopt;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (canonical[i] != upper(word[i]))
      return std::nullopt;
  }
  return value;
}

// Returns 0 after appending a ligature's letters to `out`, which tells the caller that the
// character is dealt with.
char32_t ligature_free(char32_t c, std::string& out) {
  static constexpr std::array<std::string_view, 7> kLigatures = {"ff",  "fi", "fl", "ffi",
                                                                 "ffl", "st", "st"};
  if (c >= 0xFB00 && c <= 0xFB06) {
    out.append(kLigatures[c - 0xFB00]);
    return 0;
  }
  return c;
}

}  // namespace

std::optional<Numeral> numeral_of(std::string_view word) {
  if (auto value = arabic_value(word))
    return Numeral{Numbering::kArabic, *value};
  if (auto value = roman_value(word))
    return Numeral{Numbering::kRoman, *value};
  return std::nullopt;
}

std::vector<std::string> evidence_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  const auto close = [&] {
    // Separators in a row leave the buffer empty and add no word.
    if (!current.empty())
      words.push_back(unicode::to_lower(current));
    current.clear();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = unicode::next_code_point(text, pos);
    if (ligature_free(c, current) == 0)
      continue;
    const bool word =
        c < 0x80 ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
                 : unicode::is_alphanumeric(c);
    if (word)
      unicode::append_utf8(current, c);
    else
      close();
  }
  // The last word may have no separator after it to close it.
  close();
  return words;
}

}  // namespace nimbrel::pdf
