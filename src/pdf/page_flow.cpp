#include "pdf/page_flow.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <array>
#include <optional>
#include <vector>

#include "infrastructure/unicode_text.hpp"

namespace nimbrel::pdf {
namespace {

// The judges look at the ends of a text only; a block may be long.
constexpr std::size_t kEndBytes = 256;
// Below this width (a character of a wide script counts twice) a text that
// leaves its sentence open is a label or a title line, not a cut paragraph.
constexpr std::size_t kShortWidth = 20;
// A caption is one line: a longer text that opens with "Table 3" is prose.
constexpr std::size_t kCaptionWidth = 160;

struct Char {
  char32_t c = 0;
  std::size_t begin = 0;  // byte offset in the text
  std::size_t end = 0;
};

std::vector<Char> decode(std::string_view text, std::size_t from) {
  std::vector<Char> out;
  std::size_t pos = from;
  while (pos < text.size()) {
    const std::size_t begin = pos;
    const char32_t c = unicode::next_code_point(text, pos);
    out.push_back({c, begin, pos});
  }
  return out;
}

// The last characters of the text, decoded from a character's start.
std::vector<Char> tail(std::string_view text) {
  std::size_t from = text.size() > kEndBytes ? text.size() - kEndBytes : 0;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
    ++from;
  return decode(text, from);
}

std::vector<Char> head(std::string_view text) {
  return decode(unicode::utf8_prefix(text, kEndBytes), 0);
}

bool is_letter(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_mark(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

bool is_digit(char32_t c) {
  return u_isdigit(static_cast<UChar32>(c)) != 0;
}

bool is_word_char(char32_t c) {
  return is_letter(c) || is_digit(c) || is_mark(c);
}

bool is_cased(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED) != 0;
}

bool is_lower(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE) != 0;
}

UScriptCode script_of(char32_t c) {
  UErrorCode error = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &error);
  return U_FAILURE(error) ? USCRIPT_COMMON : script;
}

// Scripts whose words follow each other without spaces, and the wide
// punctuation they are set with.
bool is_spaceless(char32_t c) {
  if ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFE30 && c <= 0xFE4F))
    return true;
  switch (script_of(c)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
    case USCRIPT_TIBETAN:
    case USCRIPT_YI:
      return true;
    default:
      return false;
  }
}

bool is_wide(char32_t c) {
  const auto width = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH;
}

bool is_hyphen(char32_t c) {
  return c == U'-' || c == U'\u2010' || c == U'\u00AD';
}

// Signs that may follow a sentence's last word without ending or opening
// anything: closing quotes and brackets, emphasis and code signs,
// superscript note marks.
bool is_closing(char32_t c) {
  if (c == U'*' || c == U'_' || c == U'~' || c == U'`' || c == U'"' || c == U'\'')
    return true;
  if (c == U'\u00B9' || c == U'\u00B2' || c == U'\u00B3' || (c >= 0x2070 && c <= 0x2079))
    return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_END_PUNCTUATION || type == U_FINAL_PUNCTUATION;
}

bool is_opening(char32_t c) {
  if (c == U'"' || c == U'\'')
    return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_START_PUNCTUATION || type == U_INITIAL_PUNCTUATION;
}

bool is_sentence_end(char32_t c) {
  switch (c) {
    case U':':
    case U'\uFF1A':  // ：
    case U'\uFE55':
    case U'\uFE13':
    case U'\u2026':  // …
    case U'\u037E':  // Greek question mark
    case U'\u06D4':  // ۔
    case U'\u0964':  // ।
    case U'\u0965':  // ॥
      return true;
    default:
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_S_TERM) != 0;
  }
}

// The index of the last character that says something about the sentence:
// white space, closing signs and a "[^3]" note mark after it looked through.
std::optional<std::size_t> last_meaningful(const std::vector<Char>& chars) {
  std::size_t i = chars.size();
  while (i > 0) {
    const char32_t c = chars[i - 1].c;
    if (unicode::is_white_space(c) || is_closing(c) || c == U'\\') {
      if (c == U']') {
        // A note mark "[^3]" after the sentence's end.
        std::size_t j = i - 1;
        while (j > 0 && chars[j - 1].c != U'[' && chars[j - 1].c != U']' && i - j < 16)
          --j;
        if (j > 0 && chars[j - 1].c == U'[' && j < chars.size() && chars[j].c == U'^') {
          i = j - 1;
          continue;
        }
      }
      --i;
      continue;
    }
    return i - 1;
  }
  return std::nullopt;
}

std::size_t width_of(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size() && width < kCaptionWidth + 2) {
    const char32_t c = unicode::next_code_point(text, pos);
    width += is_wide(c) ? 2 : 1;
  }
  return width;
}

// The first character that says how the text starts: white space, opening
// quotes and brackets and emphasis signs looked through.
std::optional<char32_t> first_meaningful(const std::vector<Char>& chars) {
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i].c;
    if (unicode::is_white_space(c) || is_opening(c))
      continue;
    if (c == U'*' || c == U'_') {
      // Emphasis opens on a word; "* " opens a list item.
      if (i + 1 < chars.size() && !unicode::is_white_space(chars[i + 1].c))
        continue;
      return c;
    }
    return c;
  }
  return std::nullopt;
}

std::optional<char32_t> last_letter(const std::vector<Char>& chars) {
  for (std::size_t i = chars.size(); i > 0; --i) {
    if (is_letter(chars[i - 1].c))
      return chars[i - 1].c;
  }
  return std::nullopt;
}

std::string lower_word(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  std::size_t pos = 0;
  while (pos < word.size()) {
    const char32_t c = unicode::next_code_point(word, pos);
    unicode::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
  return out;
}

constexpr std::array<std::string_view, 36> kCaptionWords = {
    "table",   "tab",   "figure",    "fig",     "listing", "example", "chart",  "plate",
    "image",   "abb",   "abbildung", "tabelle", "tableau", "tabla",   "figura", "tabella",
    "рисунок", "рис",   "таблица",   "табл",    "σχήμα",   "πίνακας", "εικόνα", "图",
    "圖",      "図",    "表",        "شكل",     "جدول",    "चित्र",    "तालिका", "טבלה",
    "איור",    "ตาราง", "รูป",        "그림"};

}  // namespace

bool leaves_sentence_open(std::string_view text) {
  const auto chars = tail(text);
  const auto last = last_meaningful(chars);
  if (!last)
    return false;
  const char32_t c = chars[*last].c;
  if (is_sentence_end(c))
    return false;
  // In Greek ";" is the question mark.
  if (c == U';' && *last > 0 && script_of(chars[*last - 1].c) == USCRIPT_GREEK)
    return false;
  return true;
}

bool ends_in_hyphenated_word(std::string_view text) {
  const auto chars = tail(unicode::trim_end(text));
  if (chars.size() < 2 || !is_hyphen(chars.back().c))
    return false;
  const char32_t before = chars[chars.size() - 2].c;
  return is_letter(before) || is_mark(before);
}

bool starts_as_caption(std::string_view text) {
  const auto chars = head(unicode::trim_start(text));
  std::size_t i = 0;
  std::string word;
  // A caption word of a script written without spaces stands alone ("图3").
  while (i < chars.size() && is_word_char(chars[i].c) && !is_digit(chars[i].c)) {
    unicode::append_utf8(word, chars[i].c);
    ++i;
    const UScriptCode script = script_of(chars[i - 1].c);
    if (script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA)
      break;
  }
  if (word.empty())
    return false;
  const std::string lower = lower_word(word);
  bool known = false;
  for (const std::string_view caption : kCaptionWords)
    known = known || lower == caption;
  if (!known)
    return false;
  if (i < chars.size() && chars[i].c == U'.')
    ++i;
  while (i < chars.size() && unicode::is_white_space(chars[i].c))
    ++i;
  return i < chars.size() && is_digit(chars[i].c);
}

bool continues_text(std::string_view previous, std::string_view next) {
  const auto after = head(unicode::trim_start(next));
  const auto first = first_meaningful(after);
  if (!first)
    return false;
  if (ends_in_hyphenated_word(previous))
    return is_letter(*first);
  if (!leaves_sentence_open(previous))
    return false;
  const auto before = tail(previous);
  const auto letter = last_letter(before);
  // Mixed text reads by the script the sentence is written in: a Chinese
  // sentence may go on with "Linux".
  const bool caseless = !letter || !is_cased(*letter);
  if (is_letter(*first) && is_cased(*first) && !caseless)
    return is_lower(*first);
  if (!is_letter(*first) && !is_digit(*first))
    return false;
  const std::string_view trimmed = unicode::trim(previous);
  const std::size_t width = width_of(trimmed);
  if (width < kShortWidth)
    return false;
  return !(width <= kCaptionWidth && starts_as_caption(trimmed));
}

void BookWords::add_text(std::string_view text) {
  std::size_t pos = 0;
  std::size_t word_begin = std::string_view::npos;
  std::size_t word_end = 0;
  bool hyphen_pending = false;
  const auto flush = [&] {
    if (word_begin != std::string_view::npos)
      words_.insert(lower_word(text.substr(word_begin, word_end - word_begin)));
    word_begin = std::string_view::npos;
    hyphen_pending = false;
  };
  while (pos < text.size()) {
    const std::size_t begin = pos;
    const char32_t c = unicode::next_code_point(text, pos);
    if (is_word_char(c)) {
      if (word_begin == std::string_view::npos)
        word_begin = begin;
      word_end = pos;
      hyphen_pending = false;
    } else if ((c == U'-' || c == U'\u2010') && word_begin != std::string_view::npos &&
               !hyphen_pending) {
      // Kept only when a letter follows: "well-known", not "known-".
      hyphen_pending = true;
    } else {
      flush();
    }
  }
  flush();
}

bool BookWords::holds(std::string_view word) const {
  return words_.count(lower_word(word)) > 0;
}

std::string join_flowing_text(std::string_view previous, std::string_view next,
                              const BookWords& words) {
  const std::string_view left = unicode::trim_end(previous);
  const std::string_view right = unicode::trim_start(next);
  if (left.empty() || right.empty())
    return std::string(left) + std::string(right);
  const auto before = tail(left);
  const auto after = head(right);
  if (ends_in_hyphenated_word(left) && !after.empty() && is_letter(after.front().c)) {
    const Char hyphen = before.back();
    std::size_t start = before.size() - 1;
    while (start > 0 &&
           (is_word_char(before[start - 1].c) ||
            (is_hyphen(before[start - 1].c) && start >= 2 && is_word_char(before[start - 2].c))))
      --start;
    const std::string_view first_half =
        left.substr(before[start].begin, hyphen.begin - before[start].begin);
    std::size_t stop = 0;
    while (stop < after.size() && is_word_char(after[stop].c))
      ++stop;
    const std::string_view second_half =
        right.substr(0, stop < after.size() ? after[stop].begin : after.back().end);
    const std::string whole = std::string(first_half) + std::string(second_half);
    const std::string compound =
        std::string(first_half) + std::string(left.substr(hyphen.begin)) + std::string(second_half);
    const bool keep =
        hyphen.c != U'\u00AD' && ((is_cased(after.front().c) && !is_lower(after.front().c)) ||
                                  (words.holds(compound) && !words.holds(whole)));
    std::string out(left.substr(0, keep ? hyphen.end : hyphen.begin));
    out += right;
    return out;
  }
  std::string out(left);
  if (!(is_spaceless(before.back().c) && !after.empty() && is_spaceless(after.front().c)))
    out += ' ';
  out += right;
  return out;
}

}  // namespace nimbrel::pdf
