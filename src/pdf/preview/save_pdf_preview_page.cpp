/*
 * Saves one page while the editing lock of the session named in the request is held; errors become
 * display text.
 */
#include "pdf/preview/preview_commands.hpp"
#include "pdf/preview/session_leftovers.hpp"

namespace nimbrel::preview {

Result<void, std::string> save_pdf_preview_page(const SavePreviewPageRequest& request) {
  const auto writing = lock_session_for_editing(request.session_id);
  if (!writing)
    return fail(writing.error().display());
  if (auto saved = save_preview_page(request); !saved)
    return fail(saved.error().display());
  return {};
}

}  // namespace nimbrel::preview
