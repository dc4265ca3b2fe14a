#include "infrastructure/logging.hpp"
#include "infrastructure/settings.hpp"
#include "pdf/preview/preview_commands.hpp"
#include "pdf/preview/session_export.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "pdf/preview/session_snapshots.hpp"
#include "storage/database/database_manager.hpp"

namespace nimbrel::preview {
namespace {

// The file the session's earlier export wrote, as its history row records
// it; none when that cannot be told, and then the book takes a free name.
std::optional<std::string> own_book_of_session(storage::DatabaseManager& db,
                                               const std::string& session_id) {
  auto manifest = read_preview_manifest(session_id);
  if (!manifest)
    return std::nullopt;
  auto own = db.own_book_file(manifest->history_id);
  if (!own)
    return std::nullopt;
  return std::move(own).value();
}

}  // namespace

Result<ConversionResult, std::string> finalize_pdf_preview(storage::DatabaseManager& db,
                                                           const UserSettingsState& user_settings,
                                                           Opener* opener,
                                                           const FinalizePreviewRequest& request) {
  // Read once: a change of the export folder during the build does not move this book.
  const UserSettings settings = settings_snapshot(user_settings);
  const std::string session_id = request.session_id;
  const auto writing = lock_session_for_writing(session_id);

  auto exported = finalize_preview_export(session_id, settings.output_directory,
                                          own_book_of_session(db, session_id));
  if (!exported)
    return fail(exported.error().display());
  const PreviewSessionManifest& manifest = exported->manifest;
  const ExportedBook& book = exported->book;

  // Back to ready so the book can be edited and exported again; that write's
  // own failure would only hide the error that matters.
  const auto undo = [&](const AppError& e) -> Result<ConversionResult, std::string> {
    (void)mark_session_ready(session_id);
    return fail(e.display());
  };
  // The history row and the library row change together or not at all: a
  // process killed in between would leave a "success" with no book to show.
  // Each failure leaves what the steps before it wrote, as the single writes did.
  const auto recorded = db.in_one_transaction([&](storage::DatabaseManager& tx) -> AppResult<void> {
    if (auto titled = tx.update_conversion_title(manifest.history_id, manifest.title); !titled)
      return titled;
    if (auto done = tx.update_conversion_history(manifest.history_id, book.file_path, book.filename,
                                                 "success", std::nullopt);
        !done)
      return done;
    if (auto filed = tx.upsert_ebook_for_conversion(manifest.history_id, manifest.title,
                                                    book.file_path, book.filename);
        !filed) {
      (void)tx.update_conversion_history(manifest.history_id, std::nullopt, std::nullopt, "preview",
                                         std::nullopt);
      return std::move(filed).error();
    }
    return {};
  });
  if (!recorded)
    return undo(recorded.error());
  if (auto committed = commit_exported_session(session_id); !committed)
    return fail(committed.error().display());

  if (opener != nullptr)
    reveal_output_if_enabled(*opener, settings, book.file_path);
  return ConversionResult{true, "EPUB generated successfully", book.file_path, book.filename};
}

}  // namespace nimbrel::preview
