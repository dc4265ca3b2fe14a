/*
 * Fetches the session summaries from list_preview_sessions, handing the database pointer on
 * unchecked, and turns a failure into display text.
 */
#include "pdf/preview/preview_commands.hpp"
#include "pdf/preview/session_lists.hpp"

namespace nimbrel::preview {

Result<std::vector<PreviewSessionSummary>, std::string> list_pdf_preview_sessions(
    storage::DatabaseManager* db) {
  auto sessions = list_preview_sessions(db);
  if (!sessions)
    return fail(sessions.error().display());
  return std::move(sessions).value();
}

}  // namespace nimbrel::preview
