#include "pdf/code_runs.hpp"

#include <algorithm>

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
    pos = line.find('`', pos + n);
  }
  return std::string_view::npos;
}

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
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const char c = line[pos];
    if (c == '\\') {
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

}  // namespace

bool is_fence_line(std::string_view content) {
  if (content.ends_with('\r'))
    content.remove_suffix(1);
  const std::string_view trimmed = unicode::trim(content);
  return (trimmed.starts_with("```") || trimmed.starts_with("~~~")) &&
         unicode::code_point_count(trimmed) >= 3;
}

std::vector<TextRun> split_code_runs(std::string_view text) {
  RunBuilder runs;
  std::size_t block_start = std::string_view::npos;  // the open fenced block's start
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    const std::string_view content = text.substr(start, end - start);
    if (is_fence_line(content)) {
      if (block_start == std::string_view::npos) {
        block_start = start;
      } else {
        runs.add(block_start, end, true);
        block_start = std::string_view::npos;
      }
    } else if (block_start == std::string_view::npos) {
      add_prose_line(content, start, runs);
    }
    if (block_start == std::string_view::npos && newline != std::string_view::npos)
      runs.add(newline, newline + 1, false);
    start = end + 1;
  }
  if (block_start != std::string_view::npos)
    runs.add(block_start, text.size(), true);
  return runs.take();
}

bool in_code(const std::vector<TextRun>& runs, std::size_t pos) {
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
    if (run.start >= end)
      break;
    if (run.code && run.end > begin && run.start < end)
      return true;
  }
  return false;
}

MappedText replace_all_literal_in_prose(const RE2& re, std::string_view text,
                                        const std::vector<TextRun>& runs, std::string_view with) {
  return replace_each_in_prose<0>(
      re, text, runs, [&](const text_pattern::Match<0>&, std::string& out) { out.append(with); });
}

std::string replace_all_literal_in_prose(const RE2& re, std::string_view text,
                                         std::string_view with) {
  return replace_all_literal_in_prose(re, text, split_code_runs(text), with).text;
}

}  // namespace nimbrel::pdf
