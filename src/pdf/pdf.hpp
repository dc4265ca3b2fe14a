#pragma once
// The text stages of the OCR post-processing, one function per stage, in the
// order the pipeline runs them around its image stage:
//   preprocess_stage → (image stage) → page_markdown_stage → html_cleanup_stage
//   → paragraph_stage → (asset audit) → report_unreplaced_images
//   → chapter_marker_stage → latex_stage → formula_stage.
// run_text_passes runs the whole chain without pictures.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/error.hpp"
#include "pdf/formula/formula_extraction.hpp"
#include "pdf/ocr_response.hpp"
#include "pdf/page_markers.hpp"

namespace nimbrel::pdf {

// "PDF timeline +{:.2}s: {}" at info level; nothing is computed when info is off.
void log_pdf_timeline(std::chrono::steady_clock::time_point start, std::string_view label);

// Repeated heads and feet, superscripts, footnotes.
std::vector<MistralPage> preprocess_stage(std::vector<MistralPage> pages);

// The page-marked markdown; with `debug_copy_name` the joined text is also
// kept as a debug copy (a failure there is ignored).
std::string page_markdown_stage(const std::vector<MistralPage>& pages, const ImageAssets& images,
                                std::uint32_t start_page,
                                const std::optional<std::string>& debug_copy_name);

// Stray HTML becomes markdown.
std::string html_cleanup_stage(std::string_view text);

// Numbered paragraphs escaped, then hard line breaks.
std::string paragraph_stage(std::string_view text);

// Logs image links that no stored picture answers, then the completion line.
void report_unreplaced_images(std::string_view text);

// Chapter markers at the headings that open a preprocessed page.
std::string chapter_marker_stage(std::string_view text,
                                 const std::vector<MistralPage>& preprocessed_pages,
                                 bool enable_heading_correction);

// Dollar delimiters, equation tags, numbered formula runs.
std::string latex_stage(std::string_view text);

// Formulas replaced by placeholders.
AppResult<FormulaExtraction> formula_stage(std::string_view text);

struct TextPassOptions {
  std::uint32_t start_page = 1;
  bool enable_heading_correction = true;
  std::optional<std::string> debug_copy_name;  // the book title when keep_temp_files is on
};

// Every text stage in order, for pages without stored pictures.
AppResult<FormulaExtraction> run_text_passes(std::vector<MistralPage> pages,
                                             const TextPassOptions& options);

}  // namespace nimbrel::pdf
