/*
 * Parses the markdown into top-level blocks, follows the printed numbers from block to block and
 * puts a backslash before the dots of list items in runs that contain a range. Paragraphs and
 * ordered lists both feed one RunCollector, which holds back the dot positions until the run has
 * ended and it is known whether a range occurred. Most other blocks end the run. The text itself
 * is changed last, in one pass over the collected positions, so byte offsets taken from the parse
 * stay valid until then.
 */
#include "pdf/numbered_paragraphs.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <memory>
#include <mutex>
#include <vector>

#include "infrastructure/unicode_text.hpp"
#include "pdf/code_runs.hpp"

namespace nimbrel::pdf {
namespace {

// CommonMark allows an ordered list marker the same nine digits. The limit also keeps std::stoull
// and the "+ 1" in RunCollector::add far from overflow.
constexpr std::size_t kMaxDigits = 9;

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
using NodePtr = std::unique_ptr<cmark_node, NodeDeleter>;

// CommonMark with tables, strikethrough (two tildes) and task lists.
NodePtr parse_markdown(std::string_view text) {
  static std::once_flag registered;
  // Registration is global to the process, so it runs once even when several threads parse.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::unique_ptr<cmark_parser, ParserDeleter> parser(
      cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE));
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  // The length is passed along because a string_view need not end in a null byte.
  cmark_parser_feed(parser.get(), text.data(), text.size());
  return NodePtr(cmark_parser_finish(parser.get()));
}

// Byte offsets of line starts, with the parser's line endings (\n, \r\n, \r).
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : size_(text.size()) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Steps onto the line feed so that a pair counts as one ending: "a\r\nb" has line starts 0
      // and 3.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
      if (text[i] == '\n' || text[i] == '\r')
        starts_.push_back(i + 1);
    }
  }
  // 1-based line and column of a byte; clamped to the text.
  std::size_t offset(int line, int column) const {
    if (line < 1)
      return 0;
    const auto l = static_cast<std::size_t>(line - 1);
    // A line past the end gives the text size; node_span uses this to ask for that size.
    if (l >= starts_.size())
      return size_;
    const std::size_t col = column < 1 ? 0 : static_cast<std::size_t>(column - 1);
    return std::min(size_, starts_[l] + col);
  }

 private:
  std::vector<std::size_t> starts_;
  std::size_t size_;
};

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
};

// The parser's end column is inclusive, hence the "+ 1": "abc" in columns 1 to 3 becomes bytes 0
// to 3, end excluded. The end is then held between the start and the text size, so that "end -
// start" cannot wrap around in the callers' substr.
Span node_span(cmark_node* node, const LineIndex& lines) {
  const std::size_t start =
      lines.offset(cmark_node_get_start_line(node), cmark_node_get_start_column(node));
  std::size_t end =
      lines.offset(cmark_node_get_end_line(node), cmark_node_get_end_column(node)) + 1;
  end = std::max(start, std::min(end, lines.offset(1 << 30, 1)));
  return {start, end};
}

// Accepts ASCII digits alone; an empty piece fails, which refuses a leading, trailing or doubled
// dash.
bool is_digits(std::string_view piece) {
  return !piece.empty() && piece.size() <= kMaxDigits &&
         piece.find_first_not_of("0123456789") == std::string_view::npos;
}

// True for the simple loose ordered lists whose items can become paragraphs.
bool is_plain_ordered_list(std::string_view source) {
  // The list's source is parsed again as a document of its own and must yield nothing but ordered
  // lists. An item may be empty or hold a single paragraph; a second block or a nested list
  // refuses the whole source.
  const NodePtr doc = parse_markdown(source);
  bool any = false;
  for (cmark_node* list = cmark_node_first_child(doc.get()); list; list = cmark_node_next(list)) {
    if (cmark_node_get_type(list) != CMARK_NODE_LIST ||
        cmark_node_get_list_type(list) != CMARK_ORDERED_LIST) {
      return false;
    }
    any = true;
    for (cmark_node* item = cmark_node_first_child(list); item; item = cmark_node_next(item)) {
      if (cmark_node_get_type(item) != CMARK_NODE_ITEM)
        return false;
      cmark_node* child = cmark_node_first_child(item);
      if (child == nullptr)
        continue;
      if (cmark_node_next(child) != nullptr)
        return false;
      if (cmark_node_get_type(child) != CMARK_NODE_PARAGRAPH)
        return false;
    }
  }
  // Stays false for a source without blocks.
  return any;
}

// Text after the last line feed is not counted as a line. For "3. a\n" the empty rest is ignored
// and the result is false; for "3. a\n\n" the second line is complete and blank, so the result is
// true.
bool has_blank_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The item's own first line is not blank; only lines after it count.
    if (start > 0 && unicode::trim(line).empty() && end != std::string_view::npos)
      return true;
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  return false;
}

// Follows consecutive numbers and decides at the end of a run whether its dots are to be escaped.
// The caller must call end_run() after the last entry, or the positions of the open run are lost.
// Positions come out ascending as long as entries are added in text order.
class RunCollector {
 public:
  void add(const NumberedPrefix& p) {
    // After "1-2" the next entry must begin with 3; a 4 ends that run and starts a new one.
    if (in_run_ && p.first != previous_last_ + 1)
      end_run();
    // Remembered for the whole run, so a late range also covers earlier items: in 1, 2, 3-4 the
    // dots of 1 and 2 are escaped.
    has_range_ = has_range_ || p.first != p.last;
    in_run_ = true;
    previous_last_ = p.last;
    // Paragraphs carry the numbering on but need no backslash, so they leave no position.
    if (p.escape)
      run_positions_.push_back(p.dot_position);
  }
  void end_run() {
    if (has_range_)
      escapes_.insert(escapes_.end(), run_positions_.begin(), run_positions_.end());
    run_positions_.clear();
    in_run_ = false;
    has_range_ = false;
  }
  const std::vector<std::size_t>& escapes() const { return escapes_; }

 private:
  bool in_run_ = false;
  bool has_range_ = false;
  // Has meaning only while in_run_ is true, which is why end_run() need not reset it.
  std::uint64_t previous_last_ = 0;
  std::vector<std::size_t> run_positions_;
  // Dots of ended runs that held a range.
  std::vector<std::size_t> escapes_;
};

// Takes a list whole or not at all: entries are gathered first and reach the run once each item
// has passed. A refused list ends the run, so numbers after it start afresh.
void add_ordered_list(cmark_node* list, std::string_view markdown, const LineIndex& lines,
                      RunCollector& run) {
  const Span span = node_span(list, lines);
  const std::string_view source = markdown.substr(span.start, span.end - span.start);
  std::vector<NumberedPrefix> entries;
  std::vector<std::size_t> item_starts;
  bool accepted = is_plain_ordered_list(source);
  for (cmark_node* item = cmark_node_first_child(list); accepted && item;
       item = cmark_node_next(item)) {
    const std::size_t start = std::max(span.start, node_span(item, lines).start);
    // The slice reaches to the end of the list, but the number is read from its first dot. A
    // marker such as "3)" fails here, because what stands before a dot is then not all digits.
    auto prefix = parse_numbered_prefix(markdown.substr(start, span.end - start), start, true);
    if (!prefix)
      accepted = false;
    else
      entries.push_back(*prefix);
    item_starts.push_back(start);
  }
  // Neighbouring items must be separated by a blank line; without it, escaped items would flow
  // together into one paragraph. A list of one item has nothing to check.
  for (std::size_t i = 0; accepted && i + 1 < item_starts.size(); ++i) {
    const std::string_view between =
        markdown.substr(item_starts[i], item_starts[i + 1] - item_starts[i]);
    if (!has_blank_line(between))
      accepted = false;
  }
  if (!accepted) {
    run.end_run();
    return;
  }
  for (const NumberedPrefix& p : entries)
    run.add(p);
}

}  // namespace

// Reads the digits before the first dot, split at hyphens, en dashes and em dashes, and requires a
// space or tab and then some text after it. For "3–5—9. Text" the numbers are 3, 5 and 9, giving
// first 3 and last 9.
std::optional<NumberedPrefix> parse_numbered_prefix(std::string_view text, std::size_t offset,
                                                    bool escape) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot + 1 >= text.size())
    return std::nullopt;
  if (text[dot + 1] != ' ' && text[dot + 1] != '\t')
    return std::nullopt;
  if (unicode::trim_start(text.substr(dot + 1)).empty())
    return std::nullopt;

  std::vector<std::uint64_t> numbers;
  std::string_view rest = text.substr(0, dot);
  for (;;) {
    std::size_t cut = std::string_view::npos;
    std::size_t cut_length = 0;
    // The nearest separator of the three wins, so different dashes can be mixed. A separator that
    // is not found gives npos, which is never smaller than cut.
    for (std::string_view separator : {"-", "\u2013", "\u2014"}) {
      const std::size_t at = rest.find(separator);
      if (at < cut) {
        cut = at;
        cut_length = separator.size();
      }
    }
    const std::string_view piece = rest.substr(0, cut);
    if (!is_digits(piece))
      return std::nullopt;
    numbers.push_back(std::stoull(std::string(piece)));
    // Each number must exceed the one before it, so "10-8" and "8-8" are refused.
    if (numbers.size() > 1 && numbers[numbers.size() - 2] >= numbers.back())
      return std::nullopt;
    if (cut == std::string_view::npos)
      break;
    rest = rest.substr(cut + cut_length);
  }
  return NumberedPrefix{escape, offset + dot, numbers.front(), numbers.back()};
}

std::string escape_numbered_paragraphs(std::string_view markdown) {
  // Without a digit before a ". " nothing can be numbered.
  if (markdown.find(". ") == std::string_view::npos &&
      markdown.find(".\t") == std::string_view::npos) {
    return std::string(markdown);
  }
  const NodePtr doc = parse_markdown(markdown);
  const LineIndex lines(markdown);
  RunCollector run;
  // Only top-level blocks are visited; numbers inside a quote or a nested list do not take part.
  for (cmark_node* node = cmark_node_first_child(doc.get()); node; node = cmark_node_next(node)) {
    const Span span = node_span(node, lines);
    const std::string_view source = markdown.substr(span.start, span.end - span.start);
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH: {
        // A dot that is already escaped does not parse, since "3\" is not all digits, so it never
        // gets a second backslash.
        auto prefix = parse_numbered_prefix(source, span.start, false);
        if (prefix) {
          run.add(*prefix);
        } else {
          run.end_run();
        }
        break;
      }
      case CMARK_NODE_HTML_BLOCK: {
        // The parser's end position of an HTML block can lie before its
        // start, so the block's own text is read instead of its span.
        const char* literal = cmark_node_get_literal(node);
        // A page marker leaves the run open, so numbering continues across pages.
        if (literal != nullptr && unicode::trim_start(literal).starts_with("<!--NIMBREL_PAGE:"))
          break;
        run.end_run();
        break;
      }
      case CMARK_NODE_LIST:
        if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
          add_ordered_list(node, markdown, lines, run);
        } else {
          run.end_run();
        }
        break;
      default:
        run.end_run();
        break;
    }
  }
  // Settles a run that reaches the end of the text.
  run.end_run();

  const auto& escapes = run.escapes();
  if (escapes.empty())
    return std::string(markdown);
  // The parser's idea of a fence can differ from the other passes' (it
  // matches fence lengths); a dot that those passes take for code stays.
  const auto runs = split_code_runs(markdown);
  std::string out;
  out.reserve(markdown.size() + escapes.size());
  std::size_t copied = 0;
  for (std::size_t position : escapes) {
    // The first two tests keep the substr below within range; a skipped dot is copied later with
    // the text around it.
    if (position < copied || position >= markdown.size() || in_code(runs, position))
      continue;
    out.append(markdown.substr(copied, position - copied));
    out.push_back('\\');
    // The dot itself is not copied yet. In "1-2. Intro\n\n3. First" it lies at byte 13: bytes 0 to
    // 12 are written, then the backslash, and copying resumes with the dot.
    copied = position;
  }
  out.append(markdown.substr(copied));
  return out;
}

}  // namespace nimbrel::pdf
