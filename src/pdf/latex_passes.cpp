/*
 * Rewrites the maths in markdown in three passes whose results fit together: the first turns
 * bracket and parenthesis delimiters into dollar ones, the second moves a tag's number behind the
 * closing dollars, and the third looks for numbers in that place. Each pass starts with a cheap
 * substring search and returns the text unchanged if its marker is absent. The third pass has two
 * stages: four pattern scans fill a position-ordered map of candidates, then a walk over the map
 * copies the text between them and rewrites the groups that carry a number.
 */
#include "pdf/latex_passes.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "infrastructure/unicode_text.hpp"
#include "pdf/code_runs.hpp"
#include "pdf/text_pattern.hpp"

namespace nimbrel::pdf {
namespace {

namespace tp = text_pattern;

// The tests hold their own copy of this literal, so the two must change together.
constexpr std::string_view kNumbersOpen =
    "<div class=\"equation-numbers\" style=\"text-align: center; margin-top: 0.5em;\">";

// (?s) lets the body run over line ends; the lazy group stops at the nearest closing bracket.
const RE2& display_delimiters() {
  static const RE2 re(R"((?s)\\\[(.*?)\\\])", tp::pattern_options());
  return tp::compile_constant(re);
}

// Without (?s) the dot stops at a line end, so a pair split over two lines stays as it is.
const RE2& inline_delimiters() {
  static const RE2 re(R"(\\\((.*?)\\\))", tp::pattern_options());
  return tp::compile_constant(re);
}

// Groups are the formula before the tag, the digits, and what follows the tag. The braces must
// hold digits alone, so "\tag{1a}" does not match.
const RE2& tag_pattern() {
  static const RE2 re("(?s)\\$\\$(" NIMBREL_DISPLAY_FORMULA_TEXT ")\\\\tag" NIMBREL_WS
                      "*\\*?" NIMBREL_WS "*\\{(" NIMBREL_DIGIT "+)\\}(" NIMBREL_DISPLAY_FORMULA_TEXT
                      ")\\$\\$",
                      tp::pattern_options());
  return tp::compile_constant(re);
}

// Group 1 keeps its dollars, since write_group prints a display formula as captured.
const RE2& numbered_display() {
  static const RE2 re("(?s)(\\$\\$" NIMBREL_DISPLAY_FORMULA_TEXT "\\$\\$)" NIMBREL_WS
                      "*\\((" NIMBREL_DIGIT "+)\\)",
                      tp::pattern_options());
  return tp::compile_constant(re);
}

const RE2& plain_display() {
  static const RE2 re("(?s)(\\$\\$" NIMBREL_DISPLAY_FORMULA_TEXT "\\$\\$)", tp::pattern_options());
  return tp::compile_constant(re);
}

// Formulas and white space must fill the line up to the number, so "Energy $E$ (5)" is no match.
// The white space may cross line ends: "$x$" with "$y$ $z$ (9)" below it is one match holding
// three formulas.
const RE2& numbered_inline_line() {
  static const RE2 re("(?m)(^" NIMBREL_WS "*(?:\\$" NIMBREL_INLINE_FORMULA_TEXT "\\$" NIMBREL_WS
                      "*)+)\\((" NIMBREL_DIGIT "+)\\)" NIMBREL_WS "*$",
                      tp::pattern_options());
  return tp::compile_constant(re);
}

const RE2& plain_inline_line() {
  static const RE2 re("(?m)(^" NIMBREL_WS "*(?:\\$" NIMBREL_INLINE_FORMULA_TEXT "\\$" NIMBREL_WS
                      "*)+)$",
                      tp::pattern_options());
  return tp::compile_constant(re);
}

const RE2& inline_formula() {
  static const RE2 re("\\$(" NIMBREL_INLINE_FORMULA_TEXT ")\\$", tp::pattern_options());
  return tp::compile_constant(re);
}

// A display formula or a run of inline ones; its start is the map key. The views point into the
// searched text, which must outlive the candidate.
struct Candidate {
  std::size_t end = 0;
  std::string_view formula;
  std::optional<std::string_view> number;
  bool display = false;
};

using Candidates = std::map<std::size_t, Candidate>;

// Taken ranges are disjoint and sorted, so checking the two neighbours of `start` is enough. With
// [0, 10) taken, [5, 15) overlaps because the earlier neighbour ends past 5, while [10, 15) merely
// touches it and is free.
bool overlaps_taken(const Candidates& taken, std::size_t start, std::size_t end) {
  auto next = taken.lower_bound(start);
  if (next != taken.end() && next->first < end)
    return true;
  if (next != taken.begin() && std::prev(next)->second.end > start)
    return true;
  return false;
}

// With `check_overlap` set, a match that overlaps an earlier entry is dropped, so the pattern
// collected first wins. `unescaped` keeps an escaped dollar from opening a formula.
void collect(const RE2& re, std::string_view text, const std::vector<TextRun>& runs, bool numbered,
             bool display, bool check_overlap, Candidates& taken) {
  for_each_prose_match<2>(
      re, text, runs,
      [&](const tp::Match<2>& m) {
        if (check_overlap && overlaps_taken(taken, m.start, m.end))
          return;
        Candidate c;
        c.end = m.end;
        c.formula = unicode::trim(m.group(1));
        if (numbered)
          c.number = m.group(2);
        c.display = display;
        taken.emplace(m.start, c);
      },
      tp::MatchStart::unescaped);
}

void write_group(const std::vector<const Candidate*>& group, std::string& out) {
  bool first_item = true;
  const auto add_item = [&](auto&&... parts) {
    if (!first_item)
      out.append("\n\n");
    (out.append(parts), ...);
    first_item = false;
  };
  for (const Candidate* c : group) {
    if (c->display) {
      add_item(c->formula);
      continue;
    }
    // An inline candidate can hold several formulas: "$a$ $b$" is cut into two items here, each
    // given display dollars.
    tp::for_each_match<1>(inline_formula(), c->formula, [&](const tp::Match<1>& m) {
      add_item(std::string_view("$$ "), unicode::trim(m.group(1)), std::string_view(" $$"));
    });
  }
  out.push_back('\n');
  out.append(kNumbersOpen);
  for (const Candidate* c : group) {
    if (c->number)
      out.append("(").append(*c->number).append(")");
  }
  out.append("</div>\n");
}

bool is_blank(std::string_view text) {
  return unicode::trim(text).empty();
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether the words between a bracket pair hold anything of maths: a TeX
// command, a sub- or superscript, or an operator. Signs that also join the
// words of prose count only where they cannot: "<", ">" and "-" between
// white space ("x < y", "a - b", not "<file>" or "-v"), "=" outside an
// option ("x=1", not "--size=<n>").
bool holds_maths(std::string_view words) {
  const auto spaced = [&](std::size_t at) {
    return (at == 0 || words[at - 1] == ' ') && (at + 1 == words.size() || words[at + 1] == ' ');
  };
  std::size_t token_start = 0;
  for (std::size_t i = 0; i < words.size();) {
    const char c = words[i];
    if (c == ' ')
      token_start = i + 1;
    if (c == '\\') {
      if (i + 1 < words.size() && is_ascii_letter(words[i + 1]))
        return true;
      i += 2;  // the markdown's escape of a printed sign
      continue;
    }
    // In "--size=<n>" the word opens with "-", which rules out "=", and "<" has no spaces beside
    // it, so neither counts. In "a - b" the "-" has a space on both sides and does.
    if (c == '^' || c == '_' || c == '+' || (c == '=' && words[token_start] != '-') ||
        ((c == '<' || c == '>' || c == '-') && spaced(i)))
      return true;
    std::size_t next = i;
    const char32_t code_point = unicode::next_code_point(words, next);
    if (code_point == U'\u00B1' || code_point == U'\u00D7' || code_point == U'\u00F7' ||
        (code_point >= U'\u2200' && code_point <= U'\u22FF'))
      return true;
    i = next;
  }
  return false;
}

// The OCR writes a printed bracket pair as "\[…\]", the markdown's escape: a
// pair inside a line of prose, with words before or after it on its line and
// nothing of maths between, is that and no display formula.
bool is_printed_bracket_pair(std::string_view text, const tp::Match<1>& m) {
  const std::string_view words = m.group(1);
  if (words.find('\n') != std::string_view::npos || holds_maths(words))
    return false;
  // At start 0, m.start - 1 would wrap to the far end of the text, hence the special case. If no
  // newline is found, npos + 1 wraps to 0, the start of the first line.
  const std::size_t line_start = m.start == 0 ? 0 : text.rfind('\n', m.start - 1) + 1;
  const std::size_t line_end = std::min(text.find('\n', m.end), text.size());
  return !is_blank(text.substr(line_start, m.start - line_start)) ||
         !is_blank(text.substr(m.end, line_end - m.end));
}

}  // namespace

std::string normalize_latex_delimiters(std::string_view text) {
  MappedText out{std::string(text), {}};
  const bool has_display = text.find("\\[") != std::string_view::npos;
  const bool has_inline = text.find("\\(") != std::string_view::npos;
  if (!has_display && !has_inline)
    return out.text;
  out.runs = split_code_runs(text);
  if (has_display) {
    const std::string_view input = out.text;
    // `input` views out.text, which stays intact until the call has built its result and the
    // assignment runs.
    out = replace_each_in_prose<1>(display_delimiters(), input, out.runs,
                                   [&](const tp::Match<1>& m, std::string& o) {
                                     if (is_printed_bracket_pair(input, m)) {
                                       o.append(m.group(0));
                                       return;
                                     }
                                     o.append("\n\n$$\n").append(unicode::trim(m.group(1)));
                                     o.append("\n$$\n\n");
                                   });
  }
  if (has_inline) {
    // Reads the text and runs left by the display step, as offsets into the original no longer fit
    // once that step has inserted text.
    out = replace_each_in_prose<1>(inline_delimiters(), out.text, out.runs,
                                   [](const tp::Match<1>& m, std::string& o) {
                                     o.append("$").append(unicode::trim(m.group(1))).append("$");
                                   });
  }
  return std::move(out.text);
}

// "$$a\tag*{2}b$$" splits into "a", "2" and "b" and becomes "$$ a b $$ (2)". With two tags in one
// formula the first is moved and the second stays inside.
std::string convert_equation_tags(std::string_view text) {
  if (text.find("\\tag") == std::string_view::npos)
    return std::string(text);
  return replace_each_in_prose<3>(
      tag_pattern(), text,
      [](const tp::Match<3>& m, std::string& o) {
        const std::string_view before = unicode::trim_end(m.group(1));
        const std::string_view after = unicode::trim(m.group(3));
        o.append("$$ ").append(before).append(" ");
        if (!after.empty())
          o.append(after).append(" ");
        o.append("$$ (").append(m.group(2)).append(")");
      },
      tp::MatchStart::unescaped);
}

std::string restructure_numbered_formulas(std::string_view text) {
  if (text.find('$') == std::string_view::npos)
    return std::string(text);
  const auto runs = split_code_runs(text);
  Candidates candidates;
  // Numbered patterns go before their plain forms: were plain_display first, it would claim
  // "$$a$$" out of "$$a$$ (1)" and the number would be lost to the overlap check.
  collect(numbered_display(), text, runs, true, true, false, candidates);
  collect(plain_display(), text, runs, false, true, true, candidates);
  collect(numbered_inline_line(), text, runs, true, false, true, candidates);
  collect(plain_inline_line(), text, runs, false, false, true, candidates);
  if (candidates.empty())
    return std::string(text);

  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t copied = 0;
  for (auto it = candidates.begin(); it != candidates.end();) {
    const std::size_t group_start = it->first;
    out.append(text.substr(copied, group_start - copied));
    std::vector<const Candidate*> group{&it->second};
    bool numbered = it->second.number.has_value();
    std::size_t group_end = it->second.end;
    for (++it; it != candidates.end(); ++it) {
      // White space alone keeps a group together; a word or a page mark between two formulas ends
      // it.
      if (!unicode::trim_start(text.substr(group_end, it->first - group_end)).empty())
        break;
      group.push_back(&it->second);
      numbered = numbered || it->second.number.has_value();
      group_end = it->second.end;
    }
    if (numbered) {
      // One number is enough to rewrite the whole group, unnumbered members included; the white
      // space between members is replaced. A group without a number is copied byte for byte.
      write_group(group, out);
    } else {
      out.append(text.substr(group_start, group_end - group_start));
    }
    copied = group_end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace nimbrel::pdf
