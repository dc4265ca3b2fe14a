/*
 * Returns one page, by index, in the form inline_preview_images gives it; a failure reaches the
 * caller as its display text.
 */
#include "pdf/preview/page_reading.hpp"
#include "pdf/preview/preview_commands.hpp"

namespace nimbrel::preview {

Result<PreviewPage, std::string> get_pdf_preview_page(const std::string& session_id,
                                                      std::uint64_t page_index) {
  auto page = inline_preview_images(session_id, page_index);
  if (!page)
    return fail(page.error().display());
  return std::move(page).value();
}

}  // namespace nimbrel::preview
