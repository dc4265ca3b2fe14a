#pragma once
// Counters and timings of one image stage, printed as a summary block at its
// end, and the one standard line for a page whose local rebuild cannot run.

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::conversion {

enum class AssetAuditStatus { Success, CompletedWithWarning, Failed };

// The variant's name: "Success", "CompletedWithWarning", "Failed".
std::string_view asset_audit_status_name(AssetAuditStatus status);

struct JobDiagnostics {
  std::string job_label;
  std::uint64_t pdf_page_count = 0;
  std::uint64_t ocr_page_count = 0;
  std::uint64_t pages_with_images = 0;
  std::uint64_t total_images = 0;
  std::uint64_t local_images = 0;
  std::uint64_t fallback_images = 0;
  std::uint64_t guard_failures = 0;
  std::uint64_t render_ms = 0;
  std::uint64_t crop_ms = 0;
  std::uint64_t png_encode_ms = 0;
  std::uint64_t total_rebuild_ms = 0;
  AssetAuditStatus final_status = AssetAuditStatus::Success;
};

JobDiagnostics new_job_diagnostics(std::string job_label, std::uint64_t pdf_page_count,
                                   std::uint64_t ocr_page_count);

// Six info lines under nimbrel::conversion::diagnostics.
void log_job_summary(const JobDiagnostics& diagnostics);

// aspect_error is a fraction (0.01 = 1 %).
void log_page_failure(std::uint32_t page_index, std::uint32_t ocr_width, std::uint32_t ocr_height,
                      float pdf_display_width, float pdf_display_height, double aspect_error,
                      std::string_view stage, std::string_view reason);

}  // namespace nimbrel::conversion
