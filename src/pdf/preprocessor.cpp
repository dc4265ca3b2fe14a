/*
 * Cleans the markdown of OCR pages before later use. With three or more pages, repeated header and
 * footer lines are removed first, judged over all pages together. Each page then has its
 * superscript-number formulas turned into <sup> marks, its footnote block cut off and its
 * remaining footnote markers stripped. That order matters, because the stripping knows only the
 * <sup> and [^N] forms. The steps after the edge lines work on prose runs and leave code as it
 * stands, comparing the code runs before and after wherever a removal could change them.
 */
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
#include "pdf/page_furniture.hpp"
#include "pdf/text_pattern.hpp"

namespace nimbrel::pdf {
namespace {

namespace tp = text_pattern;

// The window includes the line it starts from, so a "[^" line is checked together with the four
// lines after it.
constexpr std::size_t kFootnoteLookahead = 5;

// Lines split at "\n" only: a "\r" stays part of its line.
std::vector<std::string_view> raw_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // The rest after the last "\n" is always added, even when empty: "a\n" gives "a" and "", and
      // empty text gives one empty line. Joining the lines with "\n" therefore restores the text.
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Accepts "---" or "****", but not "--" (too short), "-*-" (mixed) or "- - -" (the spaces differ
// from the first character).
bool is_rule_line(std::string_view trimmed) {
  if (trimmed.size() < 3)
    return false;
  const char c = trimmed.front();
  if (c != '-' && c != '*' && c != '_')
    return false;
  return std::all_of(trimmed.begin(), trimmed.end(), [c](char x) { return x == c; });
}

// Tells whether a line near a "[^" line shows that notes begin there: a full "[^1]: text"
// definition, or a line opening with a colon or an ASCII digit, as when the mark and its ": text"
// were split over two lines.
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

// Matches formulas that hold nothing but a raised number, such as $^{12}$, $^12$ or ${}^{12}$, the
// empty braces optionally escaped. $x^2$ does not match, since only white space and the empty
// braces may stand before the caret.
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
  // The end is trimmed first because the run offsets count from the start of the original text;
  // removing a prefix earlier would shift them.
  if (end && !runs.back().code) {
    const TextRun& last = runs.back();
    text = text.substr(0, last.start + unicode::trim_end(text.substr(last.start)).size());
  }
  if (start && !runs.front().code) {
    // The end trim may have shortened this same run, hence the min: "  a  " is one run ending at
    // 5, but the text is now 3 long.
    const std::string_view first = text.substr(0, std::min(runs.front().end, text.size()));
    text.remove_prefix(first.size() - unicode::trim_start(first).size());
  }
  return text;
}

const RE2& sup_marker_pattern() {
  static const RE2 re("<sup>(" NIMBREL_DIGIT "+)</sup>", tp::pattern_options());
  return tp::compile_constant(re);
}

// Only numeric labels match, so [^1] is removed and [^a] stays.
const RE2& bracket_marker_pattern() {
  static const RE2 re("\\[\\^(" NIMBREL_DIGIT "+)\\]", tp::pattern_options());
  return tp::compile_constant(re);
}

void remove_repeated_edge_lines(std::vector<MistralPage>& pages,
                                const FurnitureEvidence& evidence) {
  std::vector<ScannedPage> scanned;
  scanned.reserve(pages.size());
  for (const MistralPage& page : pages)
    scanned.push_back(scan_page(page.markdown));
  const PageFurniture furniture = find_page_furniture(scanned, evidence);
  if (furniture.band_pages > 0) {
    logging::get("nimbrel::pdf::preprocessor")
        ->info("Judged the edge lines of {} of {} page(s) by their text layer",
               furniture.band_pages, pages.size());
  }
  // With nothing to remove, the pages stay exactly as they came, without even the trimming below.
  if (furniture.empty())
    return;
  logging::get("nimbrel::pdf::preprocessor")
      ->info("Detected {} header line(s) and {} footer line(s) to remove", furniture.head_texts,
             furniture.foot_texts);
  for (std::size_t k = 0; k < pages.size(); ++k) {
    const ScannedPage& page = scanned[k];
    std::string kept;
    // A flag is used instead of testing `kept` for emptiness, so that a blank first line still
    // gets its line break.
    bool first = true;
    for (std::size_t i = 0; i < page.lines.size(); ++i) {
      if (furniture.lines[k][i] != FurnitureRule::kKept)
        continue;
      if (!first)
        kept.push_back('\n');
      kept.append(page.lines[i]);
      first = false;
    }
    // Trimmed, but never into an indented listing that now opens the page:
    // only where the trim would cut into a line is the code looked for.
    const std::string_view trimmed = unicode::trim(kept);
    // For "\n\nText" the character before the trimmed text is a line break, so the plain trim
    // stands. For "\n    code" it is a space, so the code-aware trim decides. The pointer
    // comparison comes first so that nothing before the buffer is read.
    const bool cuts_into_line = trimmed.data() != kept.data() && trimmed.data()[-1] != '\n';
    pages[k].markdown = std::string(
        cuts_into_line ? unicode::trim_end(trim_prose_edges(kept, true, false)) : trimmed);
  }
}

}  // namespace

MistralPage replace_math_superscript(MistralPage page) {
  const RE2& re = superscript_pattern();
  if (page.markdown.find('$') == std::string::npos)
    return page;
  page.markdown = replace_each_in_prose<2>(
      re, page.markdown,
      [](const tp::Match<2>& m, std::string& out) {
        const std::string_view digits = m.took_part(1) ? m.group(1) : m.group(2);
        if (digits.empty()) {
          out.append(m.group(0));
          return;
        }
        out.append("<sup>").append(digits).append("</sup>");
      },
      tp::MatchStart::unescaped);
  return page;
}

// Drops everything from the first recognised note line to the end of the page. A note begins
// either with a mark whose number was already used on an earlier line, or with a "[^" line
// confirmed within the lookahead.
MistralPage split_page_footnotes(MistralPage page) {
  const std::string_view text = page.markdown;
  const auto lines = raw_lines(text);
  const auto runs = split_code_runs(text);
  // The numbers of the marks in the prose, in text order.
  std::vector<std::pair<std::size_t, std::string_view>> marks;
  if (text.find("<sup>") != std::string_view::npos || text.find('$') != std::string_view::npos) {
    for_each_prose_match<3>(
        note_mark_pattern(), text, runs,
        [&](const tp::Match<3>& m) { marks.emplace_back(m.start, mark_number(m)); },
        tp::MatchStart::unescaped);
  }
  std::unordered_set<std::string_view> marks_above;
  std::size_t next_mark = 0;
  std::optional<std::size_t> block_start;
  std::size_t line_start = 0;
  // `line_start` is the offset of line i in the text, so it has to be advanced by that line's
  // length plus its "\n" before i changes.
  for (std::size_t i = 0; i < lines.size() && !block_start;
       line_start += lines[i].size() + 1, ++i) {
    // Only marks from earlier lines count as used. Afterwards `next_mark` is the first mark at or
    // after this line's start, which the test below relies on.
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
      // For "Text<sup>1</sup>" followed by "<sup>1</sup> Note", the second line starts the block.
      // Had it opened with <sup>2</sup>, it would stay in the body.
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
  // With the lines "Body", "", "---", "[^1]: x" the block starts at 3 and `kept` falls to 1,
  // leaving "Body". It can reach 0, which gives an empty page.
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
      // Each removal shifts the offsets behind it, so the runs are worked out again in every
      // round.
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
      // The candidate is compared with the original text and not with the previous round, so small
      // changes cannot add up.
      if (keeps_code_runs(text, runs, candidate)) {
        current = std::move(candidate);
        // After a removal the following text has moved to the marker's start, so the search
        // resumes there; a marker that must stay is stepped over. Either way each round makes
        // progress and the loop ends.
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

// Tries the quick way first, removing all markers at once: "a<sup>1</sup> b[^2]" becomes "a b". If
// that, or the trimming, changes the code runs, the result is discarded and the slower one-by-one
// removal starts again from the original text.
std::string strip_footnote_markers(std::string_view text) {
  const auto runs = split_code_runs(text);
  const auto sups = replace_all_literal_in_prose(sup_marker_pattern(), text, runs, "");
  const auto out = replace_all_literal_in_prose(bracket_marker_pattern(), sups.text, sups.runs, "");
  const std::string_view trimmed = trim_prose_edges(out.text, true, true);
  if (keeps_code_runs(text, runs, trimmed))
    return std::string(trimmed);
  return strip_markers_keeping_code(text, runs);
}

std::vector<MistralPage> preprocess_ocr_pages(std::vector<MistralPage> pages,
                                              const FurnitureEvidence& evidence) {
  if (pages.size() >= 3)
    remove_repeated_edge_lines(pages, evidence);
  for (MistralPage& page : pages) {
    page = split_page_footnotes(replace_math_superscript(std::move(page)));
  }
  return pages;
}

}  // namespace nimbrel::pdf
