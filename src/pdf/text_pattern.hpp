#pragma once
// Regular expressions of the text passes. The passes read `\s` as any Unicode
// white space and `\d` as any Unicode decimal digit, while RE2's own classes
// are ASCII, so patterns are written with the classes below. Each pattern is
// compiled once (a function-local static) and shared read-only.

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace nimbrel::pdf::text_pattern {

// The members of the White_Space property, for use inside a bracket class.
#define NIMBREL_WS_MEMBERS \
  "\\t\\n\\x{0B}\\f\\r "   \
  "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
// `\s` and `\d` of the passes.
#define NIMBREL_WS "[" NIMBREL_WS_MEMBERS "]"
#define NIMBREL_DIGIT "\\p{Nd}"
// The text of a formula between its dollars, inline (within one line, not
// empty) and display (under (?s)): a backslash takes the character after it
// along, so a dollar the markdown escapes never closes a formula.
#define NIMBREL_INLINE_FORMULA_TEXT "(?:[^\\$\\n\\\\]|\\\\[^\\n])+?"
#define NIMBREL_DISPLAY_FORMULA_TEXT "(?:[^\\\\]|\\\\.)*?"

// The options of every pattern: UTF-8, leftmost-first, and enough memory for
// the lazy searches to stay in the DFA over a whole book's text.
RE2::Options pattern_options();

// Checks a constant pattern; a constant that does not compile is a
// programming error and aborts.
const RE2& compile_constant(const RE2& compiled);

// One match: group 0 is the whole match; an absent group has a null data().
template <std::size_t N>
struct Match {
  std::array<re2::StringPiece, N + 1> groups;
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view group(std::size_t i) const {
    return groups[i].data() == nullptr ? std::string_view{}
                                       : std::string_view(groups[i].data(), groups[i].size());
  }
  bool took_part(std::size_t i) const { return groups[i].data() != nullptr; }
};

// Where a match may begin. The markdown writes a printed "$" (or any other
// sign that would be markup) with a backslash before it; after an odd run of
// backslashes a character is such an escape and opens nothing.
enum class MatchStart { anywhere, unescaped };

// Whether the character at `pos` follows an odd run of backslashes.
bool is_escaped(std::string_view text, std::size_t pos);

// A markdown image link "![text](destination)": group 1 is the link text,
// group 2 the destination. Shared by the link rewiring and the leftover check.
const RE2& image_link_pattern();

// Calls on_match(match) for every non-overlapping match from left to right
// that lies inside [begin, end) of `text`; the text around that stretch is
// still seen by "^", "$" and the like. An empty match moves the search on by
// one character; so does, with MatchStart::unescaped, a match that begins at
// an escaped character, which is then no match.
template <std::size_t N, typename F>
void for_each_match_in(const RE2& re, std::string_view text, std::size_t begin, std::size_t end,
                       F&& on_match, MatchStart start = MatchStart::anywhere) {
  Match<N> m;
  const re2::StringPiece piece(text.data(), text.size());
  std::size_t pos = begin;
  while (pos <= end) {
    if (!re.Match(piece, pos, end, RE2::UNANCHORED, m.groups.data(), static_cast<int>(N + 1))) {
      break;
    }
    m.start = static_cast<std::size_t>(m.groups[0].data() - text.data());
    m.end = m.start + m.groups[0].size();
    const bool passed_over = start == MatchStart::unescaped && is_escaped(text, m.start);
    if (!passed_over)
      on_match(static_cast<const Match<N>&>(m));
    if (m.end == m.start || passed_over) {
      if (m.start >= end)
        break;
      pos = m.start + 1;
      while (pos < end && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
        ++pos;
    } else {
      pos = m.end;
    }
  }
}

// Calls on_match(match) for every non-overlapping match from left to right.
template <std::size_t N, typename F>
void for_each_match(const RE2& re, std::string_view text, F&& on_match,
                    MatchStart start = MatchStart::anywhere) {
  for_each_match_in<N>(re, text, 0, text.size(), std::forward<F>(on_match), start);
}

// Replaces every match by what replace(match, out) appends; the text between
// matches is copied unchanged.
template <std::size_t N, typename F>
std::string replace_each(const RE2& re, std::string_view text, F&& replace) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for_each_match<N>(re, text, [&](const Match<N>& m) {
    if (m.start < copied)
      return;  // an empty match inside a copied character
    out.append(text.substr(copied, m.start - copied));
    replace(m, out);
    copied = m.end;
  });
  out.append(text.substr(copied));
  return out;
}

// Replaces every match by a fixed text.
std::string replace_all_literal(const RE2& re, std::string_view text, std::string_view with);

// Plain text replacement of every non-overlapping occurrence, left to right.
std::string replace_all_text(std::string_view text, std::string_view from, std::string_view to);

}  // namespace nimbrel::pdf::text_pattern
