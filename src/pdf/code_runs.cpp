/*
 * Cuts a text into gap-free runs of code and prose by walking it line by line. Fences are tracked
 * by the walk itself, inline spans are sought within one prose line, and cmark-gfm is asked only
 * about indented blocks. RunBuilder gathers the runs and joins neighbouring prose, so a line and
 * its line feed can be added separately. The lookups rely on the ascending order of the runs,
 * whose offsets hold only for the text that was split.
 */
#include "pdf/code_runs.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "infrastructure/unicode_text.hpp"

namespace nimbrel::pdf {
namespace {

std::size_t backtick_run(std::string_view line, std::size_t pos) {
  std::size_t n = 0;
  while (pos + n < line.size() && line[pos + n] == '`')
    ++n;
  return n;
}

// The position of the next run of exactly `length` backticks at or after
// `from`, or npos.
std::size_t closing_run(std::string_view line, std::size_t from, std::size_t length) {
  std::size_t pos = line.find('`', from);
  while (pos != std::string_view::npos) {
    const std::size_t n = backtick_run(line, pos);
    if (n == length)
      return pos;
    // Steps over the whole run, so part of a longer one cannot close a span: in "`a`` b" the two
    // backticks do not match the single one.
    pos = line.find('`', pos + n);
  }
  return std::string_view::npos;
}

// Ranges must be added in ascending order, each starting where the last one ended. Empty ranges
// are dropped and adjoining prose is merged, but code runs stay separate so that each listing or
// span remains one run.
class RunBuilder {
 public:
  void add(std::size_t start, std::size_t end, bool code) {
    if (start >= end)
      return;
    if (!runs_.empty() && !code && !runs_.back().code && runs_.back().end == start) {
      runs_.back().end = end;
      return;
    }
    runs_.push_back({start, end, code});
  }
  std::vector<TextRun> take() { return std::move(runs_); }

 private:
  std::vector<TextRun> runs_;
};

// Inline spans of one prose line that starts at `offset` in the text.
void add_prose_line(std::string_view line, std::size_t offset, RunBuilder& runs) {
  // Start of the prose not yet added, while pos scans ahead. For "a `b` c" this adds prose 0-2,
  // code 2-5 and, after the loop, prose 5-7.
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const char c = line[pos];
    if (c == '\\') {
      // With a backslash as the last byte pos passes the end, which merely ends the loop; the
      // final add uses the line's size.
      pos += 2;  // an escaped character, a backtick included, is plain text
      continue;
    }
    if (c != '`') {
      ++pos;
      continue;
    }
    const std::size_t length = backtick_run(line, pos);
    const std::size_t close = closing_run(line, pos + length, length);
    if (close == std::string_view::npos) {
      // The unpaired run is passed as a whole. Advancing by one would let the second backtick of
      // "``a`" open a span with the last one.
      pos += length;
      continue;
    }
    runs.add(offset + copied, offset + pos, false);
    runs.add(offset + pos, offset + close + length, true);
    pos = close + length;
    copied = pos;
  }
  runs.add(offset + copied, offset + line.size(), false);
}

// Whether some line of the text begins with four blanks or a tab: without
// one there is no indented code block and the text need not be parsed.
bool may_hold_indented_line(std::string_view text) {
  // Up to three blanks before a tab count too, since the tab then reaches the fourth column. A hit
  // that turns out to be no code costs only the parse.
  std::size_t start = 0;
  while (start < text.size()) {
    const std::string_view rest = text.substr(start);
    if (rest.starts_with('\t') || rest.starts_with("    ") || rest.starts_with(" \t") ||
        rest.starts_with("  \t") || rest.starts_with("   \t"))
      return true;
    const std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos)
      break;
    start = newline + 1;
  }
  return false;
}

bool blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;  // before the line feed of the block's last line
};

// Indented code blocks as the book's markdown reader sees them, from the
// start of their first line to the end of their last line that is not blank.
// Only the reader can tell one from an indented continuation of a list item
// or a paragraph, so the text is parsed with its settings.
std::vector<ByteRange> indented_code_blocks(std::string_view text) {
  std::vector<ByteRange> blocks;
  if (!may_hold_indented_line(text))
    return blocks;
  static std::once_flag registered;
  // The registration is global to the process, so it is done once even when several threads split
  // texts.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::unique_ptr<cmark_parser, void (*)(cmark_parser*)> parser(
      cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE),
      cmark_parser_free);
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser.get(), ext);
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  // The finished tree is separate from the parser and has to be freed on its own.
  std::unique_ptr<cmark_node, void (*)(cmark_node*)> root(cmark_parser_finish(parser.get()),
                                                          cmark_node_free);
  // Line starts by the reader's line ends (\n, \r\n and a lone \r).
  std::vector<std::size_t> line_starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Steps to the "\n" of a pair so that "\r\n" counts as one line end; counting two would shift
    // the later lines against the reader's numbers.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      ++i;
    if (text[i] == '\n' || text[i] == '\r')
      line_starts.push_back(i + 1);
  }
  // Takes an index from 0 and returns the line's byte range without its line end.
  const auto line_content = [&](std::size_t line) {
    const std::size_t start = line_starts[line];
    const std::size_t next = line + 1 < line_starts.size() ? line_starts[line + 1] : text.size();
    std::size_t end = next;
    while (end > start && (text[end - 1] == '\n' || text[end - 1] == '\r'))
      --end;
    return std::pair{start, end};
  };
  std::unique_ptr<cmark_iter, void (*)(cmark_iter*)> iter(cmark_iter_new(root.get()),
                                                          cmark_iter_free);
  for (cmark_event_type ev = cmark_iter_next(iter.get()); ev != CMARK_EVENT_DONE;
       ev = cmark_iter_next(iter.get())) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_CODE_BLOCK)
      continue;
    int fence_length = 0, fence_offset = 0;
    char fence_char = 0;
    // Fenced blocks are left to split_code_runs, whose rule that any fence line closes a block
    // differs from the reader's.
    if (cmark_node_get_fenced(node, &fence_length, &fence_offset, &fence_char))
      continue;
    const int first_line = cmark_node_get_start_line(node);
    int last_line = cmark_node_get_end_line(node);
    // Keeps the indexing below inside line_starts; the end line is clamped for the same reason and
    // is never taken as less than the first.
    if (first_line < 1 || static_cast<std::size_t>(first_line) > line_starts.size())
      continue;
    last_line = std::min<int>(last_line, static_cast<int>(line_starts.size()));
    auto first = static_cast<std::size_t>(first_line - 1);
    auto last = static_cast<std::size_t>(std::max(last_line, first_line) - 1);
    // Drops blank lines at the end of the block but stops at its first line, so the range keeps at
    // least that one.
    while (last > first &&
           blank_line(text.substr(line_content(last).first,
                                  line_content(last).second - line_content(last).first)))
      --last;
    // The run ends where the scanner below ends a line: before its line feed.
    const std::size_t content_end = line_content(last).second;
    // content_end lies before a "\r", so the search takes that byte into the run. In "a\r\n\r\n
    // b\r\n" the block starts at 5, its content ends at 10 and the run ends at 11.
    const std::size_t newline = text.find('\n', content_end);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    blocks.push_back({line_starts[first], end});
  }
  return blocks;
}

}  // namespace

// Indentation of any width is trimmed away, so a fence line four blanks deep still counts, though
// the markdown reader takes it for indented code.
bool is_fence_line(std::string_view content) {
  if (content.ends_with('\r'))
    content.remove_suffix(1);
  const std::string_view trimmed = unicode::trim(content);
  return (trimmed.starts_with("```") || trimmed.starts_with("~~~")) &&
         unicode::code_point_count(trimmed) >= 3;
}

std::vector<TextRun> split_code_runs(std::string_view text) {
  RunBuilder runs;
  const std::vector<ByteRange> indented = indented_code_blocks(text);
  auto next_indented = indented.begin();
  std::size_t block_start = std::string_view::npos;  // the open fenced block's start
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t newline = text.find('\n', start);
    std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    const std::string_view content = text.substr(start, end - start);
    // Drops blocks that began inside a fenced block or on a fence line, as those lines have been
    // handled already.
    while (next_indented != indented.end() && next_indented->start < start)
      ++next_indented;
    // A block is taken only at its first line and only outside an open fence; an indented fence
    // line opens a fenced block instead.
    const bool opens_indented = block_start == std::string_view::npos &&
                                next_indented != indented.end() && next_indented->start == start &&
                                !is_fence_line(content);
    if (opens_indented) {
      // An indented listing: the whole block is code, up to its last line.
      end = next_indented->end;
      // Moves the line's end to the end of the block, so that the shared steps below add the line
      // feed after it and continue behind the whole listing.
      newline = end < text.size() ? end : std::string_view::npos;
      runs.add(start, end, true);
      ++next_indented;
    } else if (is_fence_line(content)) {
      // Nothing is added while a fence is open; the closing line adds the block as one run. In
      // "```\nx\n```\ny" code covers 0-9 and prose 9-11.
      if (block_start == std::string_view::npos) {
        block_start = start;
      } else {
        runs.add(block_start, end, true);
        block_start = std::string_view::npos;
      }
    } else if (block_start == std::string_view::npos) {
      add_prose_line(content, start, runs);
    }
    // Inside an open block the line feed belongs to the pending code run, so adding it here would
    // break the order of the runs.
    if (block_start == std::string_view::npos && newline != std::string_view::npos)
      runs.add(newline, newline + 1, false);
    // Without a line feed this goes one past the text's size, which ends the loop.
    start = end + 1;
  }
  if (block_start != std::string_view::npos)
    runs.add(block_start, text.size(), true);
  return runs.take();
}

bool in_code(const std::vector<TextRun>& runs, std::size_t pos) {
  // Finds the first run that starts after pos; the run before it is the only one that can hold
  // pos. This needs runs sorted by start.
  const auto after =
      std::upper_bound(runs.begin(), runs.end(), pos,
                       [](std::size_t p, const TextRun& run) { return p < run.start; });
  if (after == runs.begin())
    return false;
  const TextRun& run = *std::prev(after);
  return run.code && pos < run.end;
}

bool overlaps_code(const std::vector<TextRun>& runs, std::size_t begin, std::size_t end) {
  for (const TextRun& run : runs) {
    // Later runs start even further on, so none of them can overlap.
    if (run.start >= end)
      break;
    if (run.code && run.end > begin && run.start < end)
      return true;
  }
  return false;
}

bool keeps_code_runs(std::string_view before, const std::vector<TextRun>& runs,
                     std::string_view after) {
  const std::vector<TextRun> after_runs = split_code_runs(after);
  auto next = after_runs.begin();
  for (const TextRun& run : runs) {
    if (!run.code)
      continue;
    const std::string_view code = before.substr(run.start, run.end - run.start);
    // Code runs in the new text that match nothing are skipped, so a pass may create code as long
    // as the old pieces still appear in order.
    while (next != after_runs.end() &&
           !(next->code && after.substr(next->start, next->end - next->start) == code))
      ++next;
    if (next == after_runs.end())
      return false;
    // Each new run serves one old run only, so two equal spans before need two after.
    ++next;
  }
  return true;
}

MappedText replace_all_literal_in_prose(const RE2& re, std::string_view text,
                                        const std::vector<TextRun>& runs, std::string_view with,
                                        text_pattern::MatchStart start) {
  // The replacement is appended as it stands; a backslash and digit in it are not read as a group
  // reference.
  return replace_each_in_prose<0>(
      re, text, runs, [&](const text_pattern::Match<0>&, std::string& out) { out.append(with); },
      start);
}

std::string replace_all_literal_in_prose(const RE2& re, std::string_view text,
                                         std::string_view with) {
  return replace_all_literal_in_prose(re, text, split_code_runs(text), with).text;
}

}  // namespace nimbrel::pdf
