/*
 * Turns OCR pages into markdown with formula placeholders through a chain of text stages. Each
 * stage is a thin wrapper that adds logging and fixes the order of the passes it calls, and the
 * stages share no state: each takes the text by view and returns a new string. The chain without
 * pictures runs them all in sequence, and formula extraction at its end is the one stage that
 * reports failure.
 */
#include "pdf/pdf.hpp"

#include "infrastructure/logging.hpp"
#include "pdf/chapter_selector.hpp"
#include "pdf/latex_passes.hpp"
#include "pdf/markdown_cleanup.hpp"
#include "pdf/numbered_paragraphs.hpp"
#include "pdf/ocr_debug_copies.hpp"
#include "pdf/preprocessor.hpp"

namespace nimbrel::pdf {
namespace {

std::shared_ptr<spdlog::logger> log() {
  return logging::get("nimbrel::pdf::pdf");
}

}  // namespace

void log_pdf_timeline(std::chrono::steady_clock::time_point start, std::string_view label) {
  auto logger = log();
  if (!logger->should_log(spdlog::level::info))
    return;
  // Measured from the start of the run, not from the previous entry, so the length of a step is
  // the difference between two lines. The steady clock keeps it unaffected by changes to the
  // system time.
  const std::chrono::duration<float> elapsed = std::chrono::steady_clock::now() - start;
  logger->info("PDF timeline +{:.2f}s: {}", elapsed.count(), label);
}

std::vector<MistralPage> preprocess_stage(std::vector<MistralPage> pages,
                                          const FurnitureEvidence& evidence) {
  // The page count is logged first because the next line moves the pages away.
  log()->info("Preprocessing OCR pages (pages: {})", pages.size());
  return preprocess_ocr_pages(std::move(pages), evidence);
}

std::string page_markdown_stage(const std::vector<MistralPage>& pages, const ImageAssets& images,
                                std::uint32_t start_page,
                                const std::optional<std::string>& debug_copy_name) {
  std::string text = assemble_page_markdown(pages, images, start_page);
  // The copy is taken here, so it shows the text before HTML cleanup and all later stages.
  if (debug_copy_name)
    (void)dump_ocr_markdown(text, *debug_copy_name);
  return text;
}

std::string html_cleanup_stage(std::string_view text) {
  log()->info("Cleaning HTML tags from markdown...");
  return clean_html_tags(text);
}

std::string paragraph_stage(std::string_view text) {
  return add_hard_line_breaks(escape_numbered_paragraphs(text));
}

// Only logs and leaves the text as it is. Leftover references do not stop the run, and the
// completion line follows the warning too.
void report_unreplaced_images(std::string_view text) {
  const auto leftovers = unreplaced_image_references(text);
  if (!leftovers.empty()) {
    log()->warn("Unreplaced image references in markdown: {}", format_reference_list(leftovers));
  }
  log()->info("Markdown processing completed");
}

std::string chapter_marker_stage(std::string_view text,
                                 const std::vector<MistralPage>& preprocessed_pages,
                                 bool enable_heading_correction) {
  if (!enable_heading_correction) {
    log()->debug("Heading correction disabled in configuration; skipping chapter markers");
    return std::string(text);
  }
  std::vector<PageHeading> headings;
  // Collects at most one heading a page, in page order; a page without one adds nothing. With no
  // headings at all the text is returned unchanged.
  for (const MistralPage& page : preprocessed_pages) {
    if (auto heading = page_first_heading(page))
      headings.push_back(std::move(*heading));
  }
  if (headings.empty()) {
    log()->warn("No page-first H1-H3 headings found; skipping chapter markers");
    return std::string(text);
  }
  log()->info("Injecting chapter markers for {} page-first headings", headings.size());
  return inject_chapter_markers(text, headings);
}

std::string latex_stage(std::string_view text) {
  log()->info("Normalizing LaTeX math delimiters...");
  std::string out = normalize_latex_delimiters(text);
  log()->info("Restructuring numbered formulas...");
  // Tags are converted before the numbered formulas are restructured, so that last pass sees the
  // converted form.
  out = convert_equation_tags(out);
  return restructure_numbered_formulas(out);
}

AppResult<FormulaExtraction> formula_stage(std::string_view text) {
  return extract_formulas(text);
}

AppResult<FormulaExtraction> run_text_passes(std::vector<MistralPage> pages,
                                             const TextPassOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  // Kept for the whole run because it is read twice: to assemble the markdown and later to find
  // the heading that opens each page.
  const std::vector<MistralPage> preprocessed = preprocess_stage(std::move(pages));
  log_pdf_timeline(start, "Preprocessed OCR pages");
  std::string text =
      page_markdown_stage(preprocessed, ImageAssets{}, options.start_page, options.debug_copy_name);
  log_pdf_timeline(start, "Reconstructed local images and combined page markdown");
  // The stage reads the old string through a view, and the assignment happens only after it has
  // returned, so the view stays valid. A stage that returned a view into its input would break
  // this.
  text = html_cleanup_stage(text);
  text = paragraph_stage(text);
  report_unreplaced_images(text);
  log_pdf_timeline(start, "Cleaned markdown and rewired image references");
  text = chapter_marker_stage(text, preprocessed, options.enable_heading_correction);
  log_pdf_timeline(start, "Finished chapter selection stage");
  text = latex_stage(text);
  auto extracted = formula_stage(text);
  // On failure the last timeline entry is left out and the error goes to the caller unchanged.
  if (extracted.ok())
    log_pdf_timeline(start, "Extracted formulas and inserted placeholders");
  return extracted;
}

}  // namespace nimbrel::pdf
