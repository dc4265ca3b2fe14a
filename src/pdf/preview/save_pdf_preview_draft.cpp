/*
 * Saves a session's draft while its editing lock is held until the return; a refused lock ends the
 * call before the save, and errors become display text.
 */
#include "pdf/preview/preview_commands.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "pdf/preview/session_snapshots.hpp"

namespace nimbrel::preview {

Result<PreviewSessionSummary, std::string> save_pdf_preview_draft(const std::string& session_id) {
  const auto writing = lock_session_for_editing(session_id);
  if (!writing)
    return fail(writing.error().display());
  auto summary = save_preview_draft(session_id);
  if (!summary)
    return fail(summary.error().display());
  return std::move(summary).value();
}

}  // namespace nimbrel::preview
