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
#include "infrastructure/ocr_response.hpp"
#include "pdf/formula/formula_extraction.hpp"
#include "pdf/page_bands.hpp"
#include "pdf/page_markers.hpp"

namespace nimbrel::pdf {

// "PDF timeline +{:.2}s: {}" at info level; nothing is computed when info is off.
void log_pdf_timeline(std::chrono::steady_clock::time_point start, std::string_view label);

// Repeated heads and feet (judged by `evidence` where it holds), superscripts,
// footnotes.
std::vector<MistralPage> preprocess_stage(std::vector<MistralPage> pages,
                                          const FurnitureEvidence& evidence = {});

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

// ---------------------------------------------------------------------------
// Step 1 of every conversion: the OCR post-processing pipeline and the
// extraction driver around it.

#include <filesystem>
#include <stop_token>

#include "infrastructure/app_handle.hpp"
#include "pdf/pending_conversions.hpp"

namespace nimbrel {
class ConcurrencyController;
}

namespace nimbrel::pdf {

// What process_ocr_pages works from. The first seven fields become the
// PendingConversion it stores; `ocr_pdf_path` is the PDF the pages were read
// from (the selected pages); the key, URL, job and fallback flag are what the
// picture rebuild may ask of the OCR services.
struct OcrPagesInput {
  std::string conversion_id;
  std::filesystem::path temp_path;  // the conversion's work directory
  std::string ebook_title;
  std::optional<std::string> ebook_author;
  std::string source_pdf_path;  // as the request gave it
  std::uint32_t start_page = 0;
  std::uint32_t end_page = 0;
  std::vector<MistralPage> pages;
  std::filesystem::path ocr_pdf_path;
  std::stop_token cancel_token;
  std::optional<std::string> api_key;
  std::optional<std::string> document_url;
  std::optional<std::string> job_id;
  bool allow_managed_fallback = false;
};

// The OCR result of one conversion turned into what Step 2 needs: pictures
// rebuilt into `temp_path`/images (with the single-page fallback of the
// route), the page-marked markdown with formula placeholders, the formulas,
// and the PendingConversion put into pending_conversions. With no key, URL or
// job (and the managed fallback not allowed) it makes no network request.
AppResult<ProcessedConversion> process_ocr_pages(OcrPagesInput input);

// The preview road: the work folder is named after the history row, the
// selected pages are kept there as selected-pages.pdf, and the raw OCR answer
// becomes the session's checkpoint instead of ocr_response.json.
struct PreviewTarget {
  std::string history_id;
  bool render_formulas = false;
};

// The given id, else a new UUID version 4.
std::string work_id_or_new(const std::optional<std::string>& id);
// Trimmed of Unicode white space; none when nothing is left.
std::optional<std::string> configured_api_key(const std::optional<std::string>& api_key);

// The running conversion's history row ("processing", titled `ebook_title`),
// created and locked for the slot `controller` holds; the row's id, or the
// message both conversion roads answer when it cannot be made.
Result<std::string, std::string> open_conversion_history(const AppHandle& app,
                                                         ConcurrencyController& controller,
                                                         const std::string& ebook_title);

// "pdf_conversion_stage" with a bare stage word; a failing sink changes nothing.
void emit_conversion_stage(const AppHandle& app, std::string_view stage);

// Step 1: checks, the selected pages, the work folder, upload and OCR on the
// route the key decides, the raw answer stored, then process_ocr_pages. The
// caller holds the conversion slot; `cancel` is its guard's token.
AppResult<ProcessedConversion> extract_markdown_from_pdf(
    const std::string& pdf_path, const std::string& ebook_title,
    std::optional<std::string> ebook_author, std::uint32_t start_page, std::uint32_t end_page,
    std::optional<std::string> api_key, std::optional<PreviewTarget> preview, const AppHandle& app,
    ConcurrencyController& controller, std::stop_token cancel);

}  // namespace nimbrel::pdf
