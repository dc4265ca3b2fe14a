#include "pdf/page_furniture.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "infrastructure/unicode_text.hpp"
#include "pdf/code_runs.hpp"
#include "pdf/preprocessor.hpp"

namespace nimbrel::pdf {
namespace {

constexpr std::size_t kEdgeLines = 5;
constexpr std::size_t kMaxHeadWords = 12;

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

// A line in both edges of a short page counts where it is nearer.
bool counts_as_header(std::size_t index, std::size_t line_count) {
  if (!is_foot_position(index, line_count))
    return true;
  if (!is_head_position(index))
    return false;
  return index < line_count - 1 - index;
}

// ---------------------------------------------------------------------------
// Words and numerals.

struct Word {
  std::size_t start = 0;
  std::size_t end = 0;
};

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

// The line without dashes and white space at its ends: "— 3 —" is "3".
std::string_view trim_dashes(std::string_view text) {
  for (;;) {
    text = unicode::trim(text);
    std::size_t pos = 0;
    if (!text.empty() && is_dash(unicode::next_code_point(text, pos))) {
      text.remove_prefix(pos);
      continue;
    }
    std::size_t last = text.size();
    while (last > 0 && (static_cast<unsigned char>(text[last - 1]) & 0xC0) == 0x80)
      --last;
    if (last > 0) {
      --last;
      std::size_t at = last;
      if (is_dash(unicode::next_code_point(text, at))) {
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

// ---------------------------------------------------------------------------
// A head or foot the OCR reads with a slip on some pages: an ornament read as
// stray characters at the line's ends ("ee 20 Basic Layout Rules"), a letter
// read wrong ("Basic Layout Ru1es").

constexpr std::size_t kMaxStrayTokens = 2;
constexpr std::size_t kMaxStrayLength = 2;
constexpr std::size_t kMaxSlips = 2;
constexpr std::size_t kLettersPerSlip = 10;

// The line without the stray tokens at its ends: at most two at each end,
// each of at most two characters and without a digit (a number is no
// stray). An end with more of them keeps them all, and a line of strays
// alone is kept whole.
std::string_view without_strays(std::string_view text) {
  struct Token {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t length = 0;
    bool digit = false;
  };
  std::vector<Token> tokens;
  bool inside = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = unicode::next_code_point(text, pos);
    if (unicode::is_white_space(c)) {
      inside = false;
      continue;
    }
    if (!inside)
      tokens.push_back({at, pos, 0, false});
    inside = true;
    Token& token = tokens.back();
    token.end = pos;
    ++token.length;
    token.digit = token.digit || is_digit(c);
  }
  const auto stray = [](const Token& token) {
    return token.length <= kMaxStrayLength && !token.digit;
  };
  std::size_t first = 0;
  while (first < tokens.size() && stray(tokens[first]))
    ++first;
  std::size_t last = tokens.size();
  while (last > first && stray(tokens[last - 1]))
    --last;
  if (first == last)
    return text;
  if (first > kMaxStrayTokens)
    first = 0;
  if (tokens.size() - last > kMaxStrayTokens)
    last = tokens.size();
  return text.substr(tokens[first].start, tokens[last - 1].end - tokens[first].start);
}

std::size_t letter_count(const std::u32string& text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char32_t c) { return is_word_character(c) && !is_digit(c); }));
}

// The edit distance of two readings, or `limit + 1` once it is past `limit`.
// A digit changed, added or lost makes another number ("3.1" and "3.2",
// "4.1" and "4.11"), never a slip; a digit for a letter is one ("Ru1es").
std::size_t slip_distance(const std::u32string& a, const std::u32string& b, std::size_t limit) {
  const std::size_t never = limit + 1;
  const auto gap = [&](char32_t c) { return is_digit(c) ? never : 1; };
  std::vector<std::size_t> row(b.size() + 1, 0);
  for (std::size_t j = 1; j <= b.size(); ++j)
    row[j] = std::min(never, row[j - 1] + gap(b[j - 1]));
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = std::min(never, row[0] + gap(a[i - 1]));
    std::size_t best = row[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t change =
          a[i - 1] == b[j - 1] ? 0 : (is_digit(a[i - 1]) && is_digit(b[j - 1]) ? never : 1);
      row[j] =
          std::min({never, above + gap(a[i - 1]), row[j - 1] + gap(b[j - 1]), diagonal + change});
      diagonal = above;
      best = std::min(best, row[j]);
    }
    if (best >= never)
      return never;
  }
  return row[b.size()];
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();)
    out.push_back(unicode::next_code_point(text, pos));
  return out;
}

// Whether `reading` is `line` read with a slip: at most two characters
// differ, and no more than a tenth of the letters of the longer of the two.
bool reads_with_slip(std::string_view reading, std::string_view line) {
  if (reading == line)
    return true;
  const std::u32string a = code_points(reading);
  const std::u32string b = code_points(line);
  const std::size_t limit =
      std::min(kMaxSlips, std::max(letter_count(a), letter_count(b)) / kLettersPerSlip);
  const std::size_t apart = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  return limit > 0 && apart <= limit && slip_distance(a, b, limit) <= limit;
}

// ---------------------------------------------------------------------------
// The edge lines of a page.

struct EdgeLine {
  std::uint32_t index = 0;
  bool head = false;      // among the first five lines
  bool foot = false;      // among the last five
  std::string_view text;  // trimmed
};

struct EdgePage {
  std::vector<EdgeLine> lines;
  std::size_t line_count = 0;
  bool read_exactly = false;  // the page has a text layer
  // The lines nearest to the page's border, bare numbers aside, and the
  // ones next to them.
  std::optional<std::uint32_t> outermost_head;
  std::optional<std::uint32_t> outermost_foot;
  std::optional<std::uint32_t> second_head;
  std::optional<std::uint32_t> second_foot;

  bool among_outer_two(std::uint32_t index, int edge) const {
    return edge == 0 ? (index == outermost_head || index == second_head)
                     : (index == outermost_foot || index == second_foot);
  }
};

// An OCR slip or stray is looked for only where the OCR read a picture: a
// page with a text layer is read as it prints.
std::string_view without_strays(std::string_view text, bool read_exactly) {
  return read_exactly ? text : without_strays(text);
}

bool is_bare_numeral(std::string_view trimmed, bool read_exactly) {
  return numeral_of(trim_dashes(without_strays(trimmed, read_exactly))).has_value();
}

// Which edges of a page the text rule judges: its head (0) and its foot (1).
using RuleEdges = std::array<bool, 2>;

// The page's edge lines at the edges the text rule judges; where it judges
// one edge only, a line where the two edges meet counts where it is nearer.
// `body` (if any) is a line the text layer puts in the body.
EdgePage edge_page(const ScannedPage& page, bool read_exactly, RuleEdges rule = {true, true},
                   std::optional<std::size_t> body = std::nullopt) {
  EdgePage edges;
  const std::size_t n = page.lines.size();
  edges.line_count = n;
  edges.read_exactly = read_exactly;
  for (std::size_t i = 0; i < n; ++i) {
    const bool head = rule[0] && is_head_position(i) && (rule[1] || counts_as_header(i, n));
    const bool foot = rule[1] && is_foot_position(i, n) && (rule[0] || !counts_as_header(i, n));
    if (!head && !foot) {
      if (!rule[1])
        break;
      if (i < footer_start(n))
        i = footer_start(n) - 1;
      continue;
    }
    const std::string_view trimmed = unicode::trim(page.lines[i]);
    if (i == body || !may_be_furniture(page, i, trimmed))
      continue;
    edges.lines.push_back({static_cast<std::uint32_t>(i), head, foot, trimmed});
  }
  const auto outer_two = [&](const std::vector<std::size_t>& order,
                             std::optional<std::uint32_t>& first,
                             std::optional<std::uint32_t>& second) {
    for (const std::size_t i : order) {
      const std::string_view trimmed = unicode::trim(page.lines[i]);
      if (trimmed.empty() || is_bare_numeral(trimmed, read_exactly))
        continue;
      (first ? second : first) = static_cast<std::uint32_t>(i);
      if (second)
        return;
    }
  };
  std::vector<std::size_t> order;
  for (std::size_t i = 0; rule[0] && i < std::min(n, kEdgeLines); ++i)
    order.push_back(i);
  outer_two(order, edges.outermost_head, edges.second_head);
  order.clear();
  for (std::size_t i = n; rule[1] && i-- > footer_start(n);)
    order.push_back(i);
  outer_two(order, edges.outermost_foot, edges.second_foot);
  return edges;
}

using Marks = std::vector<std::vector<bool>>;

// ---------------------------------------------------------------------------
// Lines that repeat at the pages' edges: on half of all pages, byte for byte
// (as ever); or case-folded on neighbouring pages, which finds a chapter's
// own head whatever the rest of the book prints.

// The pages an edge line's key stands on, in order.
struct Seen {
  std::vector<std::uint32_t> pages;
  std::size_t last_page = SIZE_MAX;
};

using SeenLines = std::unordered_map<std::string, Seen>;

// The readings at one edge that stand for a line recurring there.
struct ReadAs {
  // A reading's key: the key of the line it reads as.
  std::unordered_map<std::string, std::string> lines;
  // A line's key: its pages and those of its readings, in order.
  std::unordered_map<std::string, std::vector<std::uint32_t>> pages;

  const std::string& line_of(const std::string& key) const {
    const auto found = lines.find(key);
    return found == lines.end() ? key : found->second;
  }
};

// A line read once with a slip or with strays at its ends is the line it
// reads as, where that line recurs at the same edge of a page nearby (no
// more than one page between). Only a reading that holds a digit (the
// page's number, or a letter read as one) is read so: a line without one
// that stands once may be the body's own (a byline, an opening line).
ReadAs readings_with_slips(const SeenLines& seen, const std::vector<EdgePage>& edge_pages) {
  const std::size_t page_count = edge_pages.size();
  std::vector<std::vector<const std::string*>> recurring(page_count);
  for (const auto& [key, at] : seen) {
    if (at.pages.size() < 2)
      continue;
    for (const std::uint32_t k : at.pages)
      recurring[k].push_back(&key);
  }
  ReadAs out;
  for (const auto& [key, at] : seen) {
    if (at.pages.size() != 1 || !holds_digit(key) || edge_pages[at.pages.front()].read_exactly)
      continue;
    const std::uint32_t k = at.pages.front();
    const std::string_view core = without_strays(key);
    const std::string* best = nullptr;
    for (std::size_t near = k >= 2 ? k - 2 : 0; near <= k + 2 && near < page_count; ++near) {
      for (const std::string* line : recurring[near]) {
        const std::vector<std::uint32_t>& on = seen.at(*line).pages;
        if (near != k && (!best || *line < *best) && !std::binary_search(on.begin(), on.end(), k) &&
            reads_with_slip(core, *line))
          best = line;
      }
    }
    if (best == nullptr)
      continue;
    out.lines.emplace(key, *best);
    std::vector<std::uint32_t>& pages =
        out.pages.try_emplace(*best, seen.at(*best).pages).first->second;
    pages.insert(std::upper_bound(pages.begin(), pages.end(), k), k);
  }
  return out;
}

// The OCR may set a head's words apart where the page prints them as one
// ("Bertrand G arrigues"), and facing pages may print a head's two parts in
// the other order ("Chang, Connors CONTROL EQUALS CHAOS" over "CONTROL EQUALS
// CHAOS Chang, Connors"). Such readings are one line: their characters run
// the same, white space aside, or do so once one of them is read from one of
// its word breaks on, round to that break, where both its parts hold a letter
// (a year before a title or after it is another line). A space between two
// digits stays ("1 2" is no "12").
std::string squeezed_from(const std::vector<std::string_view>& tokens, std::size_t first) {
  std::string out;
  for (std::size_t step = 0; step < tokens.size(); ++step) {
    const std::string_view token = tokens[(first + step) % tokens.size()];
    if (!out.empty() && is_digit(last_code_point(out)) && is_digit(first_code_point(token)))
      out.push_back(' ');
    out.append(token);
  }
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

// Rewrites each key to the one of its readings that stands on the most
// lines (the first in order where as many), so that the rules below count
// them together.
void join_spaced_and_swapped(std::vector<std::vector<std::string>>& keys) {
  std::vector<std::string> distinct;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::size_t> lines;
  for (const auto& page : keys) {
    for (const std::string& key : page) {
      if (key.empty())
        continue;
      const auto [at, added] = index.try_emplace(key, distinct.size());
      if (added) {
        distinct.push_back(key);
        lines.push_back(0);
      }
      ++lines[at->second];
    }
  }
  std::vector<std::size_t> parent(distinct.size());
  for (std::size_t i = 0; i < parent.size(); ++i)
    parent[i] = i;
  const auto root = [&](std::size_t i) {
    while (parent[i] != i)
      i = parent[i] = parent[parent[i]];
    return i;
  };
  // Each reading's characters without white space, then each reading read
  // from one of its word breaks on: the parts swapped, each with a letter.
  std::vector<std::vector<std::string_view>> tokens(distinct.size());
  std::unordered_map<std::string, std::size_t> by_run;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    for (std::size_t start = 0; start < distinct[i].size();) {
      const std::size_t end = std::min(distinct[i].find(' ', start), distinct[i].size());
      tokens[i].push_back(std::string_view(distinct[i]).substr(start, end - start));
      start = end + 1;
    }
    // Only a short line may be a head repeated; a line of text stays its own.
    if (tokens[i].size() > kMaxHeadWords || !holds_letter(distinct[i])) {
      tokens[i].clear();
      continue;
    }
    const auto [at, added] = by_run.try_emplace(squeezed_from(tokens[i], 0), i);
    if (!added)
      parent[root(i)] = root(at->second);
  }
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    const std::vector<std::string_view>& words = tokens[i];
    const auto part_holds_letter = [&](std::size_t from, std::size_t to) {
      return std::any_of(words.begin() + static_cast<std::ptrdiff_t>(from),
                         words.begin() + static_cast<std::ptrdiff_t>(to), holds_letter);
    };
    for (std::size_t first = 1; first < words.size(); ++first) {
      if (!part_holds_letter(0, first) || !part_holds_letter(first, words.size()))
        continue;
      const auto found = by_run.find(squeezed_from(words, first));
      if (found != by_run.end())
        parent[root(i)] = root(found->second);
    }
  }
  std::vector<std::size_t> best(distinct.size(), SIZE_MAX);
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    std::size_t& chosen = best[root(i)];
    if (chosen == SIZE_MAX || lines[i] > lines[chosen])
      chosen = i;
  }
  for (auto& page : keys) {
    for (std::string& key : page) {
      if (key.empty())
        continue;
      const std::size_t chosen = best[root(index.at(key))];
      if (distinct[chosen] != key)
        key = distinct[chosen];
    }
  }
}

// Returns the texts repeated on half of all pages, at the head and at the foot.
std::array<LineSet, 2> mark_repeated_lines(const std::vector<EdgePage>& pages,
                                           const std::array<std::size_t, 2>& rule_pages,
                                           Marks& marks) {
  // An edge that the bands judge takes no part: half of the pages whose edge
  // the text rule judges, and two at the least.
  const std::size_t threshold[2] = {std::max<std::size_t>(2, (rule_pages[0] + 1) / 2),
                                    std::max<std::size_t>(2, (rule_pages[1] + 1) / 2)};
  SeenLines exact[2];
  SeenLines folded[2];
  std::vector<std::vector<std::string>> keys(pages.size());
  for (std::size_t k = 0; k < pages.size(); ++k) {
    for (const EdgeLine& line : pages[k].lines)
      keys[k].push_back(line.text.size() >= 2 ? comparable(line.text) : std::string());
  }
  join_spaced_and_swapped(keys);
  for (std::size_t k = 0; k < pages.size(); ++k) {
    for (std::size_t l = 0; l < pages[k].lines.size(); ++l) {
      const EdgeLine& line = pages[k].lines[l];
      for (const int edge : {0, 1}) {
        if (!(edge == 0 ? line.head : line.foot))
          continue;
        if (line.text.size() >= 2) {
          Seen& seen = exact[edge][std::string(line.text)];
          if (seen.last_page != k)
            seen.pages.push_back(static_cast<std::uint32_t>(k));
          seen.last_page = k;
        }
        // A number alone follows the pages or is text: never a head repeated.
        // A running head stands next to the border, a line of text further in.
        if (line.text.size() < 2 || is_bare_numeral(line.text, pages[k].read_exactly) ||
            !is_short_line(line.text) || !pages[k].among_outer_two(line.index, edge))
          continue;
        Seen& seen = folded[edge][keys[k][l]];
        if (seen.last_page != k)
          seen.pages.push_back(static_cast<std::uint32_t>(k));
        seen.last_page = k;
      }
    }
  }
  std::array<LineSet, 2> exact_found;
  for (const int edge : {0, 1}) {
    for (const auto& [text, seen] : exact[edge]) {
      if (seen.pages.size() >= threshold[edge])
        exact_found[edge].insert(text);
    }
  }
  std::vector<std::unordered_set<std::string>> local_found[2] = {
      std::vector<std::unordered_set<std::string>>(pages.size()),
      std::vector<std::unordered_set<std::string>>(pages.size())};
  const std::array<ReadAs, 2> read_as = {readings_with_slips(folded[0], pages),
                                         readings_with_slips(folded[1], pages)};
  // Whether the key of line `l` of page `k` is `key`, or a reading of it.
  const auto is_key = [&](int edge, std::size_t k, std::size_t l, const std::string& key) {
    if (keys[k][l] == key)
      return true;
    const auto found = read_as[edge].lines.find(keys[k][l]);
    return found != read_as[edge].lines.end() && found->second == key;
  };
  for (const int edge : {0, 1}) {
    for (const auto& [key, seen] : folded[edge]) {
      const auto joined = read_as[edge].pages.find(key);
      const auto& on = joined == read_as[edge].pages.end() ? seen.pages : joined->second;
      for (std::size_t from = 0; from < on.size();) {
        // A run of neighbouring pages: no more than one page between two.
        std::size_t to = from + 1;
        while (to < on.size() && on[to] - on[to - 1] <= 2)
          ++to;
        bool found = to - from >= 3;
        if (to - from == 2 && count_tokens(key) >= 3 && is_head(key)) {
          // Two pages are enough for a long head nearest to the border.
          found = true;
          for (std::size_t r = from; r < to && found; ++r) {
            const EdgePage& page = pages[on[r]];
            const auto outermost = edge == 0 ? page.outermost_head : page.outermost_foot;
            found = false;
            for (std::size_t l = 0; l < page.lines.size(); ++l) {
              if (is_key(edge, on[r], l, key) && page.lines[l].index == outermost)
                found = true;
            }
          }
        }
        if (found) {
          for (std::size_t r = from; r < to; ++r)
            local_found[edge][on[r]].insert(key);
        }
        from = to;
      }
    }
  }
  for (std::size_t k = 0; k < pages.size(); ++k) {
    for (std::size_t l = 0; l < pages[k].lines.size(); ++l) {
      const EdgeLine& line = pages[k].lines[l];
      if (!keep_page_line(exact_found[0], exact_found[1], pages[k].line_count, line.index,
                          line.text) ||
          (line.head && local_found[0][k].contains(read_as[0].line_of(keys[k][l]))) ||
          (line.foot && local_found[1][k].contains(read_as[1].line_of(keys[k][l]))))
        marks[k][line.index] = true;
    }
  }
  return exact_found;
}

// ---------------------------------------------------------------------------
// Heads that repeat the current heading: "4.2 Options" over a page of the
// section "## 4.2 Options", or over the page where that section begins.

std::size_t heading_level(std::string_view trimmed) {
  std::size_t level = 0;
  while (level < trimmed.size() && trimmed[level] == '#')
    ++level;
  if (level == 0 || level > 6 ||
      (level < trimmed.size() && trimmed[level] != ' ' && trimmed[level] != '\t'))
    return 0;
  return level;
}

// A heading as a head may print it: whole, or its title without the label
// ("Chapter 4. Ordered factors" over a page that says "Ordered factors").
struct HeadingKeys {
  std::string whole;
  std::string title;

  bool operator==(const std::string& key) const {
    return !key.empty() && (key == whole || key == title);
  }
};

bool is_section_label(std::string_view token) {
  while (!token.empty() && (token.back() == '.' || token.back() == ':'))
    token.remove_suffix(1);
  if (token.empty())
    return false;
  if (token.size() == 1 && token[0] >= 'a' && token[0] <= 'z')
    return true;
  if (numeral_of(token))
    return true;
  return is_dotted_number(token) && token.front() != '.';
}

HeadingKeys heading_keys(std::string_view trimmed) {
  HeadingKeys keys{comparable(trimmed), {}};
  std::string_view rest = keys.whole;
  const auto first_token = [&] { return rest.substr(0, std::min(rest.find(' '), rest.size())); };
  if (names_a_division(first_token()) && rest.size() > first_token().size())
    rest.remove_prefix(first_token().size() + 1);
  if (is_section_label(first_token()) && rest.size() > first_token().size()) {
    rest.remove_prefix(first_token().size() + 1);
    keys.title = std::string(rest);
  }
  return keys;
}

void mark_current_heading_repeats(const std::vector<ScannedPage>& scanned,
                                  const std::vector<EdgePage>& pages, Marks& marks) {
  std::array<HeadingKeys, 7> current;
  for (std::size_t k = 0; k < scanned.size(); ++k) {
    const ScannedPage& page = scanned[k];
    // The headings of this page, in order, with their line numbers.
    std::vector<std::pair<std::size_t, std::pair<std::size_t, HeadingKeys>>> headings;
    for (std::size_t i = 0; i < page.lines.size(); ++i) {
      if (page.code[i])
        continue;
      const std::string_view trimmed = unicode::trim(page.lines[i]);
      if (const std::size_t level = heading_level(trimmed))
        headings.push_back({i, {level, heading_keys(trimmed)}});
    }
    auto next_heading = headings.begin();
    const auto follow_headings_to = [&](std::size_t line) {
      for (; next_heading != headings.end() && next_heading->first < line; ++next_heading) {
        const auto& [level, keys] = next_heading->second;
        current[level] = keys;
        for (std::size_t deeper = level + 1; deeper < current.size(); ++deeper)
          current[deeper] = {};
      }
    };
    // A head stands at the border: a line under the body's own text (a
    // byline "by" under a title, after a title page's heading "by") is
    // the body's, whatever it repeats.
    std::size_t checked = 0;
    bool text_above = false;
    for (const EdgeLine& line : pages[k].lines) {
      if (!line.head)
        break;
      for (; checked < line.index; ++checked) {
        const std::string_view above = unicode::trim(page.lines[checked]);
        text_above = text_above || (!above.empty() && !marks[k][checked] &&
                                    !is_bare_numeral(above, pages[k].read_exactly));
      }
      follow_headings_to(line.index);
      if (text_above)
        continue;
      const std::string key = comparable(line.text);
      bool repeats = std::find(current.begin(), current.end(), key) != current.end();
      for (auto later = next_heading; later != headings.end() && !repeats; ++later)
        repeats = later->second.second == key;
      if (repeats)
        marks[k][line.index] = true;
    }
    follow_headings_to(page.lines.size());
  }
}

// ---------------------------------------------------------------------------
// Lines that carry the page number. Such lines never repeat byte for byte
// ("21", "Chapter 3: Utilities 6", "2.3. Options 13"), but their number
// follows the pages: its value minus the page's position in the conversion,
// the offset, is the same on every page that prints one.

struct LabelLine {
  std::uint32_t page = 0;
  std::uint32_t index = 0;
  Numbering kind = Numbering::kArabic;
  std::int64_t offset = 0;
};

// Whether `rest` meets the label across a space or a dash: at its start when
// the label opens the line, at its end when the label closes it.
bool set_apart(std::string_view rest, bool at_start) {
  if (rest.empty())
    return true;
  if (at_start) {
    std::size_t pos = 0;
    const char32_t c = unicode::next_code_point(rest, pos);
    return unicode::is_white_space(c) || is_dash(c);
  }
  std::size_t last = rest.size();
  while (last > 0 && (static_cast<unsigned char>(rest[last - 1]) & 0xC0) == 0x80)
    --last;
  std::size_t pos = last > 0 ? last - 1 : 0;
  const char32_t c = unicode::next_code_point(rest, pos);
  return unicode::is_white_space(c) || is_dash(c);
}

// A page prints its number once at an edge, as the line nearest to it; bare
// numbers further in belong to the text (a column of figures). A head prints
// it as its first or last word; a number inside a line of text is never
// taken for one.
struct InnerLabel {
  LabelLine line;
  std::string rest;  // the line without the label, as heads compare
};

void add_label_lines(std::uint32_t k, const EdgePage& page, std::vector<LabelLine>& out,
                     std::vector<InnerLabel>& inner) {
  std::optional<std::uint32_t> head_number;
  std::optional<std::uint32_t> foot_number;
  for (const EdgeLine& line : page.lines) {
    if (!is_bare_numeral(line.text, page.read_exactly))
      continue;
    if (line.head && !head_number)
      head_number = line.index;
    if (line.foot)
      foot_number = line.index;
  }
  // The label a line opens or closes with ("21 Utilities", "Chapter 3:
  // Utilities 6").
  const auto add_end_labels = [&](const EdgeLine& line, std::string_view read) {
    const std::vector<Word> words = words_of(read);
    if (words.size() < 2)
      return;
    for (const std::size_t slot : {std::size_t{0}, words.size() - 1}) {
      const auto numeral = numeral_of(word_text(read, words[slot]));
      if (!numeral)
        continue;
      const std::string_view rest =
          slot == 0 ? read.substr(words[slot].end) : read.substr(0, words[slot].start);
      // Nothing but dashes on the label's far side, and a space or a dash
      // between it and the rest: "2.3." and "1.5.1" are no labels.
      const std::string_view beyond =
          slot == 0 ? read.substr(0, words[slot].start) : read.substr(words[slot].end);
      if (!trim_dashes(beyond).empty() || !is_head(rest) || !set_apart(rest, slot == 0) ||
          (slot > 0 && names_a_division(word_text(read, words[slot - 1]))))
        continue;
      out.push_back({k, line.index, numeral->kind, numeral->value - k});
    }
  };
  for (const EdgeLine& line : page.lines) {
    // An ornament beside the number, read as stray characters, is no part
    // of the line ("ee 20 Basic Layout Rules").
    const std::string_view text = without_strays(line.text, page.read_exactly);
    const std::string_view label_text = trim_dashes(text);
    if (const auto bare = numeral_of(label_text)) {
      if (line.index == head_number || line.index == foot_number)
        out.push_back({k, line.index, bare->kind, bare->value - k});
      continue;
    }
    add_end_labels(line, text);
    // A roman number of one or two letters reads as strays do ("Widget
    // Manual vi" on a contents page): the line as read may close with it.
    // Only a numbering that follows the pages makes it the page's number.
    if (text.size() != line.text.size())
      add_end_labels(line, line.text);
    const std::vector<Word> words = words_of(text);
    if (words.size() < 2)
      continue;
    // "Widget Manual 19 / 127": a label inside a head, told by the rest of
    // the line, which stays the same from page to page.
    if (!is_head(text))
      continue;
    for (std::size_t slot = 1; slot + 1 < words.size(); ++slot) {
      const auto numeral = numeral_of(word_text(text, words[slot]));
      if (!numeral || names_a_division(word_text(text, words[slot - 1])))
        continue;
      std::string rest = comparable(text.substr(0, words[slot].start));
      rest += " # ";
      rest += comparable(text.substr(words[slot].end));
      inner.push_back({{k, line.index, numeral->kind, numeral->value - k}, std::move(rest)});
    }
  }
}

// A label's numbering and the rest of its line, as heads compare.
using LabelRest = std::tuple<Numbering, std::int64_t, std::string>;

// The labels inside heads whose rest of the line recurs with them on at
// least three pages of one numbering. A rest read with a slip counts with a
// rest that it reads as and that recurs itself, on pages without a text
// layer. Returns the rests counted.
std::set<LabelRest> add_inner_labels(std::vector<InnerLabel> inner,
                                     const std::vector<EdgePage>& edge_pages,
                                     std::vector<LabelLine>& out) {
  std::map<std::pair<Numbering, std::int64_t>, std::map<std::string, std::set<std::uint32_t>>>
      rests;
  for (const InnerLabel& label : inner)
    rests[{label.line.kind, label.line.offset}][label.rest].insert(label.line.page);
  std::set<LabelRest> counted;
  std::set<LabelRest> as_rest;
  for (const auto& [numbering, of] : rests) {
    for (const auto& [rest, pages] : of) {
      if (pages.size() < 2)
        continue;
      std::set<std::uint32_t> all = pages;
      std::vector<const std::string*> read_as;
      for (const auto& [other, other_pages] : of) {
        if (&other == &rest || !reads_with_slip(other, rest))
          continue;
        for (const std::uint32_t k : other_pages) {
          if (!edge_pages[k].read_exactly)
            all.insert(k);
        }
        read_as.push_back(&other);
      }
      if (all.size() < 3)
        continue;
      counted.insert({numbering.first, numbering.second, rest});
      as_rest.insert({numbering.first, numbering.second, rest});
      for (const std::string* other : read_as)
        counted.insert({numbering.first, numbering.second, *other});
    }
  }
  for (const InnerLabel& label : inner) {
    const LabelRest key = {label.line.kind, label.line.offset, label.rest};
    if (as_rest.contains(key) ||
        (counted.contains(key) && !edge_pages[label.line.page].read_exactly))
      out.push_back(label.line);
  }
  return counted;
}

// The OCR may misread a page-of-pages head: "Widget Manual 19 / 127" as
// "Widget Manual 194127", "Widget Manual 19.7127", "Widget Manual 1127",
// "Widget Manua1 19/127," or "Widget Manual 18/127". Such a line is the head
// that a page-of-pages label counted from the pages read cleanly ("widget
// manual # / 127") prints on its page where, with what stands between the
// page's number and the total aside (the slash and its spaces, read as up to
// two other characters or lost), it reads that head with a slip: at most two
// characters differ, and no more than a tenth of the head's letters. Here a
// digit may slip as well as a letter: the line is held against the one head
// its page prints, not against other lines, so a digit read wrong makes no
// other head. A head with fewer than ten letters allows no slip, and the OCR's
// white space counts for nothing.
constexpr std::size_t kMaxMisreadSlash = 2;

std::u32string without_white_space(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = unicode::next_code_point(text, pos);
    if (!unicode::is_white_space(c))
      out.push_back(c);
  }
  return out;
}

// For each n, the edit distance of the first n characters of `reading` to
// the whole of `target`.
std::vector<std::size_t> distances_of_starts(std::u32string_view reading,
                                             std::u32string_view target) {
  std::vector<std::size_t> row(target.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j)
    row[j] = j;
  std::vector<std::size_t> out{row.back()};
  for (std::size_t i = 1; i <= reading.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= target.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min(
          {above + 1, row[j - 1] + 1, diagonal + (reading[i - 1] == target[j - 1] ? 0 : 1)});
      diagonal = above;
    }
    out.push_back(row.back());
  }
  return out;
}

void add_misread_page_of_pages(const std::vector<EdgePage>& pages,
                               const std::set<LabelRest>& counted, std::vector<LabelLine>& out) {
  struct PageOfPages {
    Numbering kind;
    std::int64_t offset;
    std::u32string before;  // the line before the page's number, as heads compare
    std::u32string total;   // reversed, as its distances are counted from the line's end
    std::size_t slips;
    char32_t zero;  // of the digits the head prints
  };
  std::vector<PageOfPages> heads;
  for (const auto& [kind, offset, rest] : counted) {
    // The page's number is read in arabic figures: a roman front matter's
    // labels give no number to find.
    const std::size_t mark = rest.find(" # ");
    if (kind != Numbering::kArabic || mark == std::string::npos)
      continue;
    std::string_view after = std::string_view(rest).substr(mark + 3);
    if (!after.starts_with('/'))
      continue;
    after.remove_prefix(after.starts_with("/ ") ? 2 : 1);
    // The total in one script's digits, which the page's number shares.
    const auto [digits, end] = leading_digits(after, 10);
    if (digits == 0 || digits > 9 || end != after.size())
      continue;
    const char32_t first = first_code_point(after);
    const char32_t zero = first - static_cast<char32_t>(unicode::decimal_digit_value(first));
    std::u32string before = without_white_space(std::string_view(rest).substr(0, mark));
    std::u32string total = code_points(after);
    std::reverse(total.begin(), total.end());
    // Rests that differ only in their white space ("# / 95", "# /95") are
    // one head: each line is held against it once.
    bool known = false;
    for (const PageOfPages& head : heads)
      known = known || (head.offset == offset && head.before == before && head.total == total);
    if (known)
      continue;
    const std::size_t slips = std::min(kMaxSlips, letter_count(before) / kLettersPerSlip);
    heads.push_back({kind, offset, std::move(before), std::move(total), slips, zero});
  }
  if (heads.empty())
    return;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    if (pages[k].read_exactly)
      continue;
    for (const EdgeLine& line : pages[k].lines) {
      const std::u32string reading = without_white_space(comparable(without_strays(line.text)));
      const std::u32string backwards(reading.rbegin(), reading.rend());
      for (const PageOfPages& head : heads) {
        const std::string page = std::to_string(static_cast<std::int64_t>(k) + head.offset);
        std::u32string start = head.before;
        for (const char c : page)
          start.push_back(c == '-' ? U'-' : head.zero + static_cast<char32_t>(c - '0'));
        const std::size_t printed = start.size() + head.total.size();
        // Body lines are longer: no need to count their distances.
        if (reading.size() > printed + head.slips + kMaxMisreadSlash ||
            reading.size() + head.slips < printed)
          continue;
        const std::vector<std::size_t> to_start = distances_of_starts(reading, start);
        const std::vector<std::size_t> to_total = distances_of_starts(backwards, head.total);
        bool reads = false;
        // The page's number ends at `n`; the total starts at `n + between`.
        for (std::size_t n = 0; n <= reading.size() && !reads; ++n) {
          for (std::size_t between = 0;
               between <= kMaxMisreadSlash && n + between <= reading.size(); ++between)
            reads = reads || to_start[n] + to_total[reading.size() - n - between] <= head.slips;
        }
        if (reads)
          out.push_back({static_cast<std::uint32_t>(k), line.index, head.kind, head.offset});
      }
    }
  }
}

struct NumberingKey {
  Numbering kind;
  std::int64_t offset;
  auto operator<=>(const NumberingKey&) const = default;
};

using Numberings = std::map<NumberingKey, std::vector<std::uint32_t>>;

// The numberings printed on the pages, each with the pages it numbers. The
// one on the most pages leads; a page is numbered once, so every further one
// is judged on the pages not numbered yet. One counts on three pages or more
// that stand close together (at least half of the pages from its first to
// its last, so that numbers scattered through the book which happen to agree
// are none) and not across the pages of an earlier one of its kind; or on two
// neighbouring pages that are all the pages of their stretch between
// numbered pages: a two-page roman front matter before arabic page 1.
Numberings counted_numberings(const std::vector<LabelLine>& lines, std::size_t page_count) {
  Numberings evidence;
  for (const LabelLine& line : lines) {
    auto& pages = evidence[{line.kind, line.offset}];
    if (pages.empty() || pages.back() != line.page)
      pages.push_back(line.page);
  }
  std::vector<std::pair<NumberingKey, const std::vector<std::uint32_t>*>> by_size;
  for (const auto& [key, pages] : evidence) {
    if (pages.size() >= 2)
      by_size.emplace_back(key, &pages);
  }
  std::stable_sort(by_size.begin(), by_size.end(), [](const auto& a, const auto& b) {
    return a.second->size() > b.second->size();
  });
  Numberings counted;
  std::vector<std::uint32_t> numbered;  // every counted page, in order
  std::vector<std::uint32_t> of_kind[2];
  const auto left_of = [&](const std::vector<std::uint32_t>& pages) {
    std::vector<std::uint32_t> left;
    std::set_difference(pages.begin(), pages.end(), numbered.begin(), numbered.end(),
                        std::back_inserter(left));
    return left;
  };
  const auto take = [&](const NumberingKey& key, std::vector<std::uint32_t> pages) {
    for (auto* into : {&numbered, &of_kind[key.kind == Numbering::kRoman ? 1 : 0]}) {
      into->insert(into->end(), pages.begin(), pages.end());
      std::sort(into->begin(), into->end());
    }
    counted.emplace(key, std::move(pages));
  };
  for (const auto& [key, all_pages] : by_size) {
    std::vector<std::uint32_t> pages = left_of(*all_pages);
    if (pages.size() < 3)
      continue;
    const std::size_t span = pages.back() - pages.front() + 1;
    if (pages.size() * 2 < span)
      continue;
    const auto& same_kind = of_kind[key.kind == Numbering::kRoman ? 1 : 0];
    const auto between = std::upper_bound(same_kind.begin(), same_kind.end(), pages.front());
    if (between != same_kind.end() && *between < pages.back())
      continue;
    take(key, std::move(pages));
  }
  for (const auto& [key, all_pages] : by_size) {
    std::vector<std::uint32_t> pages = left_of(*all_pages);
    if (pages.size() != 2 || pages.back() != pages.front() + 1)
      continue;
    const auto after = std::upper_bound(numbered.begin(), numbered.end(), pages.back());
    const auto before = std::lower_bound(numbered.begin(), numbered.end(), pages.front());
    const std::uint32_t low = before == numbered.begin() ? 0 : *std::prev(before) + 1;
    const std::uint32_t high =
        after == numbered.end() ? static_cast<std::uint32_t>(page_count - 1) : *after - 1;
    if (low == pages.front() && high == pages.back())
      take(key, std::move(pages));
  }
  return counted;
}

// A page prints its number once. Of its lines that carry it, the one nearest
// to the page's border is taken at each edge ("1" above "1 Introduction"),
// and where such lines stand at both edges, the edge where it stands nearer
// (a footnote "1" on page 1 is not the page's number); lines between it and
// the border that are furniture themselves do not count.
void mark_page_numbers(const std::vector<ScannedPage>& scanned, const std::vector<EdgePage>& pages,
                       const std::vector<RuleEdges>& rule, Marks& marks) {
  std::vector<LabelLine> lines;
  std::vector<InnerLabel> inner;
  for (std::size_t k = 0; k < pages.size(); ++k)
    add_label_lines(static_cast<std::uint32_t>(k), pages[k], lines, inner);
  add_misread_page_of_pages(pages, add_inner_labels(std::move(inner), pages, lines), lines);
  std::stable_sort(lines.begin(), lines.end(),
                   [](const LabelLine& a, const LabelLine& b) { return a.page < b.page; });
  const Numberings counted = counted_numberings(lines, pages.size());
  std::erase_if(lines, [&](const LabelLine& line) {
    const auto found = counted.find({line.kind, line.offset});
    return found == counted.end() ||
           !std::binary_search(found->second.begin(), found->second.end(), line.page);
  });
  for (auto from = lines.begin(); from != lines.end();) {
    const auto to = std::find_if(from, lines.end(),
                                 [&](const LabelLine& line) { return line.page != from->page; });
    const ScannedPage& page = scanned[from->page];
    const std::vector<bool>& furniture = marks[from->page];
    const std::size_t n = page.lines.size();
    const auto text_between = [&](std::size_t begin, std::size_t end) {
      std::size_t count = 0;
      for (std::size_t i = begin; i < end; ++i)
        count += !unicode::trim(page.lines[i]).empty() && !furniture[i] ? 1 : 0;
      return count;
    };
    // The nearest distance and line at each edge; n: none there.
    std::pair<std::size_t, std::size_t> head{n, 0};
    std::pair<std::size_t, std::size_t> foot{n, 0};
    for (auto line = from; line != to; ++line) {
      if (counts_as_header(line->index, n))
        head = std::min(head, std::pair{text_between(0, line->index), std::size_t{line->index}});
      else
        foot = std::min(foot,
                        std::pair{text_between(line->index + 1, n), n - std::size_t{line->index}});
    }
    // As near at both edges: a bare number is the page's number rather than
    // a head ("Chapter 1" over a chapter's first page, "1" at its foot).
    const std::size_t head_line = head.second;
    const std::size_t foot_line = n - foot.second;
    if (head.first < n && head.first == foot.first) {
      const bool exact = pages[from->page].read_exactly;
      const bool head_bare = is_bare_numeral(unicode::trim(page.lines[head_line]), exact);
      const bool foot_bare = is_bare_numeral(unicode::trim(page.lines[foot_line]), exact);
      if (head_bare != foot_bare)
        (head_bare ? foot : head).first = n + 1;
    }
    if (head.first < n && head.first <= foot.first && rule[from->page][0])
      marks[from->page][head_line] = true;
    if (foot.first < n && foot.first <= head.first && rule[from->page][1])
      marks[from->page][foot_line] = true;
    from = to;
  }
}

// ---------------------------------------------------------------------------
// Edge lines judged by where the text layer puts them.

constexpr double kSharedWords = 0.6;

// The band's lines as one run of case-folded letters and digits without the
// gaps between words (a head set in small capitals reads "C HAPTER" in the
// text layer and "CHAPTER" in the OCR), with the places where words begin or
// end and the stretches already matched.
struct BandRun {
  std::string text;
  std::vector<char> boundary;  // per offset 0..size
  std::vector<char> used;      // per byte

  explicit BandRun(const std::vector<std::string>& lines) {
    std::vector<std::size_t> ends;
    for (const std::string& line : lines) {
      for (const std::string& word : evidence_words(line)) {
        text += word;
        ends.push_back(text.size());
      }
    }
    boundary.assign(text.size() + 1, 0);
    boundary[0] = 1;
    for (const std::size_t end : ends)
      boundary[end] = 1;
    used.assign(text.size(), 0);
  }

  bool free(std::size_t at, std::size_t size) const {
    return boundary[at] && boundary[at + size] &&
           std::none_of(used.begin() + static_cast<std::ptrdiff_t>(at),
                        used.begin() + static_cast<std::ptrdiff_t>(at + size),
                        [](char u) { return u != 0; });
  }

  // The first free place of `word` from `from` on that begins and ends at a
  // word's edge.
  std::optional<std::size_t> find(std::string_view word, std::size_t from) const {
    if (word.empty())
      return std::nullopt;
    for (std::size_t at = text.find(word, from); at != std::string::npos;
         at = text.find(word, at + 1)) {
      if (free(at, word.size()))
        return at;
    }
    return std::nullopt;
  }

  void mark(std::size_t at, std::size_t size, bool value) {
    std::fill(used.begin() + static_cast<std::ptrdiff_t>(at),
              used.begin() + static_cast<std::ptrdiff_t>(at + size), value ? 1 : 0);
  }
};

std::string squeezed(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words)
    out += word;
  return out;
}

// A line the bands may take: no heading, code, table row or bulleted item.
// A numbered head ("2. Getting started 17") reads as a list item but is no
// list of the body when it lies in the band.
bool may_lie_in_band(const ScannedPage& page, std::size_t i, std::string_view trimmed) {
  if (page.code[i] || is_heading(trimmed) || trimmed.front() == '|')
    return false;
  if (!is_list_item(trimmed) || is_dashed_label(trimmed))
    return true;
  return is_digit(first_code_point(trimmed));
}

// Matches the OCR page's lines from one edge inwards against the band's
// lines, in order, each band word used once. Returns the lines that are
// furniture.
std::vector<std::size_t> match_band(const ScannedPage& page, const std::vector<std::string>& band,
                                    std::string_view body_line, bool head,
                                    const std::vector<bool>& taken) {
  std::vector<std::size_t> matched;
  if (band.empty())
    return matched;
  BandRun run(band);
  struct Use {
    std::size_t at;
    std::size_t size;
  };
  std::size_t cursor = 0;
  const std::size_t n = page.lines.size();
  for (std::size_t step = 0; step < n; ++step) {
    const std::size_t i = head ? step : n - 1 - step;
    if (taken[i])
      break;
    const std::string_view trimmed = unicode::trim(page.lines[i]);
    if (trimmed.empty())
      continue;
    if (!may_lie_in_band(page, i, trimmed))
      break;
    const std::vector<std::string> words = evidence_words(trimmed);
    if (words.empty()) {
      if (page.code[i])
        break;
      continue;  // a rule between a head and the body
    }
    std::vector<Use> line_uses;
    const std::string whole = squeezed(words);
    if (const auto at = run.find(whole, cursor)) {
      line_uses.push_back({*at, whole.size()});
      run.mark(*at, whole.size(), true);
    } else {
      // The OCR may set the same words in another order ("17 Options").
      for (const std::string& word : words) {
        const auto found = run.find(word, cursor);
        if (!found) {
          for (const Use& use : line_uses)
            run.mark(use.at, use.size, false);
          line_uses.clear();
          break;
        }
        line_uses.push_back({*found, word.size()});
        run.mark(*found, word.size(), true);
      }
      if (line_uses.empty())
        break;
    }
    for (const Use& use : line_uses)
      cursor = std::max(cursor, use.at + use.size);
    matched.push_back(i);
  }
  // The innermost match may be the body's own first line that repeats the
  // head's words (a chapter title under a head that the OCR lost): a line
  // that is the body's line is the head only when the body's line follows.
  const std::string body_text = squeezed(evidence_words(body_line));
  const auto text_of = [&](std::size_t i) {
    return squeezed(evidence_words(unicode::trim(page.lines[i])));
  };
  const auto is_body_line = [&](std::size_t i) {
    return !body_text.empty() && text_of(i) == body_text;
  };
  const auto opens_body = [&](std::size_t i) {
    return !body_text.empty() && text_of(i).starts_with(body_text);
  };
  while (!matched.empty() && is_body_line(matched.back())) {
    std::optional<std::size_t> next;
    for (std::size_t step = 1; step < n; ++step) {
      const std::size_t i = head ? matched.back() + step : matched.back() - step;
      if (i >= n)
        break;
      if (!unicode::trim(page.lines[i]).empty()) {
        next = i;
        break;
      }
    }
    if (!next || opens_body(*next))
      break;
    matched.pop_back();
  }
  return matched;
}

}  // namespace

bool shares_words(std::string_view ocr_text, const PageEdgeEvidence& evidence) {
  if (!evidence.has_text)
    return false;
  const std::vector<std::string> words = evidence_words(ocr_text);
  if (words.empty())
    return false;
  std::unordered_map<std::string_view, std::size_t> layer;
  for (const std::string& word : evidence.words)
    ++layer[word];
  std::size_t shared = 0;
  for (const std::string& word : words) {
    const auto found = layer.find(word);
    if (found != layer.end() && found->second > 0) {
      --found->second;
      ++shared;
    }
  }
  return static_cast<double>(shared) >= kSharedWords * static_cast<double>(words.size());
}

namespace {

void mark_band_lines(const ScannedPage& page, const PageEdgeEvidence& evidence,
                     std::vector<bool>& marks) {
  for (const std::size_t i : match_band(page, evidence.head, evidence.body_first, true, marks))
    marks[i] = true;
  for (const std::size_t i : match_band(page, evidence.foot, evidence.body_last, false, marks))
    marks[i] = true;
}

// The outermost line at one edge of a page: its index, or none.
std::optional<std::size_t> outermost_line(const ScannedPage& page, bool head) {
  const std::size_t n = page.lines.size();
  for (std::size_t step = 0; step < n; ++step) {
    const std::size_t i = head ? step : n - 1 - step;
    if (!unicode::trim(page.lines[i]).empty())
      return i;
  }
  return std::nullopt;
}

// A book whose pages print their number in the head prints it at the foot of
// a chapter's first page, where no band is: too few pages for one. The
// numbers that the bands found give the numbering (the number minus the
// page's place); a bare number of that numbering that is the outermost line
// of an edge without band lines, and stands apart from the body in the text
// layer, is furniture too.
void mark_numbers_beyond_bands(const std::vector<ScannedPage>& scanned,
                               const FurnitureEvidence& evidence, const std::vector<bool>& judged,
                               Marks& marks) {
  std::map<std::pair<Numbering, std::int64_t>, std::size_t> numberings;
  for (std::size_t k = 0; k < scanned.size(); ++k) {
    if (!judged[k])
      continue;
    for (std::size_t i = 0; i < scanned[k].lines.size(); ++i) {
      if (!marks[k][i])
        continue;
      const std::string_view text = unicode::trim(scanned[k].lines[i]);
      const std::vector<Word> words = words_of(text);
      for (const std::size_t slot : {std::size_t{0}, words.size() - 1}) {
        if (words.empty())
          break;
        if (const auto numeral = numeral_of(word_text(text, words[slot])))
          ++numberings[{numeral->kind, numeral->value - static_cast<std::int64_t>(k)}];
        if (words.size() == 1)
          break;
      }
    }
  }
  for (std::size_t k = 0; k < scanned.size(); ++k) {
    if (!judged[k])
      continue;
    for (const bool head : {true, false}) {
      const PageEdgeEvidence& page = evidence.pages[k];
      const std::string& apart = head ? page.apart_top : page.apart_bottom;
      if (!(head ? page.head : page.foot).empty())
        continue;
      const auto i = outermost_line(scanned[k], head);
      if (!i || marks[k][*i])
        continue;
      const std::string_view text = unicode::trim(scanned[k].lines[*i]);
      const auto numeral = numeral_of(trim_dashes(text));
      if (!numeral || evidence_words(text) != evidence_words(apart))
        continue;
      const auto found =
          numberings.find({numeral->kind, numeral->value - static_cast<std::int64_t>(k)});
      if (found != numberings.end() && found->second >= 3)
        marks[k][*i] = true;
    }
  }
}

// At an edge without a band, the OCR page's outermost line when the text
// layer sets it at the body's spacing from the body: the body's own line,
// whatever the text rule would make of it (a number ending a list of
// figures).
std::optional<std::size_t> body_at_edge(const ScannedPage& page, const PageEdgeEvidence& evidence,
                                        RuleEdges rule) {
  for (const bool head : {true, false}) {
    if (!rule[head ? 0 : 1] || !(head ? evidence.apart_top : evidence.apart_bottom).empty())
      continue;
    const std::vector<std::string> body =
        evidence_words(head ? evidence.body_first : evidence.body_last);
    const auto i = outermost_line(page, head);
    if (i && !body.empty() && evidence_words(unicode::trim(page.lines[*i])) == body)
      return i;
  }
  return std::nullopt;
}

}  // namespace

ScannedPage scan_page(std::string_view text) {
  ScannedPage page;
  page.text = text;
  page.lines = page_lines(text);
  page.code.assign(page.lines.size(), false);
  const std::vector<TextRun> runs = split_code_runs(text);
  auto run = runs.begin();
  for (std::size_t i = 0; i < page.lines.size(); ++i) {
    const auto begin = static_cast<std::size_t>(page.lines[i].data() - text.data());
    // An empty line is code when the run holds its line feed.
    const std::size_t end = begin + std::max<std::size_t>(page.lines[i].size(), 1);
    while (run != runs.end() && run->end <= begin)
      ++run;
    for (auto r = run; r != runs.end() && r->start < end; ++r) {
      if (r->code) {
        page.code[i] = true;
        break;
      }
    }
  }
  return page;
}

PageFurniture find_page_furniture(const std::vector<ScannedPage>& scanned,
                                  const FurnitureEvidence& evidence) {
  PageFurniture found;
  found.lines.resize(scanned.size());
  for (std::size_t k = 0; k < scanned.size(); ++k)
    found.lines[k].assign(scanned[k].lines.size(), false);
  if (scanned.size() < 3)
    return found;
  // A page count that differs from the PDF's: no page is known to be its
  // PDF page, and the text rule judges them all.
  std::vector<bool> judged(scanned.size(), false);
  // An edge where the book has no band for the page's parity has no evidence
  // (feet numbered on too few pages for a band): the text rule judges it, the
  // banded edge stays the band's.
  std::vector<RuleEdges> rule(scanned.size(), RuleEdges{true, true});
  if (evidence.pages.size() == scanned.size()) {
    for (std::size_t k = 0; k < scanned.size(); ++k) {
      const RuleEdges banded = {evidence.head_band[k % 2] >= 0, evidence.foot_band[k % 2] >= 0};
      judged[k] = (banded[0] || banded[1]) && shares_words(scanned[k].text, evidence.pages[k]);
      if (judged[k]) {
        mark_band_lines(scanned[k], evidence.pages[k], found.lines[k]);
        rule[k] = {!banded[0], !banded[1]};
        ++found.band_pages;
      }
    }
  }
  if (found.band_pages > 0)
    mark_numbers_beyond_bands(scanned, evidence, judged, found.lines);
  // A page whose text layer was read is read exactly; a page count that
  // differs tells of no page.
  const auto read_exactly = [&](std::size_t k) {
    return evidence.with_text.size() == scanned.size() && evidence.with_text[k];
  };
  std::vector<EdgePage> pages;
  pages.reserve(scanned.size());
  std::array<std::size_t, 2> rule_pages = {0, 0};
  std::vector<std::optional<std::size_t>> body(scanned.size());
  for (std::size_t k = 0; k < scanned.size(); ++k) {
    if (judged[k])
      body[k] = body_at_edge(scanned[k], evidence.pages[k], rule[k]);
    pages.push_back(edge_page(scanned[k], read_exactly(k), rule[k], body[k]));
    rule_pages[0] += rule[k][0] ? 1 : 0;
    rule_pages[1] += rule[k][1] ? 1 : 0;
  }
  const std::array<LineSet, 2> repeated = mark_repeated_lines(pages, rule_pages, found.lines);
  mark_current_heading_repeats(scanned, pages, found.lines);
  // A page prints its number once: where the band judges one edge, that
  // edge's lines still tell which line carries the number (a head "Chapter 1
  // 4" over a footnote "4"), and only the text rule's edge can lose it.
  std::vector<EdgePage> numbered;
  numbered.reserve(scanned.size());
  for (std::size_t k = 0; k < scanned.size(); ++k)
    numbered.push_back(rule[k][0] != rule[k][1]
                           ? edge_page(scanned[k], read_exactly(k), {true, true}, body[k])
                           : pages[k]);
  mark_page_numbers(scanned, numbered, rule, found.lines);
  // The texts repeated on half of the pages count at the edge they were
  // found at; every other text where it was taken.
  LineSet heads = repeated[0];
  LineSet feet = repeated[1];
  for (std::size_t k = 0; k < scanned.size(); ++k) {
    const std::size_t n = scanned[k].lines.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (!found.lines[k][i])
        continue;
      std::string text(unicode::trim(scanned[k].lines[i]));
      if (!repeated[0].contains(text) && !repeated[1].contains(text))
        (counts_as_header(i, n) ? heads : feet).insert(std::move(text));
    }
  }
  found.head_texts = heads.size();
  found.foot_texts = feet.size();
  return found;
}

}  // namespace nimbrel::pdf
