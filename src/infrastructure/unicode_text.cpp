/*
 * Decodes, encodes, trims and classifies UTF-8 text. next_code_point is the base: the one-sided
 * trims and the counter step through text with it, and it moves forward even on malformed bytes,
 * so their loops end. Digit values, letter classes and lower-casing come from ICU, while the
 * two-sided trim and the validity check are handed to brevane. The trimming and prefix functions
 * return views into the caller's text, which must outlive them.
 */
#include "infrastructure/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "utf8_text.hpp"

namespace nimbrel::unicode {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and does not count.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Needs pos < s.size(), since the first byte is read unchecked. The lead byte gives the length and
// the top bits, and each further byte adds six bits: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
// Malformed input yields U+FFFD and advances one byte only, so a valid character right after a
// broken lead byte is still found.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int length = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  // Must come before the loop below, which would otherwise read past the end of a cut-off
  // sequence.
  if (pos + length > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: C0 AF decodes to 0x2F, below 0x80, and so becomes two
  // replacement characters, one for each byte.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += length;
  return c;
}

// Encodes the value as given, without checking for surrogates or the upper limit, so the caller
// must pass a scalar value. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    // Decodes with a copy of the position, so pos still marks the start of the first character to
    // keep.
    if (!is_white_space(next_code_point(text, next)))
      break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  // Walk back one code point at a time; only the trailing run is examined.
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes, as a UTF-8 character has at most four
    // bytes.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    std::size_t pos = start;
    const char32_t c = next_code_point(text, pos);
    // A malformed tail decodes shorter than it looks; it is never white space.
    if (pos != end || !is_white_space(c))
      break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  // The EPUB writer's trim: the same White_Space set, read straight off the bytes.
  return brevane::trim_unicode(text);
}

int decimal_digit_value(char32_t c) {
  if (c < 0x80)
    return c >= U'0' && c <= U'9' ? static_cast<int>(c - U'0') : -1;
  const auto cp = static_cast<UChar32>(c);
  // Numbers outside category Nd stop here, such as superscript two (U+00B2) or the Roman numeral
  // U+2163.
  if (u_charType(cp) != U_DECIMAL_DIGIT_NUMBER)
    return -1;
  return u_charDigitValue(cp);
}

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC))
    return true;
  const auto category = u_charType(cp);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// Converts the text as a whole because a capital sigma lowers differently at the end of a word.
// The root locale keeps the result independent of the user's language, and the length may change:
// "İ" becomes "i" plus U+0307. The size is cast to int32_t, so the text must be shorter than 2
// GiB.
std::string to_lower(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// Each malformed byte that decodes to U+FFFD counts as one, so "a\xff\xc3" gives 3.
std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count)
    next_code_point(text, pos);
  return count;
}

bool is_valid_utf8(std::string_view text) {
  return brevane::is_valid_utf8(text);
}

// Reading text[max_bytes] is in range because shorter texts have already returned. For "aé" and a
// limit of 2, that byte is A9, a continuation byte, so the cut moves back to 1 and leaves "a".
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes)
    return text;
  std::size_t end = max_bytes;
  // Back over continuation bytes (10xxxxxx) to the lead byte of the character
  // that the cut would split; a character that ends exactly at the cut stays.
  std::size_t lead = end;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
    --lead;
  end = lead;
  return text.substr(0, end);
}

}  // namespace nimbrel::unicode
