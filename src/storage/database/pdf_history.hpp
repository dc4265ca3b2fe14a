#pragma once
// The Library screen's list: every conversion that still has something to
// open or show (an editable session, an interrupted preparation with its
// checkpoint, or a generated book), newest first. Built in memory from the
// history rows, the library rows and the session listing; writes nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/preview_session_records.hpp"
#include "storage/database/database_manager.hpp"

namespace nimbrel::storage {

// What the merge needs of the preview sessions. The session module provides
// the real listing; tests give their own summaries.
struct EditableBookSource {
  // Every session on disk, newest updated_at first (stable). Runs beside the
  // two table reads.
  std::function<AppResult<std::vector<preview::PreviewSessionSummary>>()> list_editable_books;
  // For each history id, whether it has a preparation checkpoint on disk; one
  // answer per id, in their order. Asked once per call, for every row without
  // a session.
  std::function<std::vector<bool>(const std::vector<std::string_view>& history_ids)>
      pending_checkpoints;
};

// The source the get_pdf_history_items command uses. Until the session module
// installs its listing, no session is listed and checkpoints are looked up in
// the sessions folder.
EditableBookSource editable_book_source();
void set_editable_book_source(EditableBookSource source);

// How long the steps of one call took, for the benchmark's breakdown.
struct HistoryStepTimes {
  // The three sources, read side by side.
  double sources_ms = 0;
  // The lookups on disk: the checkpoints of rows without a session and the books' files.
  double checks_ms = 0;
  // The rest: the two indexes, the items, the sort.
  double merge_ms = 0;
};

Result<std::vector<PdfHistoryItem>, std::string> get_pdf_history_items(
    DatabaseManager& db, const EditableBookSource& sessions, std::optional<std::int64_t> limit,
    HistoryStepTimes* times = nullptr);

}  // namespace nimbrel::storage
