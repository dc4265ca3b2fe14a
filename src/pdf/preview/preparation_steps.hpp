#pragma once
// The two conversion steps as preparation and local recovery reach them:
// Step 1 in preview mode, Step 1's OCR post-processing alone (for a saved OCR
// answer, with no OCR route, so it can ask no service), and Step 2. The
// product runs the real steps; tests put stand-ins in their place to drive
// every failure of a preparation without OCR or a renderer window.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "infrastructure/app_handle.hpp"
#include "infrastructure/concurrency.hpp"
#include "infrastructure/error.hpp"
#include "infrastructure/ocr_response.hpp"
#include "pdf/formula/formula_records.hpp"
#include "pdf/pdf.hpp"
#include "pdf/pending_conversions.hpp"

namespace nimbrel::preview {

class PreparationSteps {
 public:
  virtual ~PreparationSteps() = default;

  // Step 1 for a preview: the history id is the conversion id, the session
  // folder keeps selected-pages.pdf and the raw OCR checkpoint, and the
  // pending record is left in pending_conversions.
  virtual AppResult<pdf::ProcessedConversion> extract(const AppHandle& app,
                                                      const PdfRequest& request,
                                                      std::optional<std::string> api_key,
                                                      const pdf::PreviewTarget& target,
                                                      ConcurrencyController& controller,
                                                      std::stop_token cancel) = 0;

  // The OCR post-processing of a saved answer; puts the pending record with
  // its markdown into pending_conversions.
  virtual AppResult<pdf::ProcessedConversion> post_process(const pdf::PendingConversion& pending,
                                                           pdf::MistralOcrResponse ocr,
                                                           const std::filesystem::path& pdf_path,
                                                           std::stop_token cancel) = 0;

  // Step 2: takes the pending record out and resolves its formulas.
  virtual AppResult<pdf::ResolvedConversion> resolve(const AppHandle& app,
                                                     const std::string& conversion_id,
                                                     std::vector<pdf::ExtractedFormula> formulas,
                                                     bool render_formulas) = 0;
};

// The real steps; one instance for the process.
PreparationSteps& conversion_steps();

}  // namespace nimbrel::preview
