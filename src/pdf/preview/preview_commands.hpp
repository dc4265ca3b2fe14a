#pragma once
// The preview commands as the dispatcher calls them: each answers its
// result, or the display text of its error with no prefix of its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/output_file.hpp"
#include "infrastructure/result.hpp"
#include "pdf/preview/book_settings.hpp"
#include "pdf/preview/page_editing.hpp"
#include "pdf/preview/page_files.hpp"
#include "pdf/preview/preparation_steps.hpp"
#include "pdf/preview/session_export.hpp"
#include "pdf/preview/session_summary.hpp"

namespace nimbrel::storage {
class DatabaseManager;
}

namespace nimbrel::preview {

// The working state of every editable session, newest first, no covers; an
// export cut off after its book appeared is filed first when `db` is given.
Result<std::vector<PreviewSessionSummary>, std::string> list_pdf_preview_sessions(
    storage::DatabaseManager* db = nullptr);

// One page with the session's pictures inlined as data: URLs.
Result<PreviewPage, std::string> get_pdf_preview_page(const std::string& session_id,
                                                      std::uint64_t page_index);

// The working copy reset to the draft, else to the committed snapshot, with
// status ready and its chapters checked again.
AppResult<PreviewSessionSummary> open_preview_session(std::string_view session_id);
// Finishes an interrupted preparation first (local recovery), then opens.
Result<PreviewSessionSummary, std::string> get_pdf_preview_session(
    const AppHandle& app, const std::string& session_id,
    PreparationSteps& steps = conversion_steps());

// Stores a page the editor sends back; null on success.
Result<void, std::string> save_pdf_preview_page(const SavePreviewPageRequest& request);

Result<std::vector<PreviewSearchMatch>, std::string> search_pdf_preview(
    const std::string& session_id, const std::string& query);

// The page index of a page of the source PDF.
Result<std::uint64_t, std::string> find_pdf_preview_page(const std::string& session_id,
                                                         std::uint32_t source_page_number);

// Stores the settings panel's title, author, chapters, style and cover.
Result<PreviewSessionSummary, std::string> update_pdf_preview_settings(
    const UpdatePreviewSettingsRequest& request);

// The working copy becomes the draft.
Result<PreviewSessionSummary, std::string> save_pdf_preview_draft(const std::string& session_id);

// The working copy goes back to the draft, else to the committed snapshot.
Result<void, std::string> discard_pdf_preview_working(const std::string& session_id);

}  // namespace nimbrel::preview

namespace nimbrel::storage {
class DatabaseManager;
}

namespace nimbrel::preview {

struct FinalizePreviewRequest {
  std::string session_id;
};

// Writes the session's EPUB into the export folder, records it in the history
// and the library, commits the exported state and shows the file when the
// settings ask for it. `opener` may be null (no file manager). `go_on` is
// the seam of finalize_preview_export, asked again after the rows and after
// the commit.
Result<ConversionResult, std::string> finalize_pdf_preview(storage::DatabaseManager& db,
                                                           const UserSettingsState& user_settings,
                                                           Opener* opener,
                                                           const FinalizePreviewRequest& request,
                                                           const ExportSeam& go_on = {});

// Deletes the session folder and marks its history row "failed" with
// "preview_discarded".
Result<void, std::string> discard_pdf_preview(storage::DatabaseManager& db,
                                              const std::string& session_id);

}  // namespace nimbrel::preview

namespace nimbrel::preview {

// A PdfRequest made into a ready session: the slot held throughout, a history
// row "processing" → "preview_preparing" → "preview" ("failed" only when
// Step 1 fails), the OCR checkpoint kept on every later failure.
Result<PreviewSessionSummary, std::string> prepare_pdf_preview(
    const AppHandle& app, const PdfRequest& request, PreparationSteps& steps = conversion_steps());

// Finishes a preparation that stopped after its OCR from the session's
// checkpoint, without a new OCR request; a built session is answered as it is.
Result<PreviewSessionSummary, std::string> recover_preview_session(const AppHandle& app,
                                                                   const std::string& session_id,
                                                                   PreparationSteps& steps);
Result<PreviewSessionSummary, std::string> resume_pdf_preview_preparation(
    const AppHandle& app, const std::string& session_id,
    PreparationSteps& steps = conversion_steps());

}  // namespace nimbrel::preview

template <>
struct nimbrel::json::Record<nimbrel::preview::FinalizePreviewRequest> {
  using R = preview::FinalizePreviewRequest;
  static constexpr std::string_view name = "FinalizePreviewRequest";
  static constexpr auto fields = std::make_tuple(field("session_id", &R::session_id));
};
