/*
 * Joins exported blocks that belong together but were split, mostly by a page break: paragraphs,
 * list items, listings and tables. Each block is first summed up as a Flow, then the notes at each
 * page's foot are marked, and a walk asks pdf::flow_join whether a block goes on from the last one
 * kept open. Joined HTML gathers in the earlier block, and the later one is dropped at the end.
 * flows[i] describes blocks[i] throughout, so no block may move before the walk is over. The HTML
 * is handled by plain string search, which the checks in flow_of prepare for.
 */
#include "pdf/preview/export_flow.hpp"

#include <optional>

#include "infrastructure/unicode_text.hpp"
#include "pdf/page_flow.hpp"

namespace nimbrel::preview {
namespace {

using pdf::FlowJoin;
using pdf::FlowKind;
using pdf::FlowSide;

// Whether `html` opens with the tag `name` ("<p>", "<p class=…>").
bool opens_with(std::string_view html, std::string_view name) {
  // The size test keeps the look at the character after the name in range, and that character
  // tells "<p>" from "<pre>".
  if (html.size() <= name.size() + 1 || html[0] != '<' || html.substr(1, name.size()) != name)
    return false;
  const char after = html[name.size() + 1];
  return after == '>' || after == ' ' || after == '\n' || after == '\t';
}

// Counts opening tags only, since a closing one has "/" where the name should start:
// "<p>a</p><p>b</p>" gives 2 for "p".
std::size_t count_tags(std::string_view html, std::string_view name) {
  std::size_t count = 0;
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1))
    count += opens_with(html.substr(at), name) ? 1 : 0;
  return count;
}

// One element of that name holds the whole block.
bool is_single(std::string_view html, std::string_view name) {
  const std::string close = "</" + std::string(name) + ">";
  // The count refuses "<p>a</p><p>b</p>", which opens and ends rightly but is two elements.
  return opens_with(html, name) && html.ends_with(close) && count_tags(html, name) == 1;
}

// The words a block shows: tags dropped, a superscript's note mark with
// them, the common references read.
std::string plain_of(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      if (opens_with(html.substr(i), "sup")) {
        const std::size_t close = html.find("</sup>", i);
        if (close != std::string_view::npos) {
          i = close + 6;
          continue;
        }
      }
      const std::size_t end = html.find('>', i);
      // A "<" that is not closed ends the text there.
      if (end == std::string_view::npos)
        break;
      i = end + 1;
      continue;
    }
    if (c == '&') {
      const std::size_t end = html.find(';', i);
      // A reference is short, so a ";" further off belongs to the sentence: in "AT&T and others;"
      // the "&" stays as it is. Unknown names stay as written, other numeric references become a
      // blank.
      if (end != std::string_view::npos && end - i <= 10) {
        const std::string_view entity = html.substr(i + 1, end - i - 1);
        if (entity == "amp")
          out += '&';
        else if (entity == "lt")
          out += '<';
        else if (entity == "gt")
          out += '>';
        else if (entity == "quot")
          out += '"';
        else if (entity == "apos" || entity == "#39")
          out += '\'';
        else if (entity == "nbsp")
          out += ' ';
        else if (entity.starts_with('#'))
          out += ' ';
        else
          out.append(html.substr(i, end - i + 1));
        i = end + 1;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// What the walk knows of the block at the same index. `note` blocks are passed over but kept,
// `removed` ones have been joined into an earlier block.
struct Flow {
  FlowKind kind = FlowKind::other;
  std::string text;     // the plain words the judges read
  std::string printed;  // after a join: the last piece as one block was printed
  std::size_t columns = 0;
  bool note = false;
  bool removed = false;
};

// The cells of the first row of a table's HTML.
std::size_t first_row_cells(std::string_view html) {
  const std::size_t row = html.find("<tr");
  if (row == std::string_view::npos)
    return 0;
  const std::size_t end = html.find("</tr>", row);
  const std::string_view cells =
      html.substr(row, end == std::string_view::npos ? html.npos : end - row);
  // A cell spanning several columns counts once.
  return count_tags(cells, "th") + count_tags(cells, "td");
}

// Headings, images and shapes not recognised stay `other`. Code and tables carry no text, since
// their joins work on the HTML alone.
Flow flow_of(const ExportedBlock& block) {
  Flow flow;
  const std::string_view html = block.html;
  if (block.kind == "heading" || block.kind == "image")
    return flow;
  if (is_single(html, "p")) {
    flow.text = plain_of(html);
    // A paragraph of pictures alone (a formula, a figure) stops the flow.
    if (!unicode::trim(flow.text).empty())
      flow.kind = FlowKind::paragraph;
  } else if (is_single(html, "pre")) {
    flow.kind = FlowKind::code;
  } else if (opens_with(html, "table") && html.ends_with("</table>")) {
    flow.kind = FlowKind::table;
    flow.columns = first_row_cells(html);
  } else if ((opens_with(html, "ul") && html.ends_with("</ul>")) ||
             (opens_with(html, "ol") && html.ends_with("</ol>"))) {
    flow.kind = FlowKind::list;
    // Only the last item can go on in the next block, so only its words are kept for judging.
    const std::size_t last = html.rfind("<li");
    flow.text = plain_of(html.substr(last == std::string_view::npos ? 0 : last));
  }
  return flow;
}

// A note whose mark the OCR read as a bullet ("* The fonts are free.") is a
// bulleted list of one item that ends its sentence, after a paragraph. An
// item that leaves its sentence open is a list item going on over the page.
bool is_note_read_as_item(const ExportedBlock& block, const Flow& flow, const Flow& before) {
  return flow.kind == FlowKind::list && before.kind == FlowKind::paragraph &&
         opens_with(block.html, "ul") && count_tags(block.html, "li") == 1 &&
         !pdf::leaves_sentence_open(flow.text);
}

// Notes at a page's foot: the paragraphs after its body that open with a
// note mark.
void mark_notes(const std::vector<ExportedBlock>& blocks, std::vector<Flow>& flows) {
  std::size_t start = 0;
  // Goes one step past the end so that the last page is closed by the same code; blocks start to i
  // - 1 are one page.
  for (std::size_t i = 0; i <= blocks.size(); ++i) {
    if (i < blocks.size() && blocks[i].page_index == blocks[start].page_index)
      continue;
    std::size_t j = i;
    while (j > start &&
           ((flows[j - 1].kind == FlowKind::paragraph &&
             pdf::opens_with_note_mark(flows[j - 1].text)) ||
            (j - 1 > start && is_note_read_as_item(blocks[j - 1], flows[j - 1], flows[j - 2]))))
      --j;
    // When the walk back reaches the page's first block, everything on it looks like a note and
    // nothing is marked; otherwise the whole page would be passed over. A body paragraph and two
    // notes mark two blocks, the two notes alone none.
    if (j > start) {
      for (std::size_t k = j; k < i; ++k)
        flows[k].note = true;
    }
    start = i;
  }
}

std::string_view inner_of(std::string_view html, std::string_view name) {
  const std::size_t open = html.find('>');
  // The closing tag is the name plus three characters and must end the HTML: "<p>ab</p>" has 9, so
  // it starts at 5 and "ab" is returned.
  const std::size_t close = html.size() - name.size() - 3;
  return html.substr(open + 1, close - open - 1);
}

// The first paragraph's opening tag stays with its attributes; the second's is dropped.
std::string join_paragraphs(std::string_view before, std::string_view after,
                            const pdf::BookWords& words) {
  const std::string_view first = before.substr(0, before.size() - 4);  // without "</p>"
  std::string out = pdf::join_flowing_text(first, inner_of(after, "p"), words);
  out += "</p>";
  return out;
}

// The continuation becomes the last item's own text.
std::string join_item(std::string_view list, std::string_view after, const pdf::BookWords& words) {
  std::size_t at = list.rfind("</li>");
  if (at == std::string_view::npos)
    return std::string(list);
  const std::string_view inside = unicode::trim_end(list.substr(0, at));
  // Where the item's text sits in a paragraph, the continuation goes inside it, before "</p>".
  // `inside` starts where the list does, so its length is also a position in the list.
  if (inside.ends_with("</p>"))
    at = static_cast<std::size_t>(inside.size()) - 4;
  std::string out = pdf::join_flowing_text(list.substr(0, at), inner_of(after, "p"), words);
  out.append(list.substr(at));
  return out;
}

// "<pre><code>a</code></pre>" and the same with "b" become one listing of the lines "a" and "b",
// closed by the second one's tags. Without code elements on both sides the two are put one after
// the other.
std::string join_listings(std::string_view before, std::string_view after) {
  const std::size_t close = before.rfind("</code>");
  const std::size_t open = after.find("<code");
  if (close == std::string_view::npos || open == std::string_view::npos)
    return std::string(before) + std::string(after);
  const std::size_t content = after.find('>', open);
  std::string out(before.substr(0, close));
  if (!out.ends_with('\n'))
    out += '\n';
  out.append(after.substr(content + 1));
  return out;
}

// The rows of a table's HTML, as written.
std::vector<std::string_view> rows_of(std::string_view html) {
  std::vector<std::string_view> rows;
  std::size_t at = html.find("<tr");
  while (at != std::string_view::npos) {
    const std::size_t end = html.find("</tr>", at);
    // A row cut off before its "</tr>" is left out and ends the list.
    if (end == std::string_view::npos)
      break;
    rows.push_back(html.substr(at, end + 5 - at));
    at = html.find("<tr", end);
  }
  return rows;
}

// Header cells become body cells with their attributes kept: only "<th" is replaced, the rest is
// copied. The opens_with test leaves "<thead" alone.
std::string body_row(std::string_view row) {
  std::string out;
  std::size_t i = 0;
  while (i < row.size()) {
    if (row.substr(i).starts_with("<th") && opens_with(row.substr(i), "th")) {
      out += "<td";
      i += 3;
    } else if (row.substr(i).starts_with("</th>")) {
      out += "</td>";
      i += 5;
    } else {
      out += row[i++];
    }
  }
  return out;
}

std::string join_tables(std::string_view before, std::string_view after) {
  const auto first = rows_of(before);
  const auto second = rows_of(after);
  const bool has_head = after.find("<thead") != std::string_view::npos;
  std::string out(before.substr(0, before.rfind("</table>")));
  // A table ending in a body has that body reopened; one without, such as a header alone, gets a
  // new one. Both are closed again below.
  const bool body_open = out.ends_with("</tbody>\n") || out.ends_with("</tbody>");
  if (body_open)
    out.erase(out.rfind("</tbody>"));
  else
    out += "<tbody>\n";
  for (std::size_t i = 0; i < second.size(); ++i) {
    // Compared as plain words, so different markup doesn't hide a repeated header. A first row
    // that differs is kept, as an ordinary row because it now stands in the body.
    if (i == 0 && has_head) {
      // The header row printed again on the new page is no row of the table.
      if (!first.empty() &&
          unicode::trim(plain_of(first.front())) == unicode::trim(plain_of(second.front())))
        continue;
      out += body_row(second[i]);
    } else {
      out.append(second[i]);
    }
    out += '\n';
  }
  out += "</tbody>\n</table>";
  return out;
}

}  // namespace

void flow_exported_blocks(std::vector<ExportedBlock>& blocks) {
  std::vector<Flow> flows;
  flows.reserve(blocks.size());
  for (const auto& block : blocks)
    flows.push_back(flow_of(block));
  // Needs every Flow ready, since a block is judged with its neighbours on the page.
  mark_notes(blocks, flows);
  // Filled from all blocks at the first join of running text, so a book without one skips that
  // pass.
  std::optional<pdf::BookWords> words;
  // The last block that was neither a note nor joined. Notes don't move it, so a paragraph can go
  // on past the notes at the page's foot.
  std::optional<std::size_t> before;
  bool joined = false;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (flows[i].note)
      continue;
    // A block that opens a chapter is not joined to what came before; it becomes the open block
    // itself.
    if (before && blocks[i].chapter_line.empty()) {
      ExportedBlock& open = blocks[*before];
      Flow& open_flow = flows[*before];
      const bool across_page = open.page_index != blocks[i].page_index;
      const FlowJoin join = pdf::flow_join(
          FlowSide{open_flow.kind, open_flow.text, open_flow.columns, open_flow.printed},
          FlowSide{flows[i].kind, flows[i].text, flows[i].columns, {}}, across_page);
      if (join != FlowJoin::none) {
        if (join == FlowJoin::listing) {
          open.html = join_listings(open.html, blocks[i].html);
        } else if (join == FlowJoin::table) {
          open.html = join_tables(open.html, blocks[i].html);
        } else {
          if (!words) {
            words.emplace();
            for (const auto& block : blocks)
              words->add_text(plain_of(block.html));
          }
          if (open_flow.kind == FlowKind::list) {
            open.html = join_item(open.html, blocks[i].html, *words);
            // Joined from the two texts, because reading the whole list's HTML again would bring
            // in the earlier items.
            open_flow.text = pdf::join_flowing_text(open_flow.text, flows[i].text, *words);
          } else {
            open.html = join_paragraphs(open.html, blocks[i].html, *words);
            open_flow.text = plain_of(open.html);
          }
          // Text holds everything joined so far, this only the newest piece: "a b" followed by "c"
          // leaves "c" here.
          open_flow.printed = flows[i].text;
        }
        // The joined block is of the page it ends on, for the next break.
        open.page_index = blocks[i].page_index;
        flows[i].removed = true;
        joined = true;
        // Leaves `before` where it is, so a third piece joins the same block.
        continue;
      }
    }
    before = i;
  }
  if (!joined)
    return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (flows[i].removed)
      continue;
    // `kept` never passes i, so a move overwrites only blocks already dealt with; the test avoids
    // moving a block onto itself. With the middle one of three removed, block 2 moves to 1 and the
    // size becomes 2.
    if (kept != i)
      blocks[kept] = std::move(blocks[i]);
    ++kept;
  }
  blocks.resize(kept);
}

}  // namespace nimbrel::preview
