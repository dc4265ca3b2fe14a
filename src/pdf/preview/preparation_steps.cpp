/*
 * Connects the PreparationSteps interface to the real conversion functions in pdf. A fresh run
 * goes through extract, while post_process takes an OCR answer the caller already holds, and
 * resolve continues a conversion by its id with its formulas. Each step passes its function's
 * AppResult back unchanged, so errors reach the caller as they were raised.
 */
#include "pdf/preview/preparation_steps.hpp"

#include "pdf/formula_resolution.hpp"

namespace nimbrel::preview {
namespace {

class ConversionSteps final : public PreparationSteps {
 public:
  AppResult<pdf::ProcessedConversion> extract(const AppHandle& app, const PdfRequest& request,
                                              std::optional<std::string> api_key,
                                              const pdf::PreviewTarget& target,
                                              ConcurrencyController& controller,
                                              std::stop_token cancel) override {
    // The request's fields are passed one by one, and render_formulas is not among them: that
    // choice enters only through resolve.
    return pdf::extract_markdown_from_pdf(
        request.pdf_path, request.ebook_title, request.ebook_author, request.start_page,
        request.end_page, std::move(api_key), target, app, controller, std::move(cancel));
  }

  // The answer is taken by value so its pages can be moved on rather than copied; nothing else in
  // it is passed on. The PDF the OCR pages belong to comes separately from
  // pending.source_pdf_path.
  AppResult<pdf::ProcessedConversion> post_process(const pdf::PendingConversion& pending,
                                                   pdf::MistralOcrResponse ocr,
                                                   const std::filesystem::path& pdf_path,
                                                   std::stop_token cancel) override {
    // No key, no document URL, no job and no managed fallback: a page whose
    // picture cannot be rebuilt keeps its fallback without asking any service.
    return pdf::process_ocr_pages({.conversion_id = pending.conversion_id,
                                   .temp_path = pending.temp_path,
                                   .ebook_title = pending.ebook_title,
                                   .ebook_author = pending.ebook_author,
                                   .source_pdf_path = pending.source_pdf_path,
                                   .start_page = pending.start_page,
                                   .end_page = pending.end_page,
                                   .pages = std::move(ocr.pages),
                                   .ocr_pdf_path = pdf_path,
                                   .cancel_token = std::move(cancel),
                                   .api_key = std::nullopt,
                                   .document_url = std::nullopt,
                                   .job_id = std::nullopt,
                                   .allow_managed_fallback = false});
  }

  AppResult<pdf::ResolvedConversion> resolve(const AppHandle& app, const std::string& conversion_id,
                                             std::vector<pdf::ExtractedFormula> formulas,
                                             bool render_formulas) override {
    return pdf::resume_pdf_conversion(app, conversion_id, std::move(formulas), render_formulas);
  }
};

}  // namespace

PreparationSteps& conversion_steps() {
  // Built on the first call, which the language makes thread-safe, and then shared by every
  // caller. The class has no fields, so concurrent preparations share no state through it.
  static ConversionSteps steps;
  return steps;
}

}  // namespace nimbrel::preview
