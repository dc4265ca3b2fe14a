/*
 * Tidies markdown that has HTML mixed into it, makes line breaks explicit, and reports image links
 * that point outside the expected places. The clean-up splits the text into code and prose and
 * edits the prose runs, passing along the original text and the run's offset so that a step can
 * look at the whole line around it. The line-break function uses the same split to find fenced
 * blocks, then copies the text line by line and appends spaces where a break has to survive. The
 * two reference functions gather the links and format them as one string.
 */
#include "pdf/markdown_cleanup.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "infrastructure/unicode_text.hpp"
#include "pdf/code_runs.hpp"
#include "pdf/text_pattern.hpp"

namespace nimbrel::pdf {
namespace {

namespace tp = text_pattern;

// After the tag name comes white space or ">", so "<p class=...>" matches but "<pre>" does not.
// The index must be 0 to 3; at() throws on others.
const RE2& pattern(int which) {
  // The regular-expression steps of the HTML clean-up, in their order.
  static const std::array<RE2, 4> kPatterns{
      RE2("<p(?:" NIMBREL_WS "[^>]*)?>", tp::pattern_options()),
      RE2("</?div(?:" NIMBREL_WS "[^>]*)?>", tp::pattern_options()),
      RE2("</?span(?:" NIMBREL_WS "[^>]*)?>", tp::pattern_options()),
      RE2("</?(?:article|section|header|footer|nav)(?:" NIMBREL_WS "[^>]*)?>",
          tp::pattern_options()),
  };
  return tp::compile_constant(kPatterns.at(static_cast<std::size_t>(which)));
}

const RE2& blank_run_pattern() {
  static const RE2 re("\\n{3,}", tp::pattern_options());
  return tp::compile_constant(re);
}

// "12. x" passes: two digits, then a mark, then a blank. "1." alone fails, because a character
// must follow the mark.
bool is_ordered_item(std::string_view trimmed) {
  std::size_t digits = 0;
  while (digits < trimmed.size() && trimmed[digits] >= '0' && trimmed[digits] <= '9')
    ++digits;
  if (digits == 0 || digits + 1 >= trimmed.size())
    return false;
  const char mark = trimmed[digits];
  const char after = trimmed[digits + 1];
  return (mark == '.' || mark == ')') && (after == ' ' || after == '\t');
}

// Takes both forms of the line: `trimmed` for the markers, `content` for the indentation that
// trimming removes.
bool is_special_line(std::string_view content, std::string_view trimmed) {
  if (trimmed.starts_with('#') || trimmed.starts_with('>') || trimmed.starts_with('|'))
    return true;
  if (trimmed.starts_with("- ") || trimmed.starts_with("* ") || trimmed.starts_with("+ ")) {
    return true;
  }
  if (is_ordered_item(trimmed))
    return true;
  // True for an empty line as well; the caller has tested for that already.
  if (std::all_of(trimmed.begin(), trimmed.end(),
                  [](char c) { return c == '*' || c == '-' || c == '_'; })) {
    return true;
  }
  // Indented code: the blanks reach the fourth column, and a tab after up to
  // three spaces does so as well as four spaces do.
  const std::size_t spaces = std::min<std::size_t>(content.find_first_not_of(' '), 4);
  return spaces == 4 || (spaces < content.size() && content[spaces] == '\t');
}

// Whether the line of `text` that holds byte `pos` is a pipe-table row.
bool in_table_row(std::string_view text, std::size_t pos) {
  // Searching from pos - 1 makes a newline at `pos` itself belong to the line it ends. At 0 there
  // is nothing before, and the subtraction would wrap.
  const std::size_t before = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  const std::size_t line_start = before == std::string_view::npos ? 0 : before + 1;
  const std::size_t line_end = text.find('\n', line_start);
  return unicode::trim(text.substr(line_start, line_end == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : line_end - line_start))
      .starts_with('|');
}

// The line breaks of one prose run that starts at `start` in `text`. A row of
// a pipe table must stay one line, so there a break stays an HTML break.
std::string clean_breaks(std::string_view prose, std::size_t start, std::string_view text) {
  static constexpr std::array<std::string_view, 6> kBreaks{"<br>", "<br/>", "<br />",
                                                           "<BR>", "<BR/>", "<BR />"};
  if (prose.find("<br") == std::string_view::npos && prose.find("<BR") == std::string_view::npos)
    return std::string(prose);
  std::string out;
  out.reserve(prose.size());
  std::size_t line = 0;
  while (line < prose.size()) {
    const std::size_t newline = prose.find('\n', line);
    const std::size_t end = newline == std::string_view::npos ? prose.size() : newline + 1;
    std::string piece(prose.substr(line, end - line));
    // The row test reads the original text because a run can begin mid-line, behind a code span,
    // where the leading "|" is not part of the prose. `start + line` is a valid offset there as
    // long as `prose` is still unedited.
    const std::string_view with = in_table_row(text, start + line) ? "<br />" : "  \n";
    for (std::string_view form : kBreaks)
      piece = tp::replace_all_text(piece, form, with);
    out.append(piece);
    line = end;
  }
  return out;
}

// Every step of the HTML clean-up over one prose run.
std::string clean_prose(std::string_view prose, std::size_t start, std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kEmphasis{{
      {"<strong>", "**"},
      {"</strong>", "**"},
      {"<b>", "**"},
      {"</b>", "**"},
      {"<em>", "*"},
      {"</em>", "*"},
      {"<i>", "*"},
      {"</i>", "*"},
  }};
  std::string out(prose);
  if (out.find('<') != std::string::npos) {
    // Must come first: it maps positions in `out` back to `text`, and the later replacements shift
    // them.
    out = clean_breaks(out, start, text);
    out = tp::replace_all_literal(pattern(0), out, "\n\n");
    out = tp::replace_all_text(out, "</p>", "\n\n");
    out = tp::replace_all_literal(pattern(1), out, "");
    out = tp::replace_all_literal(pattern(2), out, "");
    for (const auto& [from, to] : kEmphasis)
      out = tp::replace_all_text(out, from, to);
    out = tp::replace_all_literal(pattern(3), out, "");
  }
  // Comes last because the paragraph tags add line breaks: "a</p><p>b" has four between the
  // letters by now and is cut back to two.
  if (out.find("\n\n\n") != std::string::npos) {
    out = tp::replace_all_literal(blank_run_pattern(), out, "\n\n");
  }
  return out;
}

}  // namespace

// The early return also looks for three line breaks in a row, since blank runs are shortened even
// in text without a tag.
std::string clean_html_tags(std::string_view text) {
  if (text.find('<') == std::string_view::npos && text.find("\n\n\n") == std::string_view::npos)
    return std::string(text);
  const auto runs = split_code_runs(text);
  return map_prose_runs(text, runs,
                        [&](std::string_view prose, std::size_t start) {
                          return clean_prose(prose, start, text);
                        })
      .text;
}

// Ends a line with two spaces, markdown's hard break, when another line of the same paragraph
// follows. Blank lines, lines before a blank one, fences and their content, and special lines are
// copied as they are. A last line without a newline gets nothing, while "a\n" becomes "a  \n", as
// no blank line follows it.
std::string add_hard_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  // A fenced block is where the shared code split finds one: a fence line
  // inside an indented listing neither opens nor closes a block.
  std::vector<TextRun> fenced;
  if (text.find("```") != std::string_view::npos || text.find("~~~") != std::string_view::npos) {
    for (const TextRun& run : split_code_runs(text)) {
      const std::size_t line_end = text.find('\n', run.start);
      // Code runs include inline spans too; a run whose first line is a fence is a block.
      if (run.code && is_fence_line(text.substr(run.start, line_end == std::string_view::npos
                                                               ? std::string_view::npos
                                                               : line_end - run.start)))
        fenced.push_back(run);
    }
  }
  auto next_fenced = fenced.begin();
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      out.append(text.substr(start));
      break;
    }
    // Moves forward along with the lines, which relies on the runs being in text order. A line is
    // inside a block if it starts at or after the block's start and before its end.
    while (next_fenced != fenced.end() && next_fenced->end <= start)
      ++next_fenced;
    const bool in_fence = next_fenced != fenced.end() && next_fenced->start <= start;
    std::string_view content = text.substr(start, newline - start);
    // The carriage return is set aside so that the spaces go before it; it is put back ahead of
    // the newline.
    const bool has_cr = content.ends_with('\r');
    if (has_cr)
      content.remove_suffix(1);
    start = newline + 1;

    const std::string_view trimmed = unicode::trim(content);
    const bool fence = is_fence_line(content);
    bool next_blank = false;
    if (start < text.size()) {
      const std::size_t next_end = text.find('\n', start);
      next_blank = unicode::trim(text.substr(start, next_end == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : next_end - start))
                       .empty();
    }
    const bool leave =
        trimmed.empty() || next_blank || in_fence || fence || is_special_line(content, trimmed);
    out.append(content);
    if (!leave) {
      // Tops up to two spaces: a line that ends in one gets one more, and a line with two or more
      // is unchanged.
      std::size_t spaces = 0;
      while (spaces < content.size() && content[content.size() - 1 - spaces] == ' ')
        ++spaces;
      if (spaces < 2)
        out.append(2 - spaces, ' ');
    }
    if (has_cr)
      out.push_back('\r');
    out.push_back('\n');
  }
  return out;
}

// Searches the whole text, code included, and keeps repeated destinations. The "http" prefix
// covers https as well. The results are copies, so they may outlive `text`.
std::vector<std::string> unreplaced_image_references(std::string_view text) {
  std::vector<std::string> references;
  if (text.find("![") == std::string_view::npos)
    return references;
  tp::for_each_match<2>(tp::image_link_pattern(), text, [&](const tp::Match<2>& m) {
    const std::string_view dest = m.group(2);
    if (dest.starts_with("http") || dest.starts_with("images/") ||
        dest.starts_with("math_images/")) {
      return;
    }
    references.emplace_back(dest);
  });
  return references;
}

// An empty list gives "[]"; two entries give ["a.png", "b.png"].
std::string format_reference_list(const std::vector<std::string>& references) {
  std::string out = "[";
  for (std::size_t i = 0; i < references.size(); ++i) {
    if (i > 0)
      out.append(", ");
    out.append("\"").append(references[i]).append("\"");
  }
  out.append("]");
  return out;
}

}  // namespace nimbrel::pdf
