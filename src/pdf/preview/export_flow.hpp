#pragma once
// The export's book text runs on over the page turns: the blocks that go into
// the book, in book order, with a paragraph, a list item, a listing or a
// table that a page or column break cut made one block again. The page files
// keep every block as the OCR read it on its page.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::preview {

// A block as the export writes it: its page, its kind at creation, its
// trimmed `export_html`, and the export's chapter line before it (empty for
// none).
struct ExportedBlock {
  std::uint64_t page_index = 0;
  std::string_view kind;
  std::string html;
  std::string chapter_line;
};

// Joins, in place, each block with the next one that goes on with it; the
// joined block takes the place of the first, and a note left at a page's
// foot stays after it. Nothing joins across a chapter line, a heading, a new
// list, a picture, a formula or a block quote.
void flow_exported_blocks(std::vector<ExportedBlock>& blocks);

}  // namespace nimbrel::preview
