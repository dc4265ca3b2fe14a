/*
 * Runs a whole PDF-to-EPUB conversion in one blocking call. Early checks can refuse the request
 * before anything is recorded; once the history row is open, each failure branch marks it "failed"
 * before returning. Step 1 yields a conversion id, formulas and perhaps a job id, and the resume
 * step turns these into resolved markdown, from which the book is built. A job left by Step 1 must
 * be closed on success and failure alike, and the success row is written only after that close
 * worked.
 */
#include "pdf/convert_pdf_to_epub.hpp"

#include <fmt/format.h>

#include <fstream>

#include "ebook_processor.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/settings.hpp"
#include "pdf/book_flow.hpp"
#include "pdf/formula_resolution.hpp"
#include "pdf/pdf.hpp"
#include "pdf/preview/book_settings.hpp"
#include "services/pdf_bridge.hpp"
#include "services/pdf_error_log.hpp"
#include "storage/database/database_manager.hpp"

namespace nimbrel::pdf {
namespace {

std::shared_ptr<spdlog::logger> log() {
  return logging::get("nimbrel");
}

AppResult<void> write_markdown(const std::filesystem::path& path, const std::string& text) {
  // Binary mode keeps line ends as they are in the text, and trunc drops what an earlier file at
  // this path held.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out)
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Pushes buffered bytes out while the stream state can still be checked; an error met first in
  // the destructor would go unnoticed and the file would count as written.
  if (out)
    out.flush();
  if (!out) {
    const std::error_code ec(errno, std::generic_category());
    return AppError::file(fmt::format("Failed to write markdown file: {}", ec.message()));
  }
  return {};
}

}  // namespace

Result<ConversionResult, std::string> convert_pdf_to_epub(const AppHandle& app,
                                                          const PdfRequest& sent) {
  // The book and its history get the title and author the preview road
  // would store: a character no EPUB document holds is left out, a blank
  // title becomes the PDF's name, as the Convert page proposes it.
  PdfRequest request = sent;
  request.ebook_title = preview::storable_book_title(sent.ebook_title, sent.pdf_path);
  request.ebook_author = preview::storable_book_author(sent.ebook_author);
  // The guard stays in scope until the function returns, since its controller and token serve the
  // steps below.
  auto guard = begin_conversion(app.concurrency_controller);
  if (!guard)
    return fail(std::move(guard).error());
  log()->info("Starting PDF conversion: {}", request.ebook_title);
  log()->info("  Render formulas: {}", request.render_formulas);
  const auto start = std::chrono::steady_clock::now();
  log_pdf_timeline(start, "Received PDF conversion request");

  // Both ends are included, so pages 3 to 7 count as 5 and 4 to 4 as 1. Testing the order first
  // keeps the unsigned count from wrapping around.
  if (request.end_page < request.start_page)
    return fail(std::string("End page must be greater than or equal to start page"));
  const std::uint32_t page_count = request.end_page - request.start_page + 1;

  // Resolved before the history row is opened, so a conversion without a usable key returns its
  // error and leaves no row behind.
  auto api_key = resolve_ocr_api_key(*app.user_settings);
  if (!api_key)
    return fail(std::move(api_key).error());

  storage::DatabaseManager& db = *app.database_manager;
  ConcurrencyController& controller = guard->controller();
  auto history = open_conversion_history(app, controller, request.ebook_title);
  if (!history)
    return fail(std::move(history).error());
  const std::string history_id = *history;
  log_pdf_timeline(start, "Created conversion history record");
  log()->info("Starting two-step PDF conversion");

  auto step1 = extract_markdown_from_pdf(
      request.pdf_path, request.ebook_title, request.ebook_author, request.start_page,
      request.end_page, std::move(api_key).value(), std::nullopt, app, controller, guard->token());
  if (!step1) {
    const AppError& e = step1.error();
    // A BadRequest is not uploaded as an error and reaches the caller as its bare message; other
    // kinds are uploaded and returned in display form. The history row gets the display form in
    // both cases.
    if (e.kind != AppErrorKind::BadRequest)
      services::spawn_error_log_upload("extract", error_kind_code(e), page_count);
    // A failed Step 1 returns no ProcessedConversion, so the job id has to come from the
    // controller. Trouble closing the job is only logged, which leaves the extraction error as the
    // one reported.
    if (auto job = current_job_id(controller)) {
      if (auto closed = services::complete_ocr_job(*job, false); !closed)
        log()->warn("Failed to record PDF extraction failure and cleanup source: {}",
                    closed.error().display());
    }
    (void)db.update_conversion_history(history_id, std::nullopt, std::nullopt, "failed",
                                       e.display());
    if (e.kind == AppErrorKind::BadRequest)
      return fail(e.message);
    return fail(e.display());
  }
  ProcessedConversion processed = std::move(step1).value();
  log_pdf_timeline(start, "Completed Step 1 (OCR + markdown extraction)");
  log()->info("Extracted {} formulas from PDF", processed.formulas.size());

  bool render = false;
  if (!request.render_formulas) {
    log()->info("Formula rendering disabled by user");
  } else if (processed.formulas.empty()) {
    log()->info("No formulas found in PDF, proceeding without formula rendering");
  } else {
    log()->info("Rendering {} formulas using isolated WebView", processed.formulas.size());
    render = true;
  }
  // Announced here only when nothing will be rendered.
  if (!render)
    emit_conversion_stage(app, "building");
  // One copy serves both the export folder and the reveal at the end, so the two follow the same
  // settings even if the user changes them meanwhile.
  const UserSettings settings = settings_snapshot(*app.user_settings);

  // Failure path of everything after Step 1.
  const auto failed = [&](const AppError& e) -> Result<ConversionResult, std::string> {
    services::spawn_error_log_upload("resume", error_kind_code(e), page_count);
    const std::string message = e.display();
    // Without a job id there is nothing to close. The lambda reads processed by reference, which
    // stays valid because only its formulas are moved out later.
    if (processed.job_id) {
      if (auto closed = services::complete_ocr_job(*processed.job_id, false); !closed)
        log()->error("Failed to record PDF build failure and cleanup source: {}",
                     closed.error().display());
    }
    (void)db.update_conversion_history(history_id, std::nullopt, std::nullopt, "failed", message);
    log()->error("PDF conversion failed: {}", message);
    log_pdf_timeline(start, "Conversion failed");
    return fail(fmt::format("Failed to convert PDF: {}", message));
  };

  auto resolved =
      resume_pdf_conversion(app, processed.conversion_id, std::move(processed.formulas), render);
  if (!resolved)
    return failed(resolved.error());
  const std::filesystem::path markdown_path = resolved->temp_path / "content.md";
  // The book flows over the page turns; the resolved text keeps its pages.
  std::string book_markdown = flow_book_markdown(resolved->markdown_content);
  // Must come before the text is moved into the options below, or content.md would be written from
  // a moved-from string.
  if (auto written = write_markdown(markdown_path, book_markdown); !written)
    return failed(written.error());

  // Every conversion is a new book: it replaces no file, not even one of its title.
  const std::string stem = book_file_stem(resolved->ebook_title);
  const brevane::EpubOutputSettings output =
      book_output_settings(export_folder(settings.output_directory), stem, std::nullopt);
  brevane::EpubOptions options;
  options.author = resolved->ebook_author;
  options.include_title_page = true;
  // The text just written, not content.md read back: nothing put in its
  // place meanwhile reaches the book.
  options.markdown_text = std::move(book_markdown);
  auto book = brevane::convert_markdown_to_epub(markdown_path.string(), resolved->ebook_title,
                                                book_file_name(stem, 1), true, output, options);
  if (!book)
    return failed(from_book_builder_error(book.error()));
  // The path the builder returned, not the name asked for, goes into the history, the library and
  // the result.
  const std::string epub_path = *book;
  const std::string filename = std::filesystem::path(epub_path).filename().string();

  if (processed.job_id) {
    // Returns directly instead of through failed(), which would try to close the same job again,
    // this time as a failure.
    if (auto closed = services::complete_ocr_job(*processed.job_id, true); !closed) {
      // The book exists, but the vendor's job could not be closed: the row
      // says so instead of staying "processing" for good.
      const std::string message =
          failed_to("Failed to complete PDF job and cleanup source", closed.error());
      (void)db.update_conversion_history(history_id, std::nullopt, std::nullopt, "failed", message);
      return fail(message);
    }
  }
  log_pdf_timeline(start, "Completed Step 2 (rendering + EPUB generation)");
  // Both rows or neither: a kill in between would leave a "success" that the
  // library does not show. Failures of either are dropped, as before.
  (void)db.in_one_transaction([&](storage::DatabaseManager& tx) -> AppResult<void> {
    (void)tx.update_conversion_history(history_id, epub_path, filename, "success", std::nullopt);
    (void)tx.add_ebook_to_library(request.ebook_title, "pdf", epub_path, filename, history_id);
    return {};
  });
  log()->info("PDF conversion completed successfully: {}", filename);
  log_pdf_timeline(start, "Recorded conversion success");
  // Comes last, when the rows have been handled; without an opener the step is skipped and the
  // result is the same.
  if (app.opener)
    reveal_output_if_enabled(*app.opener, settings, epub_path);
  return ConversionResult{true, "PDF converted successfully", epub_path, filename};
}

}  // namespace nimbrel::pdf
