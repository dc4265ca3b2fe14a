/*
 * Discards a preview session, then marks its conversion history row as failed with
 * "preview_discarded". The row's id comes from the discarded session's manifest.
 */
#include "pdf/preview/preview_commands.hpp"
#include "pdf/preview/session_snapshots.hpp"
#include "storage/database/database_manager.hpp"

namespace nimbrel::preview {

Result<void, std::string> discard_pdf_preview(storage::DatabaseManager& db,
                                              const std::string& session_id) {
  // A bad id fails here, before any history row is touched.
  auto manifest = discard_preview_session(session_id);
  if (!manifest)
    return fail(manifest.error().display());
  // An error here is returned although the session has already been discarded.
  if (auto row = db.update_conversion_history(manifest->history_id, std::nullopt, std::nullopt,
                                              "failed", std::string("preview_discarded"));
      !row)
    return fail(row.error().display());
  return {};
}

}  // namespace nimbrel::preview
