/*
 * Runs the local cancellation first, because it yields the optional id of the remote OCR job; an
 * empty id counts as success and skips the remote call.
 */
#include "pdf/cancel_pdf_conversion.hpp"

#include "services/pdf_bridge.hpp"

namespace nimbrel::pdf {

Result<void, std::string> cancel_pdf_conversion(ConcurrencyController& controller) {
  auto job_id = cancel_conversion(controller);
  if (!job_id)
    return fail(std::move(job_id).error());
  if (!job_id->has_value())
    return {};
  // The job control time-out is 10 seconds.
  if (auto cancelled = services::cancel_ocr_job(**job_id); !cancelled)
    return fail(failed_to("Failed to cancel reserved PDF job", cancelled.error()));
  return {};
}

}  // namespace nimbrel::pdf
