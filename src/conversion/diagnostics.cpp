/*
 * Turns the numbers of a job into log lines with fixed wording under one logger name.
 * new_job_diagnostics starts the record with its label and page counts, the stages add to it, and
 * log_job_summary reads it without changing it. log_page_failure stands apart and needs no record.
 */
#include "conversion/diagnostics.hpp"

#include <fmt/format.h>

#include <string>

#include "infrastructure/logging.hpp"

namespace nimbrel::conversion {
namespace {

std::shared_ptr<spdlog::logger> log() {
  return logging::get("nimbrel::conversion::diagnostics");
}

}  // namespace

// The views point at string literals, so they stay valid for as long as the program runs.
std::string_view asset_audit_status_name(AssetAuditStatus status) {
  switch (status) {
    case AssetAuditStatus::Success:
      return "Success";
    case AssetAuditStatus::CompletedWithWarning:
      return "CompletedWithWarning";
    case AssetAuditStatus::Failed:
      return "Failed";
  }
  // Reached only by a value outside the three variants, which then counts as a failure. The switch
  // has no default, so a compiler can warn when a new variant is left out.
  return "Failed";
}

// The other counters keep their zero and the status stays Success until a caller sets them.
JobDiagnostics new_job_diagnostics(std::string job_label, std::uint64_t pdf_page_count,
                                   std::uint64_t ocr_page_count) {
  JobDiagnostics diagnostics;
  diagnostics.job_label = std::move(job_label);
  diagnostics.pdf_page_count = pdf_page_count;
  diagnostics.ocr_page_count = ocr_page_count;
  return diagnostics;
}

void log_job_summary(const JobDiagnostics& d) {
  auto logger = log();
  logger->info("=== Job [{}] Performance & Diagnostic Summary ===", d.job_label);
  logger->info("Pages: PDF={}, OCR={}, PagesWithImages={}", d.pdf_page_count, d.ocr_page_count,
               d.pages_with_images);
  logger->info("Images: Total={}, LocalPdfium={}, MistralFallback={}, GuardFailures={}",
               d.total_images, d.local_images, d.fallback_images, d.guard_failures);
  logger->info("Timings: Render={}ms, Crop={}ms, PNGEncode={}ms, TotalRebuild={}ms", d.render_ms,
               d.crop_ms, d.png_encode_ms, d.total_rebuild_ms);
  logger->info("Final Status: {}", asset_audit_status_name(d.final_status));
  logger->info("{}", std::string(47, '='));
}

void log_page_failure(std::uint32_t page_index, std::uint32_t ocr_width, std::uint32_t ocr_height,
                      float pdf_display_width, float pdf_display_height, double aspect_error,
                      std::string_view stage, std::string_view reason) {
  // The page index is printed as given, without adding one. The fraction becomes a percentage
  // here: 0.0123 prints as 1.2300%, so callers must not multiply it beforehand.
  log()->error(
      "Page [{}] Reconstruction Failure | Stage: {} | Reason: {} | Mistral: {}x{} | PDF Display: "
      "{:.1f}x{:.1f} | Aspect Error: {:.4f}%",
      page_index, stage, reason, ocr_width, ocr_height, pdf_display_width, pdf_display_height,
      aspect_error * 100.0);
}

}  // namespace nimbrel::conversion
