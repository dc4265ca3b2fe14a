/*
 * Brings back a preview session whose preparation was cut short, going on from the furthest state
 * that was saved. A session that stands is summarised at once; otherwise the OCR checkpoint is
 * read, raw OCR in it is processed and persisted, Step 2 runs unless its markdown was saved, and
 * the session is created. Each step reads what the one before left in the checkpoint, so their
 * order matters. Failures come back as display text.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include "pdf/preview/ocr_checkpoint.hpp"
#include "pdf/preview/preview_commands.hpp"
#include "pdf/preview/session_creation.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "pdf/preview/session_manifest.hpp"
#include "storage/database/database_manager.hpp"

namespace nimbrel::preview {

Result<PreviewSessionSummary, std::string> recover_preview_session(const AppHandle& app,
                                                                   const std::string& session_id,
                                                                   PreparationSteps& steps) {
  // A session that stands already is answered as it is; any reason it does
  // not (no session.json, a damaged one) sends recovery to the checkpoint.
  if (auto manifest = read_preview_manifest(session_id)) {
    if (auto summary = summarize_preview_session(*manifest, true))
      return std::move(summary).value();
  }
  auto checkpoint = read_ocr_checkpoint_by_id(session_id);
  if (!checkpoint)
    return fail(checkpoint.error().display());
  // Taken only now, so a session that stands is answered without the guard or the lock. Both are
  // locals and are held until the return, over every step that writes.
  auto guard = begin_conversion(app.concurrency_controller);
  if (!guard)
    return fail(std::move(guard).error());
  const auto writing = lock_session_for_writing(session_id);

  if (checkpoint->raw_ocr) {
    const std::filesystem::path pdf_path = checkpoint->pending.temp_path / "selected-pages.pdf";
    struct stat info {};
    if (::stat(pdf_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return fail(AppError::file("The saved PDF needed for local recovery is missing. Your OCR "
                                 "checkpoint has been kept; contact support before converting "
                                 "again.")
                      .display());
    }
    // The raw OCR is moved out of the checkpoint here. Nothing below reads it again, as the
    // persisted checkpoint takes this one's place.
    auto processed = steps.post_process(checkpoint->pending, std::move(*checkpoint->raw_ocr),
                                        pdf_path, guard->token());
    if (!processed) {
      return fail(AppError::processing(
                      fmt::format("Local recovery failed: {}. Saved OCR has been kept and no new "
                                  "OCR was requested.",
                                  processed.error().display()))
                      .display());
    }
    // With no formulas found there is nothing to draw, so rendering is off even if the checkpoint
    // asked for it.
    const bool render = checkpoint->render_formulas && !processed->formulas.empty();
    auto persisted = persist_pending_checkpoint(
        checkpoint->pending.conversion_id, processed->formulas, render, checkpoint->history_id);
    if (!persisted)
      return fail(persisted.error().display());
    checkpoint = std::move(persisted);
  }

  // Three outcomes: a failed read ends the recovery, an empty value leads to Step 2, and a filled
  // one stands in for it.
  auto saved = read_resolved_checkpoint(checkpoint->pending);
  if (!saved)
    return fail(saved.error().display());
  pdf::ResolvedConversion resolved;
  if (*saved) {
    // An interrupted session creation left the resolved markdown: Step 2 has
    // already run once and is not repeated.
    resolved = std::move(**saved);
  } else {
    // Step 2 is handed the session id and not the pending record, so the record is put back before
    // it runs.
    restore_pending_conversion(checkpoint->pending);
    auto step2 = steps.resolve(app, session_id, checkpoint->formulas, checkpoint->render_formulas);
    if (!step2)
      return fail(step2.error().display());
    resolved = std::move(step2).value();
  }
  auto summary = create_preview_session(std::move(resolved), checkpoint->history_id);
  if (!summary)
    return fail(summary.error().display());
  (void)app.database_manager->update_conversion_history(checkpoint->history_id, std::nullopt,
                                                        std::nullopt, "preview", std::nullopt);
  return std::move(summary).value();
}

Result<PreviewSessionSummary, std::string> resume_pdf_preview_preparation(
    const AppHandle& app, const std::string& session_id, PreparationSteps& steps) {
  return recover_preview_session(app, session_id, steps);
}

}  // namespace nimbrel::preview
