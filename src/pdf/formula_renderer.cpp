#include "infrastructure/logging.hpp"
#include "pdf/formula_resolution.hpp"

namespace nimbrel::pdf {

// Without a renderer window every formula fails with one text, reported once,
// and Step 2 puts them all back as LaTeX.
std::vector<FormulaOutcome> render_formula_batch(const AppHandle& app,
                                                 const std::vector<ExtractedFormula>& formulas) {
  const std::string error = "Failed to create renderer window: no desktop windows in this process";
  logging::get("nimbrel::services::formula_renderer_service")
      ->error("Failed to ensure renderer ready: {}", error);
  if (app.events) {
    json::Json payload = {
        {"state", "failed"}, {"current", 0}, {"total", formulas.size()}, {"error", error}};
    (void)app.events->emit("formula-progress", payload);
  }
  return std::vector<FormulaOutcome>(formulas.size(), FormulaOutcome(fail(error)));
}

}  // namespace nimbrel::pdf
