#include "pdf/furniture/line_text.hpp"

#include <algorithm>
#include <array>

#include "infrastructure/unicode_text.hpp"
#include "pdf/furniture/page_words.hpp"

namespace nimbrel::pdf::furniture {

std::vector<std::string_view> page_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::size_t footer_start(std::size_t line_count) {
  return line_count > kEdgeLines ? line_count - kEdgeLines : 0;
}

bool is_head_position(std::size_t index) {
  return index < kEdgeLines;
}

bool is_foot_position(std::size_t index, std::size_t line_count) {
  return index >= footer_start(line_count);
}

bool counts_as_header(std::size_t index, std::size_t line_count) {
  if (!is_foot_position(index, line_count))
    return true;
  if (!is_head_position(index))
    return false;
  return index < line_count - 1 - index;
}

bool is_ascii_word_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_word_character(char32_t c) {
  if (c < 0x80)
    return is_ascii_word_character(static_cast<char>(c));
  return unicode::is_alphanumeric(c);
}

// The runs of letters and digits of a line.
std::vector<Word> words_of(std::string_view text) {
  std::vector<Word> words;
  bool inside = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const bool word = is_word_character(unicode::next_code_point(text, pos));
    if (word && !inside)
      words.push_back({at, pos});
    else if (word)
      words.back().end = pos;
    inside = word;
  }
  return words;
}

// A decimal digit of any script: page numbers and heads print their own.
bool is_digit(char32_t c) {
  return unicode::decimal_digit_value(c) >= 0;
}

bool holds_digit(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_digit(unicode::next_code_point(text, pos)))
      return true;
  }
  return false;
}

// The digits of one script that open `text`, at most `most` of them: their
// count and the bytes they take. A digit of another script ends them.
std::pair<std::size_t, std::size_t> leading_digits(std::string_view text, std::size_t most) {
  std::size_t count = 0;
  std::size_t end = 0;
  char32_t zero = 0;
  for (std::size_t pos = 0; pos < text.size() && count < most;) {
    const char32_t c = unicode::next_code_point(text, pos);
    const int digit = unicode::decimal_digit_value(c);
    if (digit < 0 || (zero != 0 && c - static_cast<char32_t>(digit) != zero))
      break;
    zero = c - static_cast<char32_t>(digit);
    ++count;
    end = pos;
  }
  return {count, end};
}

char32_t first_code_point(std::string_view text) {
  std::size_t pos = 0;
  return text.empty() ? 0 : unicode::next_code_point(text, pos);
}

char32_t last_code_point(std::string_view text) {
  std::size_t last = text.size();
  while (last > 0 && (static_cast<unsigned char>(text[last - 1]) & 0xC0) == 0x80)
    --last;
  if (last == 0)
    return 0;
  std::size_t pos = last - 1;
  return unicode::next_code_point(text, pos);
}

std::string_view word_text(std::string_view text, const Word& word) {
  return text.substr(word.start, word.end - word.start);
}

bool is_dash(char32_t c) {
  return c == '-' || (c >= 0x2010 && c <= 0x2015) || c == 0x2212;
}

bool is_bidi_mark(char32_t c) {
  return c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The line without dashes, white space and direction marks at its ends: "— 3
// —" is "3", and so is "3" after a right-to-left mark.
std::string_view trim_dashes(std::string_view text) {
  for (;;) {
    text = unicode::trim(text);
    std::size_t pos = 0;
    const auto strip = [](char32_t c) { return is_dash(c) || is_bidi_mark(c); };
    if (!text.empty() && strip(unicode::next_code_point(text, pos))) {
      text.remove_prefix(pos);
      continue;
    }
    std::size_t last = text.size();
    while (last > 0 && (static_cast<unsigned char>(text[last - 1]) & 0xC0) == 0x80)
      --last;
    if (last > 0) {
      --last;
      std::size_t at = last;
      if (strip(unicode::next_code_point(text, at))) {
        text.remove_suffix(text.size() - last);
        continue;
      }
    }
    return text;
  }
}

// A dashed page label, "- 3 -" or "—iv—": no list item, whatever its start.
bool is_dashed_label(std::string_view trimmed) {
  const std::string_view inner = trim_dashes(trimmed);
  return inner.size() < trimmed.size() && numeral_of(inner).has_value();
}

bool ends_in_sentence_punctuation(std::string_view text) {
  // Latin, CJK, Arabic-script (comma, semicolon, question mark, full stop)
  // and Devanagari (danda, double danda) marks.
  static constexpr std::array<std::string_view, 20> kMarks = {
      ".",      ",",      ";",      ":",      "!",      "?",      "\u2026",
      "\u3002", "\uFF0C", "\uFF1B", "\uFF1A", "\uFF01", "\uFF1F", "\u3001",
      "\u060C", "\u061B", "\u061F", "\u06D4", "\u0964", "\u0965"};
  return std::any_of(kMarks.begin(), kMarks.end(),
                     [&](std::string_view mark) { return text.ends_with(mark); });
}

std::size_t count_tokens(std::string_view text) {
  std::size_t count = 0;
  bool inside = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const bool space = unicode::is_white_space(unicode::next_code_point(text, pos));
    count += !space && !inside ? 1 : 0;
    inside = !space;
  }
  return count;
}

// The leader of a contents or index entry: "Preface . . . . 1", "Index....9".
bool has_dot_leader(std::string_view text) {
  return text.find("...") != std::string_view::npos ||
         text.find(". . .") != std::string_view::npos ||
         text.find("\u2026\u2026") != std::string_view::npos;
}

// A running head or foot is short and no sentence: at most 12 words, and no
// sentence punctuation at its end and no dot leader ("Preface . . . 1" and
// "… in 1913." are text, "2.3. Options" and "Chapter 2: ASN.1 structure
// handling" heads).
bool is_head(std::string_view text) {
  text = trim_dashes(text);
  return count_tokens(text) <= kMaxHeadWords && !ends_in_sentence_punctuation(text) &&
         !has_dot_leader(text);
}

// Short, and no contents entry: a head, or a head wrapped after a comma or a
// semicolon.
bool is_short_line(std::string_view text) {
  return count_tokens(text) <= kMaxHeadWords && !has_dot_leader(text);
}

// "- item", "* item", "+ item", "• item", "3. item", "3) item".
bool is_list_item(std::string_view trimmed) {
  if (trimmed.starts_with("\u2022"))
    return true;
  if (trimmed.empty())
    return false;
  const auto marker_end = [&](std::size_t at) {
    return at == trimmed.size() || trimmed[at] == ' ' || trimmed[at] == '\t';
  };
  if (trimmed[0] == '-' || trimmed[0] == '*' || trimmed[0] == '+')
    return marker_end(1);
  const auto [digits, end] = leading_digits(trimmed, 10);
  if (digits == 0 || digits > 9 || end >= trimmed.size())
    return false;
  return (trimmed[end] == '.' || trimmed[end] == ')') && marker_end(end + 1);
}

bool is_heading(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.front() == '#';
}

// "Chapter 1" over the first page of a book's first chapter, which is page 1:
// the number after such a word is the division's, not the page's.
bool names_a_division(std::string_view word) {
  static constexpr std::array<std::string_view, 18> kDivisions = {
      "chapter", "part",   "appendix",      "section",  "lecture", "lesson",
      "unit",    "volume", "kapitel",       "teil",     "anhang",  "chapitre",
      "partie",  "annexe", "cap\u00edtulo", "capitolo", "parte",   "book"};
  if (word.size() > 12)
    return false;
  const std::string lower = unicode::to_lower(word);
  return std::find(kDivisions.begin(), kDivisions.end(), lower) != kDivisions.end();
}

// Lines the rules may take at all: never code, headings, table rows or list
// items, whatever they repeat.
bool may_be_furniture(const ScannedPage& page, std::size_t i, std::string_view trimmed) {
  if (page.code[i] || trimmed.empty() || is_heading(trimmed) || trimmed.front() == '|')
    return false;
  return !is_list_item(trimmed) || is_dashed_label(trimmed);
}

// Digits of any script and dots alone: "4.2", "۴.۲".
bool is_dotted_number(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = unicode::next_code_point(text, pos);
    if (c != '.' && !is_digit(c))
      return false;
  }
  return true;
}

// Compared case-folded, white space collapsed, `#` marks and a section
// number's trailing dot aside: "## 4.2. Options" and "4.2 OPTIONS" are one.
std::string comparable(std::string_view text) {
  text = unicode::trim(text);
  while (!text.empty() && text.front() == '#')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == '#')
    text.remove_suffix(1);
  text = unicode::trim(text);
  bool ascii = true;
  for (const char c : text)
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string folded;
  if (ascii) {
    folded.reserve(text.size());
    for (const char c : text)
      folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  } else {
    folded = unicode::to_lower(text);
  }
  std::string out;
  out.reserve(folded.size());
  bool space = false;
  for (std::size_t pos = 0; pos < folded.size();) {
    const std::size_t at = pos;
    const char32_t c = unicode::next_code_point(folded, pos);
    if (unicode::is_white_space(c)) {
      space = !out.empty();
      continue;
    }
    if (space)
      out.push_back(' ');
    space = false;
    out.append(folded, at, pos - at);
  }
  // "4.2." or "A.1." opening the line: the section number without its dot.
  std::size_t end = 0;
  for (std::size_t characters = 0; end < out.size() && characters < 16; ++characters) {
    std::size_t pos = end;
    const char32_t c = unicode::next_code_point(out, pos);
    if (!(c < 0x80 ? is_ascii_word_character(static_cast<char>(c)) || c == '.' : is_digit(c)))
      break;
    end = pos;
  }
  if (end > 1 && end < out.size() && out[end] == ' ' && out[end - 1] == '.' &&
      out[end - 2] != '.') {
    const std::string_view number(out.data(), end - 1);
    const bool numbered =
        is_dotted_number(number) || (number.size() >= 1 && number[0] >= 'a' && number[0] <= 'z' &&
                                     (number.size() == 1 || number[1] == '.'));
    if (numbered)
      out.erase(end - 1, 1);
  }
  return out;
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();)
    out.push_back(unicode::next_code_point(text, pos));
  return out;
}

bool holds_letter(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = unicode::next_code_point(text, pos);
    if (is_word_character(c) && !is_digit(c))
      return true;
  }
  return false;
}

}  // namespace nimbrel::pdf::furniture
