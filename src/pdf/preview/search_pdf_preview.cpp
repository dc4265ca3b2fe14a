/*
 * Searches one session's preview, takes no lock of its own here, and hands errors back as display
 * text.
 */
#include "pdf/preview/preview_commands.hpp"

namespace nimbrel::preview {

Result<std::vector<PreviewSearchMatch>, std::string> search_pdf_preview(
    const std::string& session_id, const std::string& query) {
  auto hits = search_preview(session_id, query);
  if (!hits)
    return fail(hits.error().display());
  return std::move(hits).value();
}

}  // namespace nimbrel::preview
