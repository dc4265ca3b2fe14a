/*
 * Finishes a conversion whose formulas are still placeholders in its markdown. The pending record
 * is taken by id, the formulas are rendered as one batch, and the successful pictures are saved to
 * disk and placed in the text. What is still a placeholder after that goes back to LaTeX, so this
 * last step follows placement and also serves the runs with no rendering. A formula that fails to
 * render is skipped, while a failure to make the folder, save the images or restore the LaTeX ends
 * the call with an error.
 */
#include "pdf/formula_resolution.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "infrastructure/logging.hpp"
#include "pdf/formula/formula_placement.hpp"
#include "pdf/pdf.hpp"

namespace nimbrel::pdf {
namespace {

std::shared_ptr<spdlog::logger> log() {
  return logging::get("nimbrel::pdf::pdf");
}

// Rendered pictures become records; a failed formula stays LaTeX later.
std::vector<FormulaData> rendered_records(const std::vector<ExtractedFormula>& formulas,
                                          const std::vector<FormulaOutcome>& outcomes) {
  std::vector<FormulaData> records;
  const std::size_t total = formulas.size();
  std::size_t failed = 0;
  // Outcomes and formulas are paired by index, so the batch must return them in list order.
  for (std::size_t i = 0; i < outcomes.size() && i < total; ++i) {
    const FormulaOutcome& outcome = outcomes[i];
    if (!outcome) {
      ++failed;
      log()->warn("Failed to render formula {}/{}", i + 1, total);
      // Skipped formulas leave no gap, so an index into the records is not an index into the
      // formulas.
      continue;
    }
    FormulaData record;
    record.latex = formulas[i].latex;
    record.is_block = formulas[i].is_block;
    record.hash = formula_hash(record.latex);
    // Despite its name this field holds the base64 PNG.
    record.svg = outcome->png_base64;
    record.width = outcome->width;
    record.height = outcome->height;
    log()->debug("Rendered formula {}/{}: {}x{}px", i + 1, total, record.width, record.height);
    records.push_back(std::move(record));
  }
  log()->info("Formula rendering completed: {} succeeded, {} failed", records.size(), failed);
  return records;
}

}  // namespace

AppResult<ResolvedConversion> resume_pdf_conversion(const AppHandle& app,
                                                    const std::string& conversion_id,
                                                    std::vector<ExtractedFormula> formulas,
                                                    bool render_formulas) {
  const std::size_t total = formulas.size();
  log()->info("Step 2: Resuming PDF conversion with {} formulas to render", total);
  log()->info("  Conversion ID: {}", conversion_id);
  const auto start = std::chrono::steady_clock::now();
  log_pdf_timeline(start, "Resuming conversion with pending state");

  // Taking removes the record, so a second call with the same id, even after a later error here,
  // finds nothing.
  auto taken = pending_conversions::take(conversion_id);
  if (!taken)
    return AppError::processing(fmt::format("Conversion ID not found: {}", conversion_id));
  ResolvedConversion record = std::move(*taken);
  log()->info("Retrieved pending conversion for: {}", record.ebook_title);
  log_pdf_timeline(start, "Loaded pending conversion from memory");

  // Moved out and worked on separately; the record gets its markdown back only at the end, and
  // each return before that is an error.
  std::string markdown = std::move(record.markdown_content);
  if (render_formulas && total > 0) {
    log()->info("Creating isolated formula renderer service...");
    auto service = services::FormulaRendererService::shared(app);
    log()->info("Rendering {} formulas using isolated service (no Vue CSS interference)...", total);
    std::vector<FormulaData> records =
        rendered_records(formulas, render_formula_batch(app, service, formulas));
    log_pdf_timeline(start, "Rendered formulas with isolated service");
    if (records.empty()) {
      log()->warn("All formula rendering failed, but continuing without formulas");
    } else {
      const std::filesystem::path math_dir = record.temp_path / "math_images";
      std::error_code ec;
      // A folder that already exists is no error here; the error_code form reports a file system
      // failure instead of throwing.
      std::filesystem::create_directories(math_dir, ec);
      if (ec)
        return AppError::file(
            fmt::format("Failed to create math_images directory: {}", ec.message()));
      log()->info("Saving {} PNG formula images...", records.size());
      // Saved before placement, which needs the list of files.
      auto files = save_formula_images(records, math_dir);
      if (!files)
        return std::move(files).error();
      log()->info("Saved {} formula images", files->size());
      log_pdf_timeline(start, "Generated formula PNG assets");
      // A missing formulas.json costs nothing but the debugging aid.
      (void)write_formulas_file(record.temp_path / "formulas.json", records);
      markdown = place_formula_images(markdown, records, *files).markdown;
      log_pdf_timeline(start, "Replaced formula placeholders in markdown");
      // Done only on the path with pictures; when none was rendered, a line such as (12) stays in
      // the text.
      markdown = remove_standalone_equation_numbers(markdown);
    }
  } else {
    if (render_formulas)
      log()->info("Formula rendering enabled but no formulas detected; skipping renderer");
    else if (total > 0)
      log()->info(
          "Formula rendering disabled by user; restoring original LaTeX without rendering {} "
          "formulas",
          total);
    else
      log()->info("No formulas detected, skipping renderer");
    log_pdf_timeline(start, "Skipped formula rendering stage");
  }

  // The full list goes in, rendered ones included: their placeholders are already replaced, so
  // only the rest turn back into LaTeX.
  auto restored = restore_unresolved_formulas(markdown, formulas);
  if (!restored)
    return std::move(restored).error();
  record.markdown_content = std::move(restored->markdown);
  log_pdf_timeline(start, "Resolved formulas for preview/output");
  return record;
}

}  // namespace nimbrel::pdf
