#include <fmt/format.h>

#include "infrastructure/logging.hpp"
#include "pdf/preview/book_settings.hpp"
#include "pdf/preview/ocr_checkpoint.hpp"
#include "pdf/preview/preview_commands.hpp"
#include "pdf/preview/session_creation.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "services/pdf_bridge.hpp"
#include "storage/database/database_manager.hpp"

namespace nimbrel::preview {

Result<PreviewSessionSummary, std::string> prepare_pdf_preview(const AppHandle& app,
                                                               const PdfRequest& sent,
                                                               PreparationSteps& steps) {
  // Unsigned on purpose: a start page of 0 wraps and is refused with the rest.
  if (sent.start_page - 1u >= sent.end_page)
    return fail(std::string("Invalid PDF page range"));
  // The history, the checkpoint and the session keep only a title and an
  // author that the editor's settings save takes back.
  PdfRequest request = sent;
  request.ebook_title = storable_book_title(sent.ebook_title, sent.pdf_path);
  request.ebook_author = storable_book_author(sent.ebook_author);
  auto api_key = resolve_ocr_api_key(*app.user_settings);
  if (!api_key)
    return fail(std::move(api_key).error());
  auto guard = begin_conversion(app.concurrency_controller);
  if (!guard)
    return fail(std::move(guard).error());

  storage::DatabaseManager& db = *app.database_manager;
  ConcurrencyController& controller = guard->controller();
  auto history = pdf::open_conversion_history(app, controller, request.ebook_title);
  if (!history)
    return fail(std::move(history).error());
  const std::string history_id = *history;
  auto log = logging::get("nimbrel");

  auto step1 = steps.extract(app, request, std::move(api_key).value(),
                             pdf::PreviewTarget{history_id, request.render_formulas}, controller,
                             guard->token());
  if (!step1) {
    const std::string message = step1.error().display();
    if (auto job = current_job_id(controller)) {
      if (auto closed = services::complete_ocr_job(*job, false); !closed)
        log->warn("Failed to close failed preview job: {}", closed.error().display());
    }
    (void)db.update_conversion_history(history_id, std::nullopt, std::nullopt, "failed", message);
    // Before its checkpoint nothing can finish, list or discard the folder.
    remove_failed_preparation(history_id);
    return fail(message);
  }
  pdf::ProcessedConversion processed = std::move(step1).value();
  const bool render_now = request.render_formulas && !processed.formulas.empty();

  // From here on the OCR answer is on disk: no failure marks the row
  // "failed", so the session stays listed as preparing and can be recovered.
  if (auto checkpoint = persist_pending_checkpoint(processed.conversion_id, processed.formulas,
                                                   render_now, history_id);
      !checkpoint)
    return fail(checkpoint.error().display());
  (void)db.update_conversion_history(history_id, std::nullopt, std::nullopt, "preview_preparing",
                                     std::nullopt);
  // The vendor's job ends here, not after Step 2: what it was paid for (the
  // OCR) is durable, and nothing later asks its service again.
  if (processed.job_id) {
    if (auto closed = services::complete_ocr_job(*processed.job_id, true); !closed)
      log->warn("OCR checkpoint is durable but job completion failed: {}",
                closed.error().display());
  }
  if (!render_now)
    pdf::emit_conversion_stage(app, "preparing_preview");

  auto resolved =
      steps.resolve(app, processed.conversion_id, std::move(processed.formulas), render_now);
  if (!resolved) {
    const std::string message = resolved.error().display();
    log->warn("Local preview preparation failed; durable OCR checkpoint remains: {}", message);
    return fail(message);
  }
  auto summary = create_preview_session(std::move(resolved).value(), history_id);
  if (!summary)
    return fail(summary.error().display());
  (void)db.update_conversion_history(history_id, std::nullopt, std::nullopt, "preview",
                                     std::nullopt);
  return std::move(summary).value();
}

}  // namespace nimbrel::preview
