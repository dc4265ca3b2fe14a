/*
 * Captures what the two log functions really write and compares whole lines, so level, logger
 * name, wording and order are all fixed. The helper attaches a temporary sink, runs a callable and
 * hands back the captured lines.
 */
#include "conversion/diagnostics.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "infrastructure/logging.hpp"

namespace nimbrel::conversion {
namespace {

// The message texts logged while `body` runs, one per line.
template <class F>
std::vector<std::string> logged(F&& body) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // Level, logger name and message, parted by bars and without a time stamp, so that the lines are
  // the same on each run.
  sink->set_pattern("%l|%n|%v");
  logging::add_sink(sink);
  body();
  // The sink holds a reference to the local stream and must be gone from the loggers before this
  // function returns.
  logging::remove_sink(sink);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  // getline removes the line break, and the break after the last message adds no empty entry.
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST(JobDiagnostics, SummaryBlock) {
  JobDiagnostics d = new_job_diagnostics("job", 12, 12);
  EXPECT_EQ(d.total_images, 0u);
  EXPECT_EQ(d.final_status, AssetAuditStatus::Success);
  d.pages_with_images = 5;
  d.total_images = 9;
  d.local_images = 7;
  d.fallback_images = 2;
  d.guard_failures = 2;
  d.render_ms = 1200;
  d.crop_ms = 34;
  d.png_encode_ms = 560;
  d.total_rebuild_ms = 2100;
  const std::string target = "nimbrel::conversion::diagnostics";
  // Comparing the whole vector also fails on an extra, absent or misplaced line.
  EXPECT_EQ(
      logged([&] { log_job_summary(d); }),
      (std::vector<std::string>{
          "info|" + target + "|=== Job [job] Performance & Diagnostic Summary ===",
          "info|" + target + "|Pages: PDF=12, OCR=12, PagesWithImages=5",
          "info|" + target + "|Images: Total=9, LocalPdfium=7, MistralFallback=2, GuardFailures=2",
          "info|" + target +
              "|Timings: Render=1200ms, Crop=34ms, PNGEncode=560ms, TotalRebuild=2100ms",
          "info|" + target + "|Final Status: Success",
          "info|" + target + "|" + std::string(47, '='),
      }));
}

// The first call shows the rounding: 841.89 prints as 841.9, 595.28 as 595.3. The second shows
// that a page without any dimensions still gives a complete line, because the values are only
// formatted and never divided.
TEST(JobDiagnostics, PageFailureLine) {
  auto lines = logged([] {
    log_page_failure(4, 1000, 1414, 841.89F, 595.28F, 0.0123, "AspectRatioGuard", "too wide");
    log_page_failure(0, 0, 0, 0.0F, 0.0F, 0.0, "MetadataValidation", "Page 0 missing dimensions");
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "error|nimbrel::conversion::diagnostics|Page [4] Reconstruction Failure | "
                       "Stage: AspectRatioGuard | Reason: too wide | Mistral: 1000x1414 | PDF "
                       "Display: 841.9x595.3 | Aspect Error: 1.2300%",
                       "error|nimbrel::conversion::diagnostics|Page [0] Reconstruction Failure | "
                       "Stage: MetadataValidation | Reason: Page 0 missing dimensions | Mistral: "
                       "0x0 | PDF Display: 0.0x0.0 | Aspect Error: 0.0000%",
                   }));
}

}  // namespace
}  // namespace nimbrel::conversion
