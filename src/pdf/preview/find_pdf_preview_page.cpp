/*
 * Looks up the index of the page that carries a source page number; a failure comes back as
 * display text.
 */
#include "pdf/preview/preview_commands.hpp"

namespace nimbrel::preview {

Result<std::uint64_t, std::string> find_pdf_preview_page(const std::string& session_id,
                                                         std::uint32_t source_page_number) {
  auto index = find_preview_page(session_id, source_page_number);
  if (!index)
    return fail(index.error().display());
  return *index;
}

}  // namespace nimbrel::preview
