#pragma once
// A book's code is shown as it was printed, so no text pass may rewrite it: a
// listing that holds `\[ x \]` or `echo $HOME` is source, not a formula. This
// module cuts a text into code runs and the prose between them, once for all
// passes, and gives the passes ways to work on the prose alone.
//
// Code is
// - a fenced block: from a fence line to the next fence line, both included
//   (a fence line trims to at least three characters and begins with "```"
//   or "~~~"; any fence line closes an open block, and a block never closed
//   runs to the end of the text);
// - an inline code span outside fenced blocks: a run of backticks not escaped
//   by a backslash, up to the next run of exactly as many backticks on the
//   same line, both runs included. A run without such a partner is prose;
// - an indented code block as the markdown reader finds it (after a blank
//   line, not inside a paragraph or as a list item's continuation), from its
//   first line to its last line that is not blank; a line that is also a
//   fence line opens a fenced block instead.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pdf/text_pattern.hpp"

namespace nimbrel::pdf {

struct TextRun {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  bool code = false;
};

// True for a fence line; `content` is the line without its line feed.
bool is_fence_line(std::string_view content);

// Runs covering the text whole and in order; no run is empty and no two
// prose runs are neighbours. A fenced block's run ends before the line feed
// of its closing fence line.
std::vector<TextRun> split_code_runs(std::string_view text);

// Whether the byte at `pos` lies in a code run of `runs`.
bool in_code(const std::vector<TextRun>& runs, std::size_t pos);

// Whether any code run of `runs` shares a byte with [begin, end).
bool overlaps_code(const std::vector<TextRun>& runs, std::size_t begin, std::size_t end);

// Whether every code run of `runs` over `before` is a code run of `after`
// again, byte for byte and in order. A pass that deletes prose can still make
// code of what was prose (a fence line, a longer backtick run, an escape) and
// so turn the code behind it into prose; this tells it so.
bool keeps_code_runs(std::string_view before, const std::vector<TextRun>& runs,
                     std::string_view after);

// A text made from another run by run, with its runs where they now lie.
struct MappedText {
  std::string text;
  std::vector<TextRun> runs;
};

// Every prose run of `runs` replaced by pass(prose run, its start in `text`),
// every code run copied unchanged. A pass of several steps runs its later
// steps over the returned runs, so that what one step makes of the prose
// never changes which parts of the text count as code.
template <typename Pass>
MappedText map_prose_runs(std::string_view text, const std::vector<TextRun>& runs, Pass&& pass) {
  MappedText out;
  out.text.reserve(text.size());
  out.runs.reserve(runs.size());
  for (const TextRun& run : runs) {
    const std::size_t start = out.text.size();
    const std::string_view piece = text.substr(run.start, run.end - run.start);
    if (run.code)
      out.text.append(piece);
    else
      out.text.append(pass(piece, run.start));
    out.runs.push_back({start, out.text.size(), run.code});
  }
  return out;
}

// The text with every prose run replaced by pass(prose run) and every code
// run copied unchanged.
template <typename Pass>
std::string map_prose(std::string_view text, Pass&& pass) {
  return map_prose_runs(text, split_code_runs(text),
                        [&](std::string_view piece, std::size_t) { return pass(piece); })
      .text;
}

// for_each_match over the prose runs only: a match never reaches into code,
// while "^" and "$" still see the whole text.
template <std::size_t N, typename F>
void for_each_prose_match(const RE2& re, std::string_view text, const std::vector<TextRun>& runs,
                          F&& on_match,
                          text_pattern::MatchStart start = text_pattern::MatchStart::anywhere) {
  for (const TextRun& run : runs) {
    if (!run.code)
      text_pattern::for_each_match_in<N>(re, text, run.start, run.end, on_match, start);
  }
}

// replace_each over the prose runs of `runs`; the result's runs are where
// those runs now lie.
template <std::size_t N, typename F>
MappedText replace_each_in_prose(
    const RE2& re, std::string_view text, const std::vector<TextRun>& runs, F&& replace,
    text_pattern::MatchStart start_at = text_pattern::MatchStart::anywhere) {
  return map_prose_runs(text, runs, [&](std::string_view piece, std::size_t start) {
    const std::size_t end = start + piece.size();
    std::string out;
    std::size_t copied = start;
    text_pattern::for_each_match_in<N>(
        re, text, start, end,
        [&](const text_pattern::Match<N>& m) {
          if (m.start < copied)
            return;
          out.append(text.substr(copied, m.start - copied));
          replace(m, out);
          copied = m.end;
        },
        start_at);
    out.append(text.substr(copied, end - copied));
    return out;
  });
}

// The same over the text's own runs.
template <std::size_t N, typename F>
std::string replace_each_in_prose(
    const RE2& re, std::string_view text, F&& replace,
    text_pattern::MatchStart start = text_pattern::MatchStart::anywhere) {
  return replace_each_in_prose<N>(re, text, split_code_runs(text), std::forward<F>(replace), start)
      .text;
}

// Every prose match replaced by a fixed text.
MappedText replace_all_literal_in_prose(
    const RE2& re, std::string_view text, const std::vector<TextRun>& runs, std::string_view with,
    text_pattern::MatchStart start = text_pattern::MatchStart::anywhere);
std::string replace_all_literal_in_prose(const RE2& re, std::string_view text,
                                         std::string_view with);

}  // namespace nimbrel::pdf
