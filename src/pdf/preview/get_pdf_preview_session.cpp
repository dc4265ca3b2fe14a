#include <sys/stat.h>

#include "infrastructure/session_root.hpp"
#include "pdf/preview/book_settings.hpp"
#include "pdf/preview/exported_book.hpp"
#include "pdf/preview/ocr_checkpoint.hpp"
#include "pdf/preview/preview_commands.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "pdf/preview/session_snapshots.hpp"

namespace nimbrel::preview {

AppResult<PreviewSessionSummary> open_preview_session(std::string_view session_id) {
  // Whatever a killed write left goes first (unless someone still writes),
  // then the opening's own writes hold the lock against a clean-up elsewhere.
  remove_session_leftovers(session_id, false);
  auto writing = lock_session_for_editing(session_id);
  if (!writing)
    return std::move(writing).error();
  if (auto ensured = ensure_committed_snapshot(session_id); !ensured)
    return std::move(ensured).error();
  auto dir = preview_session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  struct stat info {};
  const bool draft =
      ::stat((*dir / "draft" / "session.json").c_str(), &info) == 0 && S_ISREG(info.st_mode);
  // The pages and the cover first; the manifest is written once, with what
  // the opening changes in it. A step that fails leaves the working copy as
  // a whole restore leaves it: with the snapshot's manifest as it stands.
  auto restored =
      restore_snapshot_files(session_id, draft ? SnapshotKind::draft : SnapshotKind::committed);
  if (!restored)
    return std::move(restored).error();
  const auto restored_only = [&](AppError error) -> AppError {
    if (auto put = put_back_manifest(session_id, restored->manifest); !put)
      return std::move(put).error();
    return error;
  };
  auto manifest = parse_preview_manifest(restored->manifest, session_id);
  if (!manifest)
    return restored_only(std::move(manifest).error());
  manifest->status = PreviewSessionStatus::ready;
  // The restore has just seen every page file it put back.
  auto chapters = validate_preview_chapters(session_id, manifest->page_count, manifest->chapters,
                                            &restored->pages);
  if (!chapters)
    return restored_only(std::move(chapters).error());
  manifest->chapters = std::move(chapters).value();
  manifest->updated_at = unix_now();
  if (auto written = write_preview_manifest(*manifest); !written) {
    (void)put_back_manifest(session_id, restored->manifest);
    return std::move(written).error();
  }
  return summarize_preview_session(*manifest, true);
}

Result<PreviewSessionSummary, std::string> get_pdf_preview_session(const AppHandle& app,
                                                                   const std::string& session_id,
                                                                   PreparationSteps& steps) {
  auto missing = preview_session_missing(session_id);
  if (!missing)
    return fail(missing.error().display());
  // A preparation that stopped after its OCR is finished first; the editor
  // then opens what recovery built.
  if (*missing) {
    if (auto recovered = recover_preview_session(app, session_id, steps); !recovered)
      return fail(std::move(recovered).error());
  }
  // An export cut off after its book appeared files that book first, so
  // that the opening does not take the session back to an older state.
  if (app.database_manager)
    (void)adopt_interrupted_export(*app.database_manager, session_id);
  auto summary = open_preview_session(session_id);
  if (!summary)
    return fail(summary.error().display());
  return std::move(summary).value();
}

}  // namespace nimbrel::preview
