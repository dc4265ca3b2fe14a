// Step 1: the OCR post-processing pipeline around the text stages of pdf.cpp,
// and the driver that cuts, uploads and reads a PDF on either OCR route. Kept
// apart from the text stages so that the fuzz target of the passes links
// without the network and PDFium layers.
#include <fstream>

#include "conversion/diagnostics.hpp"
#include "document/asset_audit.hpp"
#include "image_rebuild/coordinator.hpp"
#include "image_rebuild/fallback.hpp"
#include "infrastructure/async_runtime.hpp"
#include "infrastructure/atomic_file.hpp"
#include "infrastructure/concurrency.hpp"
#include "infrastructure/config.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/paths.hpp"
#include "infrastructure/unicode_text.hpp"
#include "infrastructure/uuid.hpp"
#include "pdf/mistral_ocr.hpp"
#include "pdf/ocr_debug_copies.hpp"
#include "pdf/ocr_page_validation.hpp"
#include "pdf/page_renderer.hpp"
#include "pdf/pdf.hpp"
#include "pdf/pdfium_runtime.hpp"
#include "pdf/preview/ocr_checkpoint.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "pdf/selected_pages.hpp"
#include "pdf/text_layer.hpp"
#include "services/cloudflare_r2.hpp"
#include "services/mistral_files.hpp"
#include "services/pdf_bridge.hpp"
#include "storage/database/database_manager.hpp"

namespace nimbrel::pdf {
namespace {

std::shared_ptr<spdlog::logger> log() {
  return logging::get("nimbrel::pdf::pdf");
}

// A stop seen on entry to the OCR processing, between two pages of the image stage or after the
// upload gives this same processing error.
AppError conversion_canceled() {
  return AppError::processing("Conversion canceled");
}

std::shared_ptr<spdlog::logger> coordinator_log() {
  return logging::get("nimbrel::image_rebuild::coordinator");
}

// The key joins the picture's id with its page, because an id may come back on another page:
// img-0.jpeg on pages 0 and 1 gives two entries. Entering the same pair again replaces the earlier
// picture.
void enter_images(ImageAssets& assets, const std::vector<RebuiltImage>& images) {
  for (const RebuiltImage& image : images)
    assets.insert_or_assign(ImageAssetKey{image.image_id, image.page_index}, image);
}

// The image stage; every failure here is wrapped by the caller.
AppResult<ImageAssets> image_stage(
    const std::vector<MistralPage>& pages, const std::filesystem::path& images_dir,
    const std::filesystem::path& ocr_pdf_path, const std::stop_token& cancel,
    const std::optional<std::string>& api_key, const std::optional<std::string>& document_url,
    const std::optional<std::string>& job_id, bool allow_managed_fallback) {
  const auto stage_start = std::chrono::steady_clock::now();
  std::uint32_t pdf_pages = 0;
  {
    // Opened only to count the pages and released at the end of this block. The renders below are
    // given the path, not this document.
    auto document = open_pdf_document(ocr_pdf_path);
    if (!document)
      return std::move(document).error();
    pdf_pages = document->page_count();
  }
  // Pages and answers are paired by position, so the counts must agree before anything is
  // rendered. A cut PDF of 5 pages with an answer of 4 ends the stage here.
  if (pdf_pages != pages.size()) {
    return AppError::processing(
        fmt::format("Page Count Guard failed: PDF has {} pages, but OCR response has {} pages",
                    pdf_pages, pages.size()));
  }
  conversion::JobDiagnostics diagnostics =
      conversion::new_job_diagnostics("job", pdf_pages, pages.size());
  ImageAssets assets;
  // The next page with pictures is rendered while the pictures of the page
  // before it are encoded on the runtime's workers; logging, the files and
  // every decision still follow the pages one by one.
  RenderBuffer buffer;
  // The shared pointer is captured by value, so the encoding stays alive until a worker has run
  // it. The worker's stop token is ignored: an encoding that has been started is not broken off by
  // it.
  const auto start_encoding = [](std::shared_ptr<image_rebuild::PictureEncoding> encoding) {
    async_runtime().spawn([encoding](std::stop_token) { encoding->run(); });
  };
  // Gives the first page at or after from that has pictures, or pages.size() when there is none.
  // With pictures on pages 0 and 3 of 5, starting at 1 gives 3 and starting at 4 gives 5.
  const auto next_with_images = [&pages](std::size_t from) {
    while (from < pages.size() && pages[from].images.empty())
      ++from;
    return from;
  };
  // A render is followed by the buffer's whitening for the next one, on the
  // workers, when there is a next one.
  const auto render = [&](std::size_t at) {
    // The render runs on the calling thread and all renders share the one buffer, so they must
    // follow one another; only the encodings handed to start_encoding go to the workers.
    auto rendered = image_rebuild::render_page_pictures(ocr_pdf_path, pages[at], images_dir, buffer,
                                                        start_encoding);
    if (next_with_images(at + 1) < pages.size())
      buffer.whiten_in_background();
    return rendered;
  };
  // Holds at most one page rendered in advance, and ahead_at says which one. It starts at
  // pages.size(), an index the loop does not reach.
  std::optional<image_rebuild::RenderedPage> ahead;
  std::size_t ahead_at = pages.size();
  for (std::size_t at = 0; at < pages.size(); ++at) {
    const MistralPage& page = pages[at];
    if (cancel.stop_requested())
      return conversion_canceled();
    // Counted before the page is validated or rebuilt, so the total includes the pictures of pages
    // that fail later.
    diagnostics.total_images += page.images.size();
    if (page.images.empty()) {
      coordinator_log()->info("[CheckPoint] Page [{}] has 0 images, skipping PDFium rasterization",
                              page.index);
      continue;
    }
    ++diagnostics.pages_with_images;
    // A failed validation is counted and logged but does not skip the page: whether the fallback
    // is needed depends on the result of store_page_pictures below. Missing dimensions are logged
    // as 0.
    if (auto valid = validate_ocr_page(page); !valid) {
      ++diagnostics.guard_failures;
      conversion::log_page_failure(page.index, page.dimensions ? page.dimensions->width : 0,
                                   page.dimensions ? page.dimensions->height : 0, 0, 0, 0,
                                   "MetadataValidation", valid.error().display());
    }
    // With pictures on pages 0, 2 and 3, page 0 is rendered here and page 2 right after it. When
    // the loop reaches 2, the waiting render is taken and page 3 is rendered next. The reset drops
    // the moved-from value so that it cannot be used twice.
    image_rebuild::RenderedPage rendered = ahead && ahead_at == at ? std::move(*ahead) : render(at);
    ahead.reset();
    // Rendering the next page before storing this one gives the workers time to encode this page's
    // pictures. After a stop request no further page is started; the current one is still stored,
    // and the check at the top of the loop then ends the stage.
    if (const std::size_t next = next_with_images(at + 1);
        next < pages.size() && !cancel.stop_requested()) {
      ahead = render(next);
      ahead_at = next;
    }
    auto rebuilt =
        image_rebuild::store_page_pictures(std::move(rendered), page, images_dir, diagnostics);
    if (rebuilt) {
      for (const RebuiltImage& image : *rebuilt) {
        // A picture of reduced quality counts as a fallback even though it was rebuilt locally, so
        // the two counters together cover each rebuilt picture once.
        if (image.quality_degraded)
          ++diagnostics.fallback_images;
        else
          ++diagnostics.local_images;
      }
      enter_images(assets, *rebuilt);
      continue;
    }
    ++diagnostics.guard_failures;
    coordinator_log()->warn(
        "[CheckPoint] Page [{}] local rebuild failed ({}); attempting page fallback...", page.index,
        rebuilt.error().display());
    // The single-page fallback: the route's OCR once more for this page, with
    // the pictures' pixels; the page keeps the text of the full answer.
    std::optional<MistralOcrResponse> answer;
    // The own-key route needs both the key and the signed address of the upload; the managed route
    // needs a job and the caller's permission. If neither applies, answer stays empty and the
    // pictures are taken from the page already at hand.
    if (api_key && document_url) {
      auto again = request_mistral_ocr(*api_key, *document_url, {page.index}, true, cancel);
      // A failed request ends the whole stage, not just this page, and its error goes to the
      // caller.
      if (!again)
        return std::move(again).error();
      answer = std::move(again).value();
    } else if (allow_managed_fallback && job_id) {
      auto again = services::request_managed_fallback(*job_id, {page.index});
      if (!again)
        return std::move(again).error();
      answer = std::move(again).value();
    }
    // Only one page was asked for, so the first page of the answer is the one wanted. An answer
    // without pages falls back to the page of the full answer.
    const MistralPage& source = answer && !answer->pages.empty() ? answer->pages.front() : page;
    auto recovered = image_rebuild::recover_images_from_base64(source, images_dir);
    if (!recovered)
      return std::move(recovered).error();
    // This point is reached only for a page that has pictures, so recovering none is an error:
    // going on would leave its references without a file behind them.
    if (recovered->empty()) {
      return AppError::processing(
          fmt::format("Page [{}] rebuild failed and fallback returned 0 images", page.index));
    }
    diagnostics.fallback_images += recovered->size();
    enter_images(assets, *recovered);
  }
  // Measured and logged only when all pages are done; the early returns above write no job
  // summary.
  diagnostics.total_rebuild_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - stage_start)
                                     .count());
  conversion::log_job_summary(diagnostics);
  return assets;
}

}  // namespace

// Turns the OCR pages into markdown with formula placeholders. The heads and feet go first, then
// the pictures are rebuilt, then the joined text runs through the clean-up, chapter, LaTeX and
// formula stages, each working on the result of the one before. The pending conversion is stored
// last, so an error in an earlier stage leaves no entry for Step 2.
AppResult<ProcessedConversion> process_ocr_pages(OcrPagesInput input) {
  const auto start = std::chrono::steady_clock::now();
  if (input.cancel_token.stop_requested())
    return conversion_canceled();
  // Where each line sits on the selected pages tells their heads and feet
  // from the body; without a text layer the text rule judges alone.
  auto layer = read_text_layer(input.ocr_pdf_path, input.cancel_token);
  if (!layer)
    return std::move(layer).error();
  // The pages are moved out of input here; from now on only preprocessed and its copy may be read.
  const std::vector<MistralPage> preprocessed =
      preprocess_stage(std::move(input.pages), furniture_evidence(*layer));
  log_pdf_timeline(start, "Preprocessed OCR pages");
  const std::filesystem::path images_dir = input.temp_path / "images";
  // The image stage walks, and the audit receives, a copy of the pages.
  const std::vector<MistralPage> page_copy = preprocessed;
  log()->info("Starting local PDFium high-resolution image reconstruction pipeline...");
  auto assets =
      image_stage(page_copy, images_dir, input.ocr_pdf_path, input.cancel_token, input.api_key,
                  input.document_url, input.job_id, input.allow_managed_fallback);
  // Every error of the stage gets the same prefix, a cancel included: its text then follows "Local
  // image reconstruction failed: " instead of standing alone.
  if (!assets) {
    const std::string text = assets.error().display();
    log()->error("Local image reconstruction failed: {}", text);
    return AppError::processing(fmt::format("Local image reconstruction failed: {}", text));
  }
  const AppConfig& config = get_config();
  // The name is set only when temporary files are to be kept; otherwise the markdown stage
  // receives none.
  std::optional<std::string> debug_name;
  if (config.debug.keep_temp_files)
    debug_name = input.ebook_title;
  std::string text = page_markdown_stage(preprocessed, *assets, input.start_page, debug_name);
  log_pdf_timeline(start, "Reconstructed local images and combined page markdown");
  text = html_cleanup_stage(text);
  text = paragraph_stage(text);
  // The audit's status is only logged. The conversion stops here only when the audit itself
  // returns an error.
  auto audit = document::audit_image_assets(page_copy, *assets);
  if (!audit)
    return std::move(audit).error();
  log()->info("Asset audit status: {}, Total: {}, Local: {}, Fallback: {}",
              conversion::asset_audit_status_name(audit->status), audit->total, audit->local,
              audit->fallback);
  // References that are still unreplaced are reported but do not stop the conversion.
  report_unreplaced_images(text);
  log_pdf_timeline(start, "Cleaned markdown and rewired image references");
  // The headings are looked up in the separate pages, where it is still known what comes first on
  // a page, while the markers go into the joined text. With the setting off the text comes back
  // unchanged.
  text =
      chapter_marker_stage(text, preprocessed, config.pdf.post_processor.enable_heading_correction);
  log_pdf_timeline(start, "Finished chapter selection stage");
  // Must run before the formulas are extracted: it rewrites \[a\] to the $$ form, takes out tags
  // and sets equation numbers as text of their own.
  text = latex_stage(text);
  auto extracted = formula_stage(text);
  if (!extracted)
    return std::move(extracted).error();
  log_pdf_timeline(start, "Extracted formulas and inserted placeholders");

  // Copies the markdown, so it has to be built before the result below moves the same string away.
  PendingConversion pending{input.conversion_id, input.temp_path,    extracted->markdown,
                            input.ebook_title,   input.ebook_author, input.source_pdf_path,
                            input.start_page,    input.end_page};
  pending_conversions::insert(pending);
  log()->info("Stored pending conversion with ID: {}", input.conversion_id);
  log_pdf_timeline(start, "Persisted pending conversion state for Step 2");
  // The job id is empty when the user's own key was used.
  return ProcessedConversion{input.conversion_id, std::move(extracted->markdown),
                             std::move(extracted->formulas), input.job_id};
}

// A preview passes its history id, so a repeated run meets the same folder; other conversions get
// a fresh id and a folder of their own.
std::string work_id_or_new(const std::optional<std::string>& id) {
  return id ? *id : uuid::new_v4();
}

// Decides the OCR route: a key of blanks counts as no key and leads to the managed route. For
// example "  abc " becomes "abc" and "   " becomes nothing. The trimmed view points into the
// argument, so a copy is returned.
std::optional<std::string> configured_api_key(const std::optional<std::string>& api_key) {
  if (!api_key)
    return std::nullopt;
  const std::string_view trimmed = unicode::trim(*api_key);
  if (trimmed.empty())
    return std::nullopt;
  return std::string(trimmed);
}

// The insert is handed over as a callable, so create_locked_history_row chooses the moment it
// runs. The row starts with the status "processing". The app's database manager must be set, as it
// is dereferenced unchecked.
Result<std::string, std::string> open_conversion_history(const AppHandle& app,
                                                         ConcurrencyController& controller,
                                                         const std::string& ebook_title) {
  storage::DatabaseManager& db = *app.database_manager;
  auto history = create_locked_history_row(controller, [&] {
    return db.create_conversion_history(ebook_title, "pdf", std::nullopt, std::nullopt,
                                        std::nullopt, "processing", std::nullopt);
  });
  if (!history)
    return fail(failed_to("Failed to create history record", history.error()));
  return std::move(history).value();
}

// Progress for the interface only: without an event sink nothing happens, and a failed emit is
// ignored so that it cannot stop the conversion.
void emit_conversion_stage(const AppHandle& app, std::string_view stage) {
  if (app.events)
    (void)app.events->emit("pdf_conversion_stage", json::Json(std::string(stage)));
}

// Runs Step 1 from the request to the result: check the range and the file, cut the chosen pages,
// lock a work folder, upload on one of the two routes, read the pages, keep the raw answer on
// disk, then process it. The cut PDF, not the source, is what gets uploaded and later rendered, so
// page indexes from the upload on count within the cut.
AppResult<ProcessedConversion> extract_markdown_from_pdf(
    const std::string& pdf_path, const std::string& ebook_title,
    std::optional<std::string> ebook_author, std::uint32_t start_page, std::uint32_t end_page,
    std::optional<std::string> api_key, std::optional<PreviewTarget> preview, const AppHandle& app,
    ConcurrencyController& controller, std::stop_token cancel) {
  log()->info("Step 1: Extracting markdown and formulas from PDF");
  log()->info("  PDF: {}", pdf_path);
  log()->info("  Title: {}", ebook_title);
  log()->info("  Pages: {}-{}", start_page, end_page);
  const auto start = std::chrono::steady_clock::now();
  log_pdf_timeline(start, "Received PDF extraction request");
  // Page numbers count from 1 and both ends are included.
  if (start_page == 0 || end_page == 0)
    return AppError::bad_request("Page numbers must start at 1.");
  // This order also keeps the unsigned subtraction for page_count below from wrapping round.
  if (start_page > end_page) {
    return AppError::bad_request(
        fmt::format("Start page ({}) cannot be greater than end page ({}).", start_page, end_page));
  }
  log_pdf_timeline(start, "Validated PDF pages and request payload");
  // A path whose status cannot be read, for instance below a folder without search permission,
  // gets the same answer as a missing file.
  std::error_code ec;
  (void)std::filesystem::status(pdf_path, ec);
  if (ec || !std::filesystem::exists(pdf_path, ec))
    return AppError::file(fmt::format("PDF file not found: {}", pdf_path));
  // A FIFO would hold the cut below (and the conversion slot) for ever.
  if (is_irregular_file(pdf_path))
    return AppError::file(fmt::format("PDF file not found: {}: {}", pdf_path, kNotARegularFile));

  auto selected = prepare_selected_pages_pdf(pdf_path, start_page, end_page);
  if (!selected)
    return std::move(selected).error();

  const std::string work_id =
      work_id_or_new(preview ? std::optional<std::string>(preview->history_id) : std::nullopt);
  const std::filesystem::path sessions = paths::data_root() / "preview_sessions";
  std::filesystem::create_directories(sessions, ec);
  if (ec)
    return AppError::file(
        fmt::format("Failed to create preview sessions directory: {}", ec.message()));
  const std::filesystem::path work_dir = sessions / work_id;
  // An existing folder is no error here, so a preview run again for the same history id works in
  // the folder it had before.
  std::filesystem::create_directories(work_dir, ec);
  if (ec)
    return AppError::file(
        fmt::format("Failed to create conversion temp directory: {}", ec.message()));
  // Every later step of the conversion writes here: the folder stays locked
  // until the conversion ends, so no clean-up takes its temporaries.
  if (auto writing = preview::lock_session_folder_for_writing(work_dir))
    keep_until_conversion_ends(controller, std::move(*writing));
  if (auto space = ensure_free_disk_space(work_dir); !space)
    return std::move(space).error();

  // Without a preview this is the path owned by selected, which therefore has to stay in scope
  // until the pictures have been rendered.
  std::filesystem::path upload_source = selected->path();
  if (preview) {
    upload_source = work_dir / "selected-pages.pdf";
    // Plain read: the chosen pages' PDF this conversion has just cut, kept.
    std::filesystem::copy_file(selected->path(), upload_source,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec)
      return AppError::file(fmt::format("Failed to retain selected PDF: {}", ec.message()));
    // Asked a second time because the copy just made has itself taken space.
    if (auto space = ensure_free_disk_space(work_dir); !space)
      return std::move(space).error();
  }

  // Both ends count: pages 5 to 8 give 4.
  const std::uint32_t page_count = end_page - start_page + 1;
  const std::optional<std::string> route_key = configured_api_key(api_key);

  emit_conversion_stage(app, "uploading");
  // The own-key route fills the guard and the signed address, the managed route fills the job id.
  // The later steps tell the routes apart by which of these are set.
  std::optional<services::MistralFileGuard> file_guard;
  std::optional<std::string> signed_url;
  std::optional<std::string> job_id;
  if (route_key) {
    log()->info("Uploading PDF directly to Mistral with the user's API key...");
    auto upload = services::upload_pdf_to_mistral(upload_source, *route_key, cancel);
    if (!upload)
      return std::move(upload).error();
    auto url =
        services::get_mistral_signed_url(upload->client, *route_key, upload->file_id, cancel);
    if (!url)
      return std::move(url).error();
    signed_url = std::move(url).value();
    file_guard.emplace(*route_key, upload->file_id, upload->client);
    log_pdf_timeline(start, "Uploaded PDF directly to Mistral");
  } else {
    log()->info("Uploading PDF to Nimbrel R2 for Managed processing...");
    auto job = services::create_ocr_job(upload_source, page_count, cancel);
    if (!job)
      return std::move(job).error();
    // From now on a cancel request also reaches the job.
    set_job_id(controller, job->data.job_id);
    job_id = job->data.job_id;
    if (auto put =
            services::upload_to_presigned_url(upload_source, job->file_size, job->data.upload_url,
                                              job->upload_timeout_seconds, cancel);
        !put)
      return std::move(put).error();
    log_pdf_timeline(start, "Uploaded Managed PDF to R2");
  }

  // A managed job is told to stop as well. The outcome of that call is ignored, since the
  // conversion ends as canceled either way.
  if (cancel.stop_requested()) {
    if (job_id)
      (void)services::cancel_ocr_job(*job_id);
    return conversion_canceled();
  }

  // The indexes count from 0 within the cut PDF: source pages 5 to 8 are asked for as 0, 1, 2 and
  // 3.
  std::vector<std::uint32_t> ocr_pages(page_count);
  for (std::uint32_t i = 0; i < page_count; ++i)
    ocr_pages[i] = i;
  emit_conversion_stage(app, "reading");

  // The own-key upload is deleted (awaited) whatever happens from here on.
  const auto finish = [&file_guard](AppResult<ProcessedConversion> result) {
    // The deletion has to wait until processing is over, because the single-page fallback reads
    // the same upload again through the signed address. On the managed route there is no guard and
    // the result just passes through.
    if (file_guard)
      file_guard->delete_now();
    return result;
  };

  // Only a starting value; both branches below replace it.
  AppResult<MistralOcrResponse> ocr = AppError::internal("no OCR answer");
  if (route_key) {
    log()->info("Requesting OCR directly from Mistral...");
    // The false leaves out the pictures' pixels, as they are rebuilt from the PDF; only the
    // single-page fallback asks for them.
    ocr = request_mistral_ocr(*route_key, *signed_url, ocr_pages, false, cancel);
  } else {
    log()->info("Requesting Managed synchronous Mistral OCR (job {})...", *job_id);
    ocr = services::run_managed_ocr(*job_id, ocr_pages, cancel);
  }
  if (!ocr)
    return finish(std::move(ocr).error());

  // The markdown is still empty at this point; the record serves the checkpoint and supplies the
  // fields for the processing below.
  PendingConversion pending{work_id,      work_dir, std::string(), ebook_title,
                            ebook_author, pdf_path, start_page,    end_page};
  // The answer is written before any processing, so it is on disk even if a later stage fails.
  // This must also come before its pages are moved into the input below. If it cannot be written,
  // the conversion ends.
  if (preview) {
    if (auto stored = preview::store_ocr_checkpoint(pending, *ocr, preview->history_id,
                                                    preview->render_formulas);
        !stored)
      return finish(std::move(stored).error());
  } else {
    if (auto written =
            write_json_atomic(work_dir / "ocr_response.json", write_ocr_response(*ocr), false);
        !written)
      return finish(std::move(written).error());
  }
  // An extra copy for diagnosis: failing to write it gives a warning and the conversion goes on.
  if (get_config().debug.keep_temp_files) {
    if (auto dumped = dump_ocr_response(*ocr, ebook_title); !dumped)
      log()->warn("Failed to persist diagnostic OCR JSON: {}", dumped.error().display());
  }

  // ocr_pdf_path is the uploaded cut, whose page count has to match the answer, while
  // source_pdf_path names the user's full document. The key and address or the job id, whichever
  // the route has set, let the image stage repeat the OCR for a single page.
  auto processed = process_ocr_pages({.conversion_id = pending.conversion_id,
                                      .temp_path = pending.temp_path,
                                      .ebook_title = pending.ebook_title,
                                      .ebook_author = pending.ebook_author,
                                      .source_pdf_path = pending.source_pdf_path,
                                      .start_page = start_page,
                                      .end_page = end_page,
                                      .pages = std::move(ocr->pages),
                                      .ocr_pdf_path = upload_source,
                                      .cancel_token = cancel,
                                      .api_key = route_key,
                                      .document_url = signed_url,
                                      .job_id = job_id,
                                      .allow_managed_fallback = true});
  return finish(std::move(processed));
}

}  // namespace nimbrel::pdf
