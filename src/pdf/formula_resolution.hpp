#pragma once
// Step 2: the formulas Step 1 left as placeholders are rendered to pictures
// and placed, or put back as LaTeX, and the pending record comes back with
// its markdown resolved. A formula never fails the conversion.

#include <cstdint>
#include <string>
#include <vector>

#include "infrastructure/app_handle.hpp"
#include "infrastructure/error.hpp"
#include "pdf/formula/formula_records.hpp"
#include "pdf/pending_conversions.hpp"

namespace nimbrel::pdf {

// One formula's picture as the renderer returned it.
struct RenderedFormula {
  std::string png_base64;
  std::uint32_t width = 0;  // device pixels
  std::uint32_t height = 0;
};

// Exactly one outcome per formula, in the order of the list.
using FormulaOutcome = Result<RenderedFormula, std::string>;

// Renders the batch in the renderer window and reports its progress.
std::vector<FormulaOutcome> render_formula_batch(const AppHandle& app,
                                                 const std::vector<ExtractedFormula>& formulas);

// Takes the pending record of `conversion_id` out of the map; without it,
// "Conversion ID not found: {}" and nothing else happens.
AppResult<ResolvedConversion> resume_pdf_conversion(const AppHandle& app,
                                                    const std::string& conversion_id,
                                                    std::vector<ExtractedFormula> formulas,
                                                    bool render_formulas);

}  // namespace nimbrel::pdf
