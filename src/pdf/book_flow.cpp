#include "pdf/book_flow.hpp"

#include <optional>
#include <vector>

#include "infrastructure/unicode_text.hpp"
#include "pdf/page_flow.hpp"

namespace nimbrel::pdf {
namespace {

constexpr std::string_view kMarkerOpen = "<!--NIMBREL_PAGE:";

bool is_blank(std::string_view line) {
  return unicode::trim(line).empty();
}

bool is_marker_line(std::string_view line) {
  const std::string_view trimmed = unicode::trim(line);
  if (!trimmed.starts_with(kMarkerOpen) || !trimmed.ends_with("-->"))
    return false;
  const std::string_view number =
      trimmed.substr(kMarkerOpen.size(), trimmed.size() - kMarkerOpen.size() - 3);
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_fence(std::string_view line) {
  const std::string_view trimmed = unicode::trim(line);
  return trimmed.size() >= 3 && (trimmed.starts_with("```") || trimmed.starts_with("~~~"));
}

std::size_t indent_of(std::string_view line) {
  std::size_t width = 0;
  for (const char c : line) {
    if (c == ' ')
      ++width;
    else if (c == '\t')
      width += 4;
    else
      break;
  }
  return width;
}

// The width of a list item's marker with the spaces after it ("- ", "12. "),
// or nothing when the line opens no item.
std::optional<std::size_t> list_marker(std::string_view line) {
  const std::size_t lead = line.find_first_not_of(" \t");
  if (lead == std::string_view::npos)
    return std::nullopt;
  const std::string_view rest = line.substr(lead);
  std::size_t at = 0;
  if (rest[0] == '-' || rest[0] == '*' || rest[0] == '+') {
    at = 1;
  } else {
    while (at < rest.size() && at < 9 && rest[at] >= '0' && rest[at] <= '9')
      ++at;
    if (at == 0 || at >= rest.size() || (rest[at] != '.' && rest[at] != ')'))
      return std::nullopt;
    ++at;
  }
  if (at < rest.size() && rest[at] != ' ' && rest[at] != '\t')
    return std::nullopt;
  while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t'))
    ++at;
  return lead + at;
}

bool is_delimiter_row(std::string_view line) {
  const std::string_view trimmed = unicode::trim(line);
  if (trimmed.empty() || trimmed.find('-') == std::string_view::npos)
    return false;
  return trimmed.find_first_not_of("|-: \t") == std::string_view::npos;
}

// A table row's cells, trimmed, the outer pipes not counted.
std::vector<std::string_view> table_cells(std::string_view line) {
  std::string_view row = unicode::trim(line);
  if (row.starts_with('|'))
    row.remove_prefix(1);
  if (row.ends_with('|') && !row.ends_with("\\|"))
    row.remove_suffix(1);
  std::vector<std::string_view> cells;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= row.size(); ++i) {
    if (i == row.size() || (row[i] == '|' && (i == 0 || row[i - 1] != '\\'))) {
      cells.push_back(unicode::trim(row.substr(start, i - start)));
      start = i + 1;
    }
  }
  return cells;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// What a line opens: a kind of block, or nothing (it goes on with the one
// before it).
std::optional<FlowKind> block_opened_by(std::string_view line) {
  const std::string_view trimmed = unicode::trim(line);
  if (is_fence(line))
    return FlowKind::code;
  if (list_marker(line))
    return FlowKind::list;
  if (trimmed.starts_with('#') || trimmed.starts_with('>') || trimmed.starts_with("$$") ||
      trimmed.starts_with("\\[") || trimmed.starts_with("__FORMULA_BLOCK_") ||
      trimmed.starts_with("<!--") || trimmed.starts_with("[^"))
    return FlowKind::other;
  if (trimmed.starts_with('|'))
    return FlowKind::table;
  if (trimmed.find_first_not_of("*-_ ") == std::string_view::npos)
    return FlowKind::other;
  return std::nullopt;
}

// A picture alone on its line: "![](img-0.jpeg)".
bool is_picture_line(std::string_view line) {
  const std::string_view trimmed = unicode::trim(line);
  return trimmed.starts_with("![") && trimmed.ends_with(')');
}

// Phrasing tags may open a paragraph; any other tag opens a block of HTML.
bool opens_html_block(std::string_view trimmed) {
  if (!trimmed.starts_with('<'))
    return false;
  for (const std::string_view phrasing : {"<sup", "<sub", "<b>", "<i>", "<em", "<strong", "<a ",
                                          "<span", "<code", "<u>", "<br", "<small"}) {
    if (trimmed.starts_with(phrasing))
      return false;
  }
  return true;
}

struct Item {
  bool marker = false;
  std::string gap;  // the line feeds and blank lines before it, as written
  std::string text;
  FlowKind head = FlowKind::other;
  FlowKind tail = FlowKind::other;
  bool fenced = false;
  std::size_t columns = 0;
  bool note = false;
  bool removed = false;
  // After a join: the last piece as one block was printed.
  std::string printed;
};

FlowKind head_kind(const std::vector<std::string_view>& lines, const Item* before,
                   std::size_t& columns) {
  const std::string_view first = lines.front();
  if (indent_of(first) >= 4 && !is_fence(first))
    return before && before->tail == FlowKind::list ? FlowKind::list : FlowKind::code;
  const std::string_view trimmed = unicode::trim(first);
  if (const auto opened = block_opened_by(first)) {
    if (*opened != FlowKind::table)
      return *opened;
    if (lines.size() < 2 || !is_delimiter_row(lines[1]))
      return FlowKind::other;
    columns = table_cells(lines[1]).size();
    return FlowKind::table;
  }
  if (is_picture_line(first) || opens_html_block(trimmed))
    return FlowKind::other;
  return FlowKind::paragraph;
}

// A line that is a whole block by itself: a heading, a rule, a formula or a
// comment closed on its line, a picture. The text line after it opens a
// paragraph.
bool is_one_line_block(std::string_view line) {
  const std::string_view trimmed = unicode::trim(line);
  return trimmed.starts_with('#') || trimmed.find_first_not_of("*-_ ") == std::string_view::npos ||
         (trimmed.starts_with("<!--") && trimmed.ends_with("-->")) ||
         (trimmed.size() > 4 && trimmed.starts_with("$$") && trimmed.ends_with("$$")) ||
         trimmed.starts_with("__FORMULA_BLOCK_") || is_picture_line(line);
}

// The kind of the chunk's last block: a paragraph may end in a list that
// interrupts it, a heading line may be followed by the paragraph the page
// cut, a list may end in an item's lines.
FlowKind tail_kind(const std::vector<std::string_view>& lines, FlowKind head) {
  FlowKind kind = head;
  bool in_fence = head == FlowKind::code && is_fence(lines.front());
  bool ended = is_one_line_block(lines.front());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (in_fence) {
      in_fence = !is_fence(line);
      ended = !in_fence;
      continue;
    }
    if (is_fence(line)) {
      in_fence = true;
      kind = FlowKind::code;
    } else if (const auto opened = block_opened_by(line)) {
      kind = *opened;
      ended = is_one_line_block(line);
    } else if (is_picture_line(line)) {
      kind = FlowKind::other;
      ended = true;
    } else if (opens_html_block(unicode::trim(line))) {
      // An HTML block runs to the next blank line.
      kind = FlowKind::other;
      ended = false;
    } else if (ended) {
      kind = FlowKind::paragraph;
      ended = false;
    }
  }
  return kind;
}

std::vector<Item> read_items(std::string_view text, std::string& trailing) {
  std::vector<Item> items;
  std::string gap;
  std::size_t pos = 0;
  const auto line_at = [&](std::size_t at) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    return text.substr(at, end - at);
  };
  while (pos < text.size()) {
    const std::string_view line = line_at(pos);
    const std::size_t after = pos + line.size();
    if (is_blank(line)) {
      gap.append(text.substr(pos, std::min(after + 1, text.size()) - pos));
      pos = after + 1;
      continue;
    }
    Item item;
    item.gap = std::move(gap);
    gap.clear();
    if (is_marker_line(line)) {
      item.marker = true;
      item.text = std::string(line);
      pos = after;
    } else {
      const std::size_t start = pos;
      bool in_fence = false;
      std::size_t end = pos;
      while (pos < text.size()) {
        const std::string_view current = line_at(pos);
        if (!in_fence && pos != start && (is_blank(current) || is_marker_line(current)))
          break;
        if (is_fence(current))
          in_fence = !in_fence;
        end = pos + current.size();
        pos = end + 1;
      }
      pos = end;
      item.text = std::string(text.substr(start, end - start));
      const auto lines = lines_of(item.text);
      const Item* before = !items.empty() && !items.back().marker ? &items.back() : nullptr;
      item.head = head_kind(lines, before, item.columns);
      item.fenced = item.head == FlowKind::code && is_fence(lines.front());
      item.tail = tail_kind(lines, item.head);
    }
    items.push_back(std::move(item));
    // The line feed that ends the item belongs to what follows.
    if (pos < text.size()) {
      gap.assign(1, '\n');
      ++pos;
    }
  }
  trailing = std::move(gap);
  return items;
}

// A note whose mark the OCR read as a bullet ("* The fonts are free.") is a
// list of one item that ends its sentence, after a paragraph. An item that
// leaves its sentence open is a list item going on over the page.
bool is_note_read_as_item(const Item& item, const Item& before) {
  if (item.head != FlowKind::list || before.marker || before.tail != FlowKind::paragraph)
    return false;
  const auto lines = lines_of(item.text);
  const std::string_view first = unicode::trim_start(lines.front());
  if (first.empty() || (first[0] != '*' && first[0] != '-' && first[0] != '+'))
    return false;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    if (list_marker(lines[k]))
      return false;
  }
  return !leaves_sentence_open(item.text.substr(*list_marker(lines.front())));
}

// Notes at a page's foot: the paragraphs after its body that open with a
// note mark.
void mark_notes(std::vector<Item>& items) {
  std::size_t page_start = 0;
  for (std::size_t i = 0; i <= items.size(); ++i) {
    if (i < items.size() && !items[i].marker)
      continue;
    std::size_t j = i;
    while (j > page_start &&
           ((items[j - 1].head == FlowKind::paragraph && opens_with_note_mark(items[j - 1].text)) ||
            (j - 1 > page_start && is_note_read_as_item(items[j - 1], items[j - 2]))))
      --j;
    if (j > page_start) {
      for (std::size_t k = j; k < i; ++k)
        items[k].note = true;
    }
    page_start = i + 1;
  }
}

// The last list item's text, from its marker on.
std::string_view last_item_text(std::string_view text) {
  const auto lines = lines_of(text);
  for (std::size_t i = lines.size(); i > 0; --i) {
    if (const auto marker = list_marker(lines[i - 1])) {
      const std::size_t at = static_cast<std::size_t>(lines[i - 1].data() - text.data());
      return text.substr(at + *marker);
    }
  }
  return text;
}

// The column an item's own lines start at, for the lines it takes over.
std::size_t item_content_indent(std::string_view text) {
  const auto lines = lines_of(text);
  for (std::size_t i = lines.size(); i > 0; --i) {
    if (const auto marker = list_marker(lines[i - 1]))
      return *marker;
  }
  return 0;
}

FlowSide side_of(const Item& item, bool as_before) {
  FlowSide side;
  side.kind = as_before ? item.tail : item.head;
  side.text = item.text;
  side.columns = item.columns;
  if (as_before && side.kind == FlowKind::list)
    side.text = last_item_text(item.text);
  if (as_before)
    side.printed = item.printed;
  return side;
}

std::string join_listings(const Item& before, const Item& after) {
  auto first = lines_of(before.text);
  auto second = lines_of(after.text);
  if (before.fenced && first.size() > 1 && is_fence(first.back()))
    first.pop_back();
  if (after.fenced)
    second.erase(second.begin());
  std::string out;
  for (const auto line : first) {
    out.append(line);
    out += '\n';
  }
  for (std::size_t i = 0; i < second.size(); ++i) {
    if (i > 0)
      out += '\n';
    out.append(second[i]);
  }
  return out;
}

std::string join_tables(const Item& before, const Item& after) {
  const auto first = lines_of(before.text);
  const auto second = lines_of(after.text);
  std::string out = before.text;
  // The header row printed again on the new page is no row of the table.
  const bool repeated = table_cells(first.front()) == table_cells(second.front());
  for (std::size_t i = 0; i < second.size(); ++i) {
    if (i == 1 || (i == 0 && repeated))
      continue;
    out += '\n';
    out.append(second[i]);
  }
  return out;
}

std::string join_text(const Item& before, const Item& after, const BookWords& words) {
  if (before.tail != FlowKind::list)
    return join_flowing_text(before.text, after.text, words);
  // The item takes the rest of its text as lines of its own.
  const std::string indent(item_content_indent(before.text), ' ');
  const auto lines = lines_of(unicode::trim_start(after.text));
  std::string continued(lines.front());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    continued += '\n';
    continued += indent;
    continued.append(unicode::trim_start(lines[i]));
  }
  return join_flowing_text(before.text, continued, words);
}

}  // namespace

std::string flow_book_markdown(std::string_view page_marked) {
  std::string trailing;
  std::vector<Item> items = read_items(page_marked, trailing);
  mark_notes(items);
  std::optional<BookWords> words;
  bool joined = false;
  std::optional<std::size_t> before;
  bool across_page = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Item& item = items[i];
    if (item.marker) {
      across_page = across_page || before.has_value();
      continue;
    }
    // A note stays at its page's foot, after the paragraph the page cut.
    if (item.note)
      continue;
    if (before) {
      Item& open = items[*before];
      const FlowJoin join = flow_join(side_of(open, true), side_of(item, false), across_page);
      if (join != FlowJoin::none) {
        if (join == FlowJoin::listing) {
          open.text = join_listings(open, item);
          open.fenced = open.fenced || item.fenced;
        } else if (join == FlowJoin::table) {
          open.text = join_tables(open, item);
        } else {
          if (!words) {
            words.emplace();
            words->add_text(page_marked);
          }
          open.text = join_text(open, item, *words);
          open.tail = item.tail;
          open.printed = item.text;
        }
        item.removed = true;
        joined = true;
        across_page = false;
        continue;
      }
    }
    before = i;
    across_page = false;
  }
  if (!joined)
    return std::string(page_marked);
  std::string out;
  out.reserve(page_marked.size());
  for (const Item& item : items) {
    if (item.removed)
      continue;
    out += item.gap;
    out += item.text;
  }
  out += trailing;
  return out;
}

}  // namespace nimbrel::pdf
