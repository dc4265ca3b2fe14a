#include "infrastructure/logging.hpp"
#include "infrastructure/settings.hpp"
#include "pdf/preview/exported_book.hpp"
#include "pdf/preview/preview_commands.hpp"
#include "pdf/preview/session_export.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "pdf/preview/session_snapshots.hpp"
#include "storage/database/database_manager.hpp"

namespace nimbrel::preview {
namespace {

// A failure that finalize reports leaves the book where it lies without its
// rows, as the user is told; a later opening does not file it behind their back.
void forget_publishing(std::string_view session_id) {
  auto note = read_exported_book_note(session_id);
  if (!note || !note->publishing)
    return;
  note->publishing.reset();
  if (auto written = write_exported_book_note(session_id, *note); !written)
    logging::get("nimbrel")->warn("Failed to update the exported book of session {}: {}",
                                  session_id, written.error().display());
}

}  // namespace

Result<ConversionResult, std::string> finalize_pdf_preview(storage::DatabaseManager& db,
                                                           const UserSettingsState& user_settings,
                                                           Opener* opener,
                                                           const FinalizePreviewRequest& request,
                                                           const ExportSeam& go_on) {
  // Read once: a change of the export folder during the build does not move this book.
  const UserSettings settings = settings_snapshot(user_settings);
  const std::string session_id = request.session_id;
  const auto writing = lock_session_for_writing(session_id);

  auto exported = finalize_preview_export(session_id, settings.output_directory,
                                          own_book_of_session(db, session_id), go_on);
  if (!exported) {
    if (exported.error().message != kExportStopped)
      forget_publishing(session_id);
    return fail(exported.error().display());
  }
  const PreviewSessionManifest& manifest = exported->manifest;
  const ExportedBook& book = exported->book;

  // Back to ready so the book can be edited and exported again; that write's
  // own failure would only hide the error that matters.
  const auto undo = [&](const AppError& e) -> Result<ConversionResult, std::string> {
    forget_publishing(session_id);
    (void)mark_session_ready(session_id);
    return fail(e.display());
  };
  // The history row and the library row change together or not at all: a
  // process killed in between would leave a "success" with no book to show.
  if (auto recorded = record_exported_book(db, manifest.history_id, manifest.title, book.file_path,
                                           book.filename);
      !recorded)
    return undo(recorded.error());
  if (go_on && !go_on(ExportStep::rows_recorded))
    return fail(AppError::internal(std::string(kExportStopped)).display());
  bool stopped = false;
  const auto commit_goes_on = [&](CommitStep step) {
    stopped = go_on && !go_on(step == CommitStep::committed_retaken ? ExportStep::committed_retaken
                                                                    : ExportStep::draft_removed);
    return !stopped;
  };
  if (auto committed = commit_exported_session(session_id, commit_goes_on); !committed) {
    if (stopped)
      return fail(AppError::internal(std::string(kExportStopped)).display());
    forget_publishing(session_id);
    return fail(committed.error().display());
  }
  if (go_on && !go_on(ExportStep::session_committed))
    return fail(AppError::internal(std::string(kExportStopped)).display());
  // Filed: from now on this is the file the session's next export may replace.
  if (auto note = read_exported_book_note(session_id); note && note->publishing) {
    note->written = note->publishing->file;
    note->publishing.reset();
    if (auto written = write_exported_book_note(session_id, *note); !written)
      logging::get("nimbrel")->warn("Failed to update the exported book of session {}: {}",
                                    session_id, written.error().display());
  }

  if (opener != nullptr)
    reveal_output_if_enabled(*opener, settings, book.file_path);
  return ConversionResult{true, "EPUB generated successfully", book.file_path, book.filename};
}

}  // namespace nimbrel::preview
