#pragma once
// The Library screen's list: every conversion that still has something to
// open or show (an editable session, an interrupted preparation with its
// checkpoint, or a generated book), newest first. Built in memory from the
// history rows, the library rows and the session listing; writes nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pdf/preview/session_summary.hpp"
#include "storage/database/database_manager.hpp"

namespace nimbrel::storage {

// What the merge needs of the preview sessions. The session module provides
// the real listing; tests give their own summaries.
struct EditableBookSource {
  // Every session on disk, newest updated_at first (stable).
  std::function<AppResult<std::vector<preview::PreviewSessionSummary>>()> list_editable_books;
  // Whether the history id has a preparation checkpoint on disk.
  std::function<bool(const std::string& history_id)> has_pending_checkpoint;
};

// The source the get_pdf_history_items command uses. Until the session module
// installs its listing, no session is listed and checkpoints are looked up in
// the sessions folder.
EditableBookSource editable_book_source();
void set_editable_book_source(EditableBookSource source);

Result<std::vector<PdfHistoryItem>, std::string> get_pdf_history_items(
    DatabaseManager& db, const EditableBookSource& sessions, std::optional<std::int64_t> limit);

}  // namespace nimbrel::storage
