#pragma once
// The preparation checkpoint, pending_conversion.json in the session folder:
// what a preview preparation has reached, so that one interrupted after its
// OCR can be finished later from disk without a second OCR request. It is
// first written with the raw OCR response (right after the OCR answer), then
// replaced by the post-processed form (markdown and formulas, no raw OCR),
// and removed once the session is built.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/error.hpp"
#include "infrastructure/json_records.hpp"
#include "infrastructure/ocr_response.hpp"
#include "pdf/formula/formula_records.hpp"
#include "pdf/pending_conversions.hpp"

namespace nimbrel::preview {

struct PreparingPreviewCheckpoint {
  std::uint32_t schema_version = 1;
  pdf::PendingConversion pending;
  // Empty until the OCR post-processing has run.
  std::vector<pdf::ExtractedFormula> formulas;
  bool render_formulas = false;
  // The conversion-history row; for a preparation also the session id.
  std::string history_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // Present only in the form written right after the OCR answer.
  std::optional<pdf::MistralOcrResponse> raw_ocr;
};

// Step 1 calls this for a preview preparation as soon as the OCR response is
// in hand: the OCR form, written into `pending.temp_path`.
AppResult<void> store_ocr_checkpoint(const pdf::PendingConversion& pending,
                                     const pdf::MistralOcrResponse& ocr,
                                     const std::string& history_id, bool render_formulas);

// After the OCR post-processing has put the conversion into the pending map:
// writes the post-processed form from a copy of that entry. Without an entry,
// "Pending conversion was not found" and nothing is written.
AppResult<PreparingPreviewCheckpoint> persist_pending_checkpoint(
    const std::string& conversion_id, std::vector<pdf::ExtractedFormula> formulas,
    bool render_formulas, const std::string& history_id);

// Reads and checks the checkpoint in `folder`, which must belong to
// `session_id`; the pending conversion's work folder becomes `folder`.
AppResult<PreparingPreviewCheckpoint> read_ocr_checkpoint(const std::filesystem::path& folder,
                                                          std::string_view session_id);
AppResult<PreparingPreviewCheckpoint> read_ocr_checkpoint_by_id(std::string_view session_id);

// Puts the pending conversion back into the pending map, replacing an entry
// with its id. The map's lock cannot be left unusable by a failed holder, so
// this cannot fail.
void restore_pending_conversion(const pdf::PendingConversion& pending);

// The pending conversion with the session's resolved_content.md as its
// markdown, or none when that file is not there.
AppResult<std::optional<pdf::PendingConversion>> read_resolved_checkpoint(
    const pdf::PendingConversion& pending);

// Whole Unix seconds (UTC), the time stamp of every session record.
std::int64_t unix_now();

}  // namespace nimbrel::preview

template <>
struct nimbrel::json::Record<nimbrel::pdf::PendingConversion> {
  using R = pdf::PendingConversion;
  static constexpr std::string_view name = "PendingConversion";
  static constexpr auto fields = std::make_tuple(
      field("conversion_id", &R::conversion_id), field("temp_path", &R::temp_path),
      field("markdown_content", &R::markdown_content), field("ebook_title", &R::ebook_title),
      field("ebook_author", &R::ebook_author), field("source_pdf_path", &R::source_pdf_path),
      field("start_page", &R::start_page), field("end_page", &R::end_page));
};

template <>
struct nimbrel::json::Record<nimbrel::preview::PreparingPreviewCheckpoint> {
  using R = preview::PreparingPreviewCheckpoint;
  static constexpr std::string_view name = "PreparingPreviewCheckpoint";
  static constexpr auto fields = std::make_tuple(
      field("schema_version", &R::schema_version), field("pending", &R::pending),
      field("formulas", &R::formulas), field("render_formulas", &R::render_formulas),
      field("history_id", &R::history_id), field("created_at", &R::created_at),
      field("updated_at", &R::updated_at), field("raw_ocr", &R::raw_ocr).omitted_if_absent());
};
