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
#include "services/formula_renderer_service.hpp"

namespace nimbrel::pdf {

using services::FormulaOutcome;
using services::RenderedFormula;

// The renderer window: label, page and looks.
WindowSettings renderer_window_settings();

// Centred horizontally and 60 px below the middle of a monitor at the
// desktop's origin; 0 on an axis where the window does not fit.
PhysicalPosition renderer_window_position(PhysicalSize monitor, PhysicalSize outer);

// Reuses an open renderer window or builds one and waits for its page to
// report ready. Fails with the text that the batch reports.
Result<void, std::string> ensure_renderer_window(const AppHandle& app);

// Renders the formulas one at a time in list order on the calling thread,
// reports the batch's progress and schedules the window's closing. Exactly
// one outcome per formula, in the order of the list.
std::vector<FormulaOutcome> render_formula_batch(
    const AppHandle& app, const std::shared_ptr<services::FormulaRendererService>& service,
    const std::vector<ExtractedFormula>& formulas);

// Takes the pending record of `conversion_id` out of the map; without it,
// "Conversion ID not found: {}" and nothing else happens. Runs to its end
// whatever happens to the conversion's cancellation: every wait is bounded.
AppResult<ResolvedConversion> resume_pdf_conversion(const AppHandle& app,
                                                    const std::string& conversion_id,
                                                    std::vector<ExtractedFormula> formulas,
                                                    bool render_formulas);

}  // namespace nimbrel::pdf
