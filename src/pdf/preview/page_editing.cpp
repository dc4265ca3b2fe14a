/*
 * Saves an edited page into a session, searches the plain text of its pages, and finds a page by
 * its source page number. Each of the three reads the manifest first, and its page_count bounds
 * the pages they touch. A save compares the sent blocks with the stored ones before it writes
 * anything, then writes the page and lastly the manifest. Search and lookup walk the pages in
 * index order and write nothing.
 */
#include "pdf/preview/page_editing.hpp"

#include <fmt/format.h>

#include "infrastructure/unicode_text.hpp"
#include "pdf/preview/html_sanitizer.hpp"
#include "pdf/preview/ocr_checkpoint.hpp"
#include "pdf/preview/session_manifest.hpp"

namespace nimbrel::preview {
namespace {

// Lines at line feeds, a carriage return before one dropped; no empty line
// after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last)
      end = text.size();
    auto line = text.substr(start, end - start);
    // Only a carriage return that stands before a line feed goes; one that ends the text without a
    // line feed stays in the line.
    if (!last && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    // After an unterminated last line this is size + 1, which ends the loop: "a\r\nb" gives "a"
    // and "b", and "a\n" gives "a" alone.
    start = end + 1;
  }
  return lines;
}

}  // namespace

AppResult<void> save_preview_page(const SavePreviewPageRequest& request) {
  auto manifest = read_preview_manifest(request.session_id);
  if (!manifest)
    return std::move(manifest).error();
  if (manifest->status != PreviewSessionStatus::ready)
    return AppError::bad_request("Preview session is not editable");
  const auto& page = request.page;
  if (page.page_index >= manifest->page_count)
    return AppError::bad_request("Preview page is out of range");
  auto stored = load_preview_page(request.session_id, page.page_index);
  if (!stored)
    return std::move(stored).error();
  // Equal counts keep the index i below valid in both lists.
  if (stored->blocks.size() != page.blocks.size())
    return AppError::bad_request("Preview block count changed");
  for (std::size_t i = 0; i < page.blocks.size(); ++i) {
    const auto& sent = page.blocks[i];
    // Blocks are compared position by position, so a reordered list is refused even when it holds
    // the same ids.
    if (sent.id != stored->blocks[i].id || sent.order != stored->blocks[i].order)
      return AppError::bad_request("Preview block identity changed");
    // What the editor sends is the browser's serialisation of the page, so
    // the blocks are judged on their markup; what the text says plays no part.
    if (stored_block_fault(sent) != StoredBlockFault::none)
      return AppError::bad_request("Invalid preview block content");
  }
  // The page goes first, so a failed page write leaves the manifest as it was.
  if (auto written = write_preview_page(request.session_id, page); !written)
    return written;
  manifest->updated_at = unix_now();
  return write_preview_manifest(*manifest);
}

AppResult<std::vector<PreviewSearchMatch>> search_preview(std::string_view session_id,
                                                          std::string_view query) {
  auto manifest = read_preview_manifest(session_id);
  if (!manifest)
    return std::move(manifest).error();
  const std::string needle = unicode::to_lower(unicode::trim(query));
  std::vector<PreviewSearchMatch> hits;
  // An empty needle would be found at the same offset for ever, as the search below moves on by
  // the needle's length.
  if (needle.empty())
    return hits;
  const PreviewPageReader pages(session_id);
  for (std::uint64_t index = 0; index < manifest->page_count; ++index) {
    auto page = pages.load(index);
    // One unreadable page fails the whole search, even an excluded one, since that flag is known
    // only after loading.
    if (!page)
      return std::move(page).error();
    if (page->excluded)
      continue;
    for (const auto& block : page->blocks) {
      for (const auto line : split_lines(block.plain_text)) {
        const std::string lower = unicode::to_lower(line);
        // Matches don't overlap: "aa" in "aaaa" is found at 0 and 2.
        for (auto at = lower.find(needle); at != std::string::npos;
             at = lower.find(needle, at + needle.size())) {
          hits.push_back({index, page->source_page_number, block.id, block.order,
                          std::string(unicode::trim(line)), at, needle.size()});
        }
      }
    }
  }
  return hits;
}

AppResult<std::uint64_t> find_preview_page(std::string_view session_id,
                                           std::uint32_t source_page_number) {
  auto manifest = read_preview_manifest(session_id);
  if (!manifest)
    return std::move(manifest).error();
  const PreviewPageReader pages(session_id);
  for (std::uint64_t index = 0; index < manifest->page_count; ++index) {
    auto page = pages.load(index);
    if (!page)
      return std::move(page).error();
    // Excluded pages are found too, and the lowest index wins where several pages share a number.
    if (page->source_page_number == source_page_number)
      return index;
  }
  return AppError::not_found(
      fmt::format("PDF page {} is not part of this book", source_page_number));
}

}  // namespace nimbrel::preview
