#include "pdf/preprocessor.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "infrastructure/logging.hpp"
#include "infrastructure/unicode_text.hpp"
#include "pdf/code_runs.hpp"
#include "pdf/text_pattern.hpp"

namespace nimbrel::pdf {
namespace {

namespace tp = text_pattern;

constexpr std::size_t kEdgeLines = 5;
constexpr std::size_t kFootnoteLookahead = 5;

// Lines of a page: split at "\n", a "\r" before it dropped, no empty line
// after a final "\n".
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

// Lines split at "\n" only: a "\r" stays part of its line.
std::vector<std::string_view> raw_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool is_edge_candidate(std::string_view trimmed) {
  return trimmed.size() >= 2 && trimmed.front() != '#';
}

std::size_t footer_start(std::size_t line_count) {
  return line_count > kEdgeLines ? line_count - kEdgeLines : 0;
}

bool is_rule_line(std::string_view trimmed) {
  if (trimmed.size() < 3)
    return false;
  const char c = trimmed.front();
  if (c != '-' && c != '*' && c != '_')
    return false;
  return std::all_of(trimmed.begin(), trimmed.end(), [c](char x) { return x == c; });
}

bool confirms_footnote_block(std::string_view trimmed) {
  if (trimmed.empty())
    return false;
  if (trimmed.starts_with("[^") && trimmed.find("]:") != std::string_view::npos)
    return true;
  return trimmed.front() == ':' || (trimmed.front() >= '0' && trimmed.front() <= '9');
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0)
      out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

const RE2& superscript_pattern() {
  static const RE2 re("\\$" NIMBREL_WS "*(?:\\\\?\\{" NIMBREL_WS "*\\\\?\\}" NIMBREL_WS
                      "*)?\\^" NIMBREL_WS "*(?:\\{(?P<num>" NIMBREL_DIGIT
                      "+)\\}|(?P<num_unboxed>" NIMBREL_DIGIT "+))" NIMBREL_WS "*\\$",
                      tp::pattern_options());
  return tp::compile_constant(re);
}

// A footnote mark as the OCR writes it: «<sup>N</sup>» (group 1) or a bare
// superscript-number formula (group 2 or 3).
const RE2& note_mark_pattern() {
  static const RE2 re("<sup>(" NIMBREL_DIGIT "+)</sup>|\\$" NIMBREL_WS "*(?:\\\\?\\{" NIMBREL_WS
                      "*\\\\?\\}" NIMBREL_WS "*)?\\^" NIMBREL_WS "*(?:\\{(" NIMBREL_DIGIT
                      "+)\\}|(" NIMBREL_DIGIT "+))" NIMBREL_WS "*\\$",
                      tp::pattern_options());
  return tp::compile_constant(re);
}

std::string_view mark_number(const tp::Match<3>& m) {
  for (std::size_t g = 1; g <= 3; ++g) {
    if (m.took_part(g))
      return m.group(g);
  }
  return {};
}

// Code at the edges of a page is kept whole: only prose white space is trimmed.
std::string_view trim_prose_edges(std::string_view text, bool start, bool end) {
  const auto runs = split_code_runs(text);
  if (runs.empty())
    return text;
  if (end && !runs.back().code) {
    const TextRun& last = runs.back();
    text = text.substr(0, last.start + unicode::trim_end(text.substr(last.start)).size());
  }
  if (start && !runs.front().code) {
    const std::string_view first = text.substr(0, std::min(runs.front().end, text.size()));
    text.remove_prefix(first.size() - unicode::trim_start(first).size());
  }
  return text;
}

const RE2& sup_marker_pattern() {
  static const RE2 re("<sup>(" NIMBREL_DIGIT "+)</sup>", tp::pattern_options());
  return tp::compile_constant(re);
}

const RE2& bracket_marker_pattern() {
  static const RE2 re("\\[\\^(" NIMBREL_DIGIT "+)\\]", tp::pattern_options());
  return tp::compile_constant(re);
}

// A page's lines and, for each, whether any of it is code (a fenced or
// indented block or an inline span, as every text pass cuts it). A listing
// broken at a page's end puts a bare fence or the same code line at the head
// or foot of page after page, and listings carry line numbers: none of that
// is a running head or a page number.
struct ScannedPage {
  std::vector<std::string_view> lines;
  std::vector<bool> code;
};

ScannedPage scan_page(std::string_view text) {
  ScannedPage page;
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

bool is_head_position(std::size_t index) {
  return index < kEdgeLines;
}

bool is_foot_position(std::size_t index, std::size_t line_count) {
  return index >= footer_start(line_count);
}

std::optional<std::int64_t> arabic_value(std::string_view word) {
  if (word.empty() || word.size() > 9)
    return std::nullopt;
  std::int64_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<std::int64_t> roman_value(std::string_view word) {
  if (word.empty() || word.size() > 15)
    return std::nullopt;
  const bool lower = word.front() >= 'a' && word.front() <= 'z';
  const auto upper = [lower](char c) { return lower ? static_cast<char>(c - 'a' + 'A') : c; };
  static constexpr std::string_view kLetters = "IVXLCDM";
  static constexpr std::int64_t kValues[] = {1, 5, 10, 50, 100, 500, 1000};
  std::int64_t value = 0;
  std::int64_t largest = 0;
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

// The value of a page number as printed: arabic digits, or a roman numeral in
// its one canonical spelling, all lower or all upper case ("xiv", "XIV"; not
// "xiiii" or "Xiv"), from 1 to 3999.
std::optional<std::int64_t> numeral_value(std::string_view word) {
  if (auto value = arabic_value(word))
    return value;
  return roman_value(word);
}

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

// Whether the line's first or last word may be a numeral. Cheap, so that the
// lines of running text are passed over without being cut into words; where
// a letter of another script may touch a word, it says yes.
bool may_carry_page_number(std::string_view text) {
  const auto beyond_ascii = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
  std::size_t begin = 0;
  for (; begin < text.size() && !is_ascii_word_character(text[begin]); ++begin) {
    if (beyond_ascii(text[begin]))
      return true;
  }
  std::size_t end = begin;
  while (end < text.size() && is_ascii_word_character(text[end]))
    ++end;
  if ((end < text.size() && beyond_ascii(text[end])) ||
      (begin < end && numeral_value(text.substr(begin, end - begin))))
    return true;
  end = text.size();
  for (; end > 0 && !is_ascii_word_character(text[end - 1]); --end) {
    if (beyond_ascii(text[end - 1]))
      return true;
  }
  begin = end;
  while (begin > 0 && is_ascii_word_character(text[begin - 1]))
    --begin;
  return (begin > 0 && beyond_ascii(text[begin - 1])) ||
         (begin < end && numeral_value(text.substr(begin, end - begin)));
}

// The label of a chapter or an appendix: "3", "IV", "C".
bool is_chapter_label(std::string_view word) {
  return numeral_value(word).has_value() ||
         (word.size() == 1 && word.front() >= 'A' && word.front() <= 'Z');
}

std::string_view word_text(std::string_view text, const Word& word) {
  return text.substr(word.start, word.end - word.start);
}

// The line with its numbers set aside: every arabic number, and the numeral
// at `slot` (the page number), becomes one mark. The running heads of one
// chapter are then equal whatever their page ("Chapter 3: Utilities 6").
std::string skeleton_of(std::string_view text, const std::vector<Word>& words, std::size_t slot) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (w != slot && !arabic_value(word_text(text, words[w])))
      continue;
    out.append(text.substr(copied, words[w].start - copied));
    out.push_back('\x01');
    copied = words[w].end;
  }
  out.append(text.substr(copied));
  return out;
}

// Furniture that carries the page number. Such lines never repeat byte for
// byte ("21", "Chapter 3: Utilities 6"), but their number follows the pages:
// its value minus the page's position in the conversion, the offset, is the
// same on every page that prints one.
class NumberedFurniture {
 public:
  // The candidates of page `page` (its position in the conversion): lines at
  // its head or foot that are neither code nor headings.
  void add_page(std::uint32_t page, const ScannedPage& scanned) {
    const std::size_t n = scanned.lines.size();
    const auto candidate = [&](std::size_t i) -> std::optional<std::string_view> {
      if (scanned.code[i])
        return std::nullopt;
      const std::string_view trimmed = unicode::trim(scanned.lines[i]);
      if (trimmed.empty() || trimmed.front() == '#')
        return std::nullopt;
      return trimmed;
    };
    // A page prints its number once at an edge, as the line nearest to it;
    // bare numbers further in belong to the text (a column of figures).
    std::optional<std::size_t> head_number;
    for (std::size_t i = 0; i < std::min(n, kEdgeLines) && !head_number; ++i) {
      if (auto text = candidate(i); text && numeral_value(*text))
        head_number = i;
    }
    std::optional<std::size_t> foot_number;
    for (std::size_t i = n; i-- > footer_start(n) && !foot_number;) {
      if (auto text = candidate(i); text && numeral_value(*text))
        foot_number = i;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const bool head = is_head_position(i);
      const bool foot = is_foot_position(i, n);
      if (!head && !foot) {
        i = footer_start(n) - 1;  // on to the foot
        continue;
      }
      const auto text = candidate(i);
      if (!text)
        continue;
      if (const auto value = numeral_value(*text)) {
        if (i == head_number || i == foot_number)
          lines_.push_back({page, static_cast<std::uint32_t>(i), *value - page, {}});
        continue;
      }
      if (may_carry_page_number(*text))
        add_head_line(page, i, head, foot, *text);
    }
  }

  // The lines that are furniture, as (page, line index) in page order.
  // Nothing is, unless page numbers stand on `threshold` pages or more.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> lines(std::size_t threshold) const {
    Evidence evidence;
    for (const NumberedLine& line : lines_) {
      if (line.groups.empty())
        evidence[line.bare_offset].push_back(line.page);
    }
    for (const LineGroup& group : groups_) {
      if (group.pages.size() >= 2) {
        auto& pages = evidence[group.offset];
        pages.insert(pages.end(), group.pages.begin(), group.pages.end());
      }
    }
    for (auto& [offset, pages] : evidence) {
      std::sort(pages.begin(), pages.end());
      pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    }
    const Chosen chosen = choose_numberings(evidence, threshold);
    const auto numbered = [&](std::int64_t offset, std::uint32_t page) {
      const auto found = chosen.find(offset);
      return found != chosen.end() &&
             std::binary_search(found->second.begin(), found->second.end(), page);
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    if (chosen.empty())
      return out;
    for (const NumberedLine& line : lines_) {
      bool furniture = line.groups.empty() && numbered(line.bare_offset, line.page);
      for (const std::size_t g : line.groups) {
        furniture =
            furniture || (groups_[g].pages.size() >= 2 && numbered(groups_[g].offset, line.page));
      }
      if (furniture)
        out.emplace_back(line.page, line.index);
    }
    return out;
  }

 private:
  // A candidate: a bare number (no groups), or a head or foot line with
  // words around its number and the groups it belongs to.
  struct NumberedLine {
    std::uint32_t page = 0;
    std::uint32_t index = 0;
    std::int64_t bare_offset = 0;
    std::vector<std::size_t> groups;
  };

  // Lines of one edge that are equal once their numbers are set aside, with
  // the same offset for the number at one end; the pages they are on.
  struct LineGroup {
    std::int64_t offset = 0;
    std::vector<std::uint32_t> pages;
  };

  // Offset -> the pages that print a number with it, in order.
  using Evidence = std::map<std::int64_t, std::vector<std::uint32_t>>;
  using Chosen = std::map<std::int64_t, std::vector<std::uint32_t>>;

  // A head or foot prints the page number as its first or last word ("26 RUG
  // LATEX COURSE", "DECEMBER 2015 27", "— 5 —"); a number inside a line of
  // text is never taken for one.
  void add_head_line(std::uint32_t page, std::size_t index, bool head, bool foot,
                     std::string_view text) {
    const std::vector<Word> words = words_of(text);
    if (words.empty())
      return;
    NumberedLine line{page, static_cast<std::uint32_t>(index), 0, {}};
    std::vector<std::size_t> slots{0};
    if (words.size() > 1)
      slots.push_back(words.size() - 1);
    for (const std::size_t slot : slots) {
      const auto value = numeral_value(word_text(text, words[slot]));
      if (!value)
        continue;
      const std::int64_t offset = *value - page;
      join_groups(line, head, foot, slot == 0 ? '<' : '>', offset, skeleton_of(text, words, slot));
      // "Chapter 3: Conventions 3", "Appendix C: The command-line editor
      // 101": a head that names its chapter may stand on one page only, so
      // such heads are grouped by the word before the chapter's label too.
      if (slot > 1 && is_chapter_label(word_text(text, words[1]))) {
        const std::vector<Word> before(words.begin(), words.begin() + 2);
        join_groups(line, head, foot, '^', offset,
                    skeleton_of(text.substr(0, words[1].end), before, 1));
      }
    }
    if (!line.groups.empty())
      lines_.push_back(std::move(line));
  }

  void join_groups(NumberedLine& line, bool head, bool foot, char form, std::int64_t offset,
                   const std::string& skeleton) {
    for (const char edge : {'h', 'f'}) {
      if (!(edge == 'h' ? head : foot))
        continue;
      std::string key{edge, form};
      key.append(std::to_string(offset)).push_back('\x02');
      key.append(skeleton);
      const auto [it, added] = group_ids_.try_emplace(std::move(key), groups_.size());
      if (added)
        groups_.push_back({offset, {}});
      std::vector<std::uint32_t>& pages = groups_[it->second].pages;
      if (pages.empty() || pages.back() != line.page)
        pages.push_back(line.page);
      line.groups.push_back(it->second);
    }
  }

  // The offset printed on the most pages leads. A book may number its pages
  // in runs (roman front matter, then arabic; one document after another), so
  // a further offset counts too, on two pages or more that lie between no
  // pages already numbered: a stray number on a numbered page, or scattered
  // through the book, is never taken for one.
  static Chosen choose_numberings(const Evidence& evidence, std::size_t threshold) {
    Chosen chosen;
    std::vector<std::uint32_t> taken;
    for (;;) {
      std::optional<std::pair<std::int64_t, std::vector<std::uint32_t>>> best;
      for (const auto& [offset, pages] : evidence) {
        if (chosen.contains(offset))
          continue;
        std::vector<std::uint32_t> left;
        std::set_difference(pages.begin(), pages.end(), taken.begin(), taken.end(),
                            std::back_inserter(left));
        if (left.size() < 2 || (best && left.size() <= best->second.size()))
          continue;
        const auto between = std::upper_bound(taken.begin(), taken.end(), left.front());
        if (between != taken.end() && *between < left.back())
          continue;
        best.emplace(offset, std::move(left));
      }
      if (!best)
        break;
      std::vector<std::uint32_t> merged;
      std::merge(taken.begin(), taken.end(), best->second.begin(), best->second.end(),
                 std::back_inserter(merged));
      taken = std::move(merged);
      chosen.emplace(best->first, std::move(best->second));
    }
    if (taken.size() < threshold)
      return {};
    return chosen;
  }

  std::vector<NumberedLine> lines_;
  std::vector<LineGroup> groups_;
  std::unordered_map<std::string, std::size_t> group_ids_;
};

// For the log: a line in both edges of a short page counts where it is nearer.
bool counts_as_header(std::size_t index, std::size_t line_count) {
  if (!is_foot_position(index, line_count))
    return true;
  if (!is_head_position(index))
    return false;
  return index < line_count - 1 - index;
}

// A page prints its number at one edge. Where lines that carry it stand at
// both, those of the edge where they stand nearer to the page's border stay
// taken (a footnote "1" on page 1 is not the page's number); lines between
// them and the border that are running heads or feet themselves do not
// count.
std::vector<std::pair<std::uint32_t, std::uint32_t>> printed_once(
    std::vector<std::pair<std::uint32_t, std::uint32_t>> numbered,
    const std::vector<ScannedPage>& scanned, const LineSet& header_lines,
    const LineSet& footer_lines) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (auto from = numbered.begin(); from != numbered.end();) {
    const auto to = std::find_if(from, numbered.end(),
                                 [&](const auto& line) { return line.first != from->first; });
    const ScannedPage& page = scanned[from->first];
    const std::size_t n = page.lines.size();
    const auto text_between = [&](std::size_t begin, std::size_t end, const LineSet& furniture) {
      std::size_t count = 0;
      for (std::size_t i = begin; i < end; ++i) {
        const std::string trimmed(unicode::trim(page.lines[i]));
        count += !trimmed.empty() && !furniture.contains(trimmed) ? 1 : 0;
      }
      return count;
    };
    std::size_t head = n;  // the nearest distance at each edge; n: none there
    std::size_t foot = n;
    for (auto line = from; line != to; ++line) {
      if (counts_as_header(line->second, n))
        head = std::min(head, text_between(0, line->second, header_lines));
      else
        foot = std::min(foot, text_between(line->second + 1, n, footer_lines));
    }
    for (auto line = from; line != to; ++line) {
      const bool at_head = counts_as_header(line->second, n);
      if (at_head ? head <= foot : foot <= head)
        out.push_back(*line);
    }
    from = to;
  }
  return out;
}

void remove_repeated_edge_lines(std::vector<MistralPage>& pages) {
  const std::size_t threshold = (pages.size() + 1) / 2;
  std::vector<ScannedPage> scanned;
  scanned.reserve(pages.size());
  std::unordered_map<std::string, std::size_t> header_counts;
  std::unordered_map<std::string, std::size_t> footer_counts;
  NumberedFurniture numbered_furniture;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    scanned.push_back(scan_page(pages[k].markdown));
    const ScannedPage& page = scanned.back();
    const std::size_t n = page.lines.size();
    LineSet seen_header;
    LineSet seen_footer;
    for (std::size_t i = 0; i < std::min(kEdgeLines, n); ++i) {
      const auto trimmed = unicode::trim(page.lines[i]);
      if (!page.code[i] && is_edge_candidate(trimmed) && seen_header.emplace(trimmed).second)
        ++header_counts[std::string(trimmed)];
    }
    for (std::size_t i = footer_start(n); i < n; ++i) {
      const auto trimmed = unicode::trim(page.lines[i]);
      if (!page.code[i] && is_edge_candidate(trimmed) && seen_footer.emplace(trimmed).second)
        ++footer_counts[std::string(trimmed)];
    }
    numbered_furniture.add_page(static_cast<std::uint32_t>(k), page);
  }
  LineSet header_lines;
  LineSet footer_lines;
  for (const auto& [text, count] : header_counts) {
    if (count >= threshold)
      header_lines.insert(text);
  }
  for (const auto& [text, count] : footer_counts) {
    if (count >= threshold)
      footer_lines.insert(text);
  }
  const auto numbered =
      printed_once(numbered_furniture.lines(threshold), scanned, header_lines, footer_lines);
  if (header_lines.empty() && footer_lines.empty() && numbered.empty())
    return;

  // Numbered lines count with the head and foot lines they are.
  LineSet numbered_header;
  LineSet numbered_footer;
  for (const auto& [k, i] : numbered) {
    const ScannedPage& page = scanned[k];
    std::string text(unicode::trim(page.lines[i]));
    if (counts_as_header(i, page.lines.size())) {
      if (!header_lines.contains(text))
        numbered_header.insert(std::move(text));
    } else if (!footer_lines.contains(text)) {
      numbered_footer.insert(std::move(text));
    }
  }
  logging::get("nimbrel::pdf::preprocessor")
      ->info("Detected {} header line(s) and {} footer line(s) to remove",
             header_lines.size() + numbered_header.size(),
             footer_lines.size() + numbered_footer.size());
  auto next_numbered = numbered.begin();
  for (std::size_t k = 0; k < pages.size(); ++k) {
    const ScannedPage& page = scanned[k];
    std::string kept;
    bool first = true;
    for (std::size_t i = 0; i < page.lines.size(); ++i) {
      const bool numbered_line = next_numbered != numbered.end() && next_numbered->first == k &&
                                 next_numbered->second == i;
      if (numbered_line)
        ++next_numbered;
      // A code line that equals a running head elsewhere is still code.
      if (!page.code[i] &&
          (numbered_line ||
           !keep_page_line(header_lines, footer_lines, page.lines.size(), i, page.lines[i]))) {
        continue;
      }
      if (!first)
        kept.push_back('\n');
      kept.append(page.lines[i]);
      first = false;
    }
    // Trimmed, but never into an indented listing that now opens the page:
    // only where the trim would cut into a line is the code looked for.
    const std::string_view trimmed = unicode::trim(kept);
    const bool cuts_into_line = trimmed.data() != kept.data() && trimmed.data()[-1] != '\n';
    pages[k].markdown = std::string(
        cuts_into_line ? unicode::trim_end(trim_prose_edges(kept, true, false)) : trimmed);
  }
}

}  // namespace

bool keep_page_line(const LineSet& header_lines, const LineSet& footer_lines,
                    std::size_t line_count, std::size_t index, std::string_view line) {
  const std::string key(unicode::trim(line));
  if (is_fence_line(key))
    return true;
  if (index < kEdgeLines && !header_lines.empty() && header_lines.contains(key))
    return false;
  if (index >= footer_start(line_count) && !footer_lines.empty() && footer_lines.contains(key)) {
    return false;
  }
  return true;
}

MistralPage replace_math_superscript(MistralPage page) {
  const RE2& re = superscript_pattern();
  if (page.markdown.find('$') == std::string::npos)
    return page;
  page.markdown =
      replace_each_in_prose<2>(re, page.markdown, [](const tp::Match<2>& m, std::string& out) {
        const std::string_view digits = m.took_part(1) ? m.group(1) : m.group(2);
        if (digits.empty()) {
          out.append(m.group(0));
          return;
        }
        out.append("<sup>").append(digits).append("</sup>");
      });
  return page;
}

MistralPage split_page_footnotes(MistralPage page) {
  const std::string_view text = page.markdown;
  const auto lines = raw_lines(text);
  const auto runs = split_code_runs(text);
  // The numbers of the marks in the prose, in text order.
  std::vector<std::pair<std::size_t, std::string_view>> marks;
  if (text.find("<sup>") != std::string_view::npos || text.find('$') != std::string_view::npos) {
    for_each_prose_match<3>(note_mark_pattern(), text, runs, [&](const tp::Match<3>& m) {
      marks.emplace_back(m.start, mark_number(m));
    });
  }
  std::unordered_set<std::string_view> marks_above;
  std::size_t next_mark = 0;
  std::optional<std::size_t> block_start;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < lines.size() && !block_start;
       line_start += lines[i].size() + 1, ++i) {
    while (next_mark < marks.size() && marks[next_mark].first < line_start)
      marks_above.insert(marks[next_mark++].second);
    if (in_code(runs, line_start))
      continue;  // a listing's line never starts the notes
    const auto start_trimmed = unicode::trim_start(lines[i]);
    // The OCR service writes a note as its mark followed by the text; it is a
    // note only when the body above used that mark.
    if (next_mark < marks.size() &&
        marks[next_mark].first == line_start + (lines[i].size() - start_trimmed.size()) &&
        marks_above.contains(marks[next_mark].second)) {
      block_start = i;
      break;
    }
    if (start_trimmed.size() < 2 || !start_trimmed.starts_with("[^"))
      continue;
    const std::size_t last = std::min(lines.size(), i + kFootnoteLookahead);
    for (std::size_t j = i; j < last; ++j) {
      if (confirms_footnote_block(unicode::trim(lines[j]))) {
        block_start = i;
        break;
      }
    }
  }
  if (!block_start) {
    page.markdown = strip_footnote_markers(page.markdown);
    return page;
  }
  // Blank and rule lines right above the definitions belong to the block.
  std::size_t kept = *block_start;
  while (kept > 0) {
    const auto trimmed = unicode::trim(lines[kept - 1]);
    if (!trimmed.empty() && !is_rule_line(trimmed))
      break;
    --kept;
  }
  const std::string body = join_lines(lines, kept);
  page.markdown = strip_footnote_markers(trim_prose_edges(body, false, true));
  return page;
}

namespace {

// The markers removed one at a time, each only where the code of `text`
// survives its removal: "[^1]```" at a line's start would otherwise become a
// fence line and turn the listing after it into prose, "``[^1]`" would join
// two backtick runs and "\[^1]`" would escape a span's backtick.
std::string strip_markers_keeping_code(std::string_view text, const std::vector<TextRun>& runs) {
  std::string current(text);
  for (const RE2* re : {&sup_marker_pattern(), &bracket_marker_pattern()}) {
    std::size_t from = 0;
    for (;;) {
      const auto current_runs = split_code_runs(current);
      std::optional<std::pair<std::size_t, std::size_t>> marker;
      for_each_prose_match<0>(*re, current, current_runs, [&](const tp::Match<0>& m) {
        if (!marker && m.start >= from)
          marker.emplace(m.start, m.end);
      });
      if (!marker)
        break;
      std::string candidate = current;
      candidate.erase(marker->first, marker->second - marker->first);
      if (keeps_code_runs(text, runs, candidate)) {
        current = std::move(candidate);
        from = marker->first;
      } else {
        from = marker->second;
      }
    }
  }
  const std::string_view trimmed = trim_prose_edges(current, true, true);
  return std::string(keeps_code_runs(text, runs, trimmed) ? trimmed : std::string_view(current));
}

}  // namespace

std::string strip_footnote_markers(std::string_view text) {
  const auto runs = split_code_runs(text);
  const auto sups = replace_all_literal_in_prose(sup_marker_pattern(), text, runs, "");
  const auto out = replace_all_literal_in_prose(bracket_marker_pattern(), sups.text, sups.runs, "");
  const std::string_view trimmed = trim_prose_edges(out.text, true, true);
  if (keeps_code_runs(text, runs, trimmed))
    return std::string(trimmed);
  return strip_markers_keeping_code(text, runs);
}

std::vector<MistralPage> preprocess_ocr_pages(std::vector<MistralPage> pages) {
  if (pages.size() >= 3)
    remove_repeated_edge_lines(pages);
  for (MistralPage& page : pages) {
    page = split_page_footnotes(replace_math_superscript(std::move(page)));
  }
  return pages;
}

}  // namespace nimbrel::pdf
