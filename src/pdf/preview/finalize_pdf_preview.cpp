#include "infrastructure/logging.hpp"
#include "infrastructure/session_root.hpp"
#include "infrastructure/settings.hpp"
#include "pdf/preview/exported_book.hpp"
#include "pdf/preview/preview_commands.hpp"
#include "pdf/preview/session_export.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "pdf/preview/session_snapshots.hpp"
#include "storage/database/database_manager.hpp"

namespace nimbrel::preview {
namespace {

void write_note(std::string_view session_id, const ExportedBookNote& note) {
  if (auto written = write_exported_book_note(session_id, note); !written)
    logging::get("nimbrel")->warn("Failed to update the exported book of session {}: {}",
                                  session_id, written.error().display());
}

// A failure that finalize reports stays one. The book takes its name only
// once everything else holds, so a failure leaves it out of the export
// folder (its temporary goes with the failure) and only the note's word of
// it is taken back here; should a book of this export be in place all the
// same, it leaves the folder, unless it is the session's own file, whose
// rows still name it. A note that cannot be rewritten (a full disk) goes,
// so that no opening files the book behind the user's back.
// `earlier` is what the note named as publishing before this export: a book
// this export did not write is none of its business.
void withdraw_book(std::string_view session_id, const std::optional<std::string>& own_file,
                   const std::optional<PublishingBook>& earlier) {
  auto note = read_exported_book_note(session_id);
  if (!note || !note->publishing || note->publishing == earlier)
    return;
  auto log = logging::get("nimbrel");
  const BookFileIdentity book = note->publishing->file;
  note->publishing.reset();
  if (identity_of_file(book.path) == book) {
    if (own_file && *own_file == book.path) {
      note->written = book;
    } else if (std::error_code ec; !std::filesystem::remove(book.path, ec) && ec) {
      log->warn("Failed to remove the book {} that was not filed: {}", book.path, ec.message());
    }
  }
  if (auto written = write_exported_book_note(session_id, *note); !written) {
    log->warn("Failed to update the exported book of session {}: {}", session_id,
              written.error().display());
    if (auto dir = preview_session_dir(session_id)) {
      std::error_code ec;
      std::filesystem::remove(*dir / kExportedBookFileName, ec);
    }
  }
}

// Filed: from now on this is the file the session's next export may replace.
void note_filed(std::string_view session_id) {
  if (auto note = read_exported_book_note(session_id); note && note->publishing) {
    note->written = note->publishing->file;
    note->publishing.reset();
    write_note(session_id, *note);
  }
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
  // Held from the first read to the end: no opening restores the working
  // copy, and no save changes it, while its book is made and filed.
  const auto exporting = lock_session_for_export(session_id);
  if (!exporting)
    return fail(exporting.error().display());
  const std::optional<std::string> own_file = own_book_of_session(db, session_id);
  const auto noted = read_exported_book_note(session_id);
  const std::optional<PublishingBook> earlier = noted ? noted->publishing : std::nullopt;

  bool stopped = false;
  const auto goes_on = [&](ExportStep step) {
    stopped = go_on && !go_on(step);
    return !stopped;
  };
  const auto stop = [] { return AppError::internal(std::string(kExportStopped)); };
  bool committed = false;
  // Before the book takes its name: the session first, whose failure leaves
  // no rows to take back; then the history row and the library row, which
  // change together or not at all (a process killed in between would leave
  // a "success" with no book to show). A failure of either leaves the
  // session's earlier book and rows as they were.
  const FileBook file = [&](const PreviewSessionManifest& manifest, const ExportedBook& book,
                            const std::string& waiting) -> AppResult<void> {
    if (!committed) {
      const auto commit_goes_on = [&](CommitStep step) {
        return goes_on(step == CommitStep::committed_retaken ? ExportStep::committed_retaken
                                                             : ExportStep::draft_removed);
      };
      if (auto done = commit_exported_session(session_id, commit_goes_on); !done)
        return stopped ? stop() : std::move(done).error();
      committed = true;
      if (!goes_on(ExportStep::session_committed))
        return stop();
    }
    if (auto recorded = record_exported_book(db, manifest.history_id, manifest.title,
                                             book.file_path, book.filename, waiting);
        !recorded)
      return recorded;
    if (!goes_on(ExportStep::rows_recorded))
      return stop();
    return {};
  };
  auto exported =
      finalize_preview_export(session_id, settings.output_directory, own_file, go_on, file);
  if (!exported) {
    if (exported.error().message != kExportStopped)
      withdraw_book(session_id, own_file, earlier);
    return fail(exported.error().display());
  }
  const ExportedBook& book = exported->book;
  note_filed(session_id);

  if (opener != nullptr)
    reveal_output_if_enabled(*opener, settings, book.file_path);
  return ConversionResult{true, "EPUB generated successfully", book.file_path, book.filename};
}

}  // namespace nimbrel::preview
