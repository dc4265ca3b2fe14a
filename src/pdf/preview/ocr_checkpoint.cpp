/*
 * Saves the state of a preview preparation as JSON in its work folder and reads it back with
 * checks. Both writers build their record through new_checkpoint and use the same file name, so
 * the later form replaces the earlier one. A read passes through read_own_file, the JSON parse and
 * the identity check in that order, and each stage fails with its own kind of error. The resolved
 * markdown is a second file, whose absence is a normal result.
 */
#include "pdf/preview/ocr_checkpoint.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>

#include "infrastructure/atomic_file.hpp"
#include "infrastructure/session_root.hpp"
#include "pdf/preview/session_files.hpp"

namespace nimbrel::preview {
namespace {

constexpr std::string_view kCheckpointFile = "pending_conversion.json";
// The checkpoint holds the raw OCR answer of every page, and the resolved
// markdown the text of the book: far above either, and below what a start
// can hold in memory.
constexpr std::size_t kMaxCheckpointBytes = std::size_t{1} << 30;

// Leaves raw_ocr absent; a caller that wants the OCR form sets it afterwards. Both time stamps
// come from one clock read, and a rewrite starts created_at anew instead of keeping the earlier
// file's.
PreparingPreviewCheckpoint new_checkpoint(pdf::PendingConversion pending,
                                          std::vector<pdf::ExtractedFormula> formulas,
                                          bool render_formulas, const std::string& history_id) {
  PreparingPreviewCheckpoint checkpoint;
  checkpoint.schema_version = 1;
  checkpoint.pending = std::move(pending);
  checkpoint.formulas = std::move(formulas);
  checkpoint.render_formulas = render_formulas;
  checkpoint.history_id = history_id;
  checkpoint.created_at = unix_now();
  checkpoint.updated_at = checkpoint.created_at;
  return checkpoint;
}

}  // namespace

// Sub-second parts are cut off, so 1.9 s gives 1. The system clock can be set back, so a later
// call may return a smaller value.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

AppResult<void> store_ocr_checkpoint(const pdf::PendingConversion& pending,
                                     const pdf::MistralOcrResponse& ocr,
                                     const std::string& history_id, bool render_formulas) {
  auto checkpoint = new_checkpoint(pending, {}, render_formulas, history_id);
  checkpoint.raw_ocr = ocr;
  // The path comes from temp_path, not from the conversion id, so a later read by id finds the
  // file only if both lead to the same folder.
  return write_json_atomic(pending.temp_path / kCheckpointFile, checkpoint);
}

AppResult<PreparingPreviewCheckpoint> persist_pending_checkpoint(
    const std::string& conversion_id, std::vector<pdf::ExtractedFormula> formulas,
    bool render_formulas, const std::string& history_id) {
  // The copy is taken under the map's lock; the file work happens after it.
  auto pending = pdf::pending_conversions::copy(conversion_id);
  if (!pending)
    return AppError::not_found("Pending conversion was not found");
  auto checkpoint =
      new_checkpoint(std::move(*pending), std::move(formulas), render_formulas, history_id);
  // The path is taken from the checkpoint because the pending conversion has been moved into it.
  if (auto written = write_json_atomic(checkpoint.pending.temp_path / kCheckpointFile, checkpoint);
      !written)
    return std::move(written).error();
  return checkpoint;
}

AppResult<PreparingPreviewCheckpoint> read_ocr_checkpoint(const std::filesystem::path& folder,
                                                          std::string_view session_id) {
  auto bytes = read_own_file(folder / kCheckpointFile, kMaxCheckpointBytes);
  if (!bytes)
    return AppError::file(
        fmt::format("Failed to read OCR checkpoint: {}",
                    own_file_failure(bytes.error(), kCheckpointFile, "the session")));
  auto parsed = json::from_text<PreparingPreviewCheckpoint>(*bytes);
  if (!parsed)
    return AppError::parse(
        "Saved OCR checkpoint is damaged. The saved files have been kept; contact support "
        "before converting again.");
  auto checkpoint = std::move(parsed).value();
  const auto& pending = checkpoint.pending;
  // The id must match exactly, letter case included. Page numbers start at 1 and both ends belong
  // to the range: 3 to 3 passes, while 0 to 7 and 3 to 2 fail.
  if (checkpoint.schema_version != 1 || pending.conversion_id != session_id ||
      pending.start_page < 1 || pending.end_page < pending.start_page ||
      checkpoint.history_id.empty())
    return AppError::processing("OCR checkpoint identity or version mismatch");
  // The data folder may have moved since the checkpoint was written.
  checkpoint.pending.temp_path = folder;
  return checkpoint;
}

AppResult<PreparingPreviewCheckpoint> read_ocr_checkpoint_by_id(std::string_view session_id) {
  auto dir = preview_session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  return read_ocr_checkpoint(*dir, session_id);
}

void restore_pending_conversion(const pdf::PendingConversion& pending) {
  pdf::pending_conversions::insert(pending);
}

AppResult<std::optional<pdf::PendingConversion>> read_resolved_checkpoint(
    const pdf::PendingConversion& pending) {
  auto dir = preview_session_dir(pending.conversion_id);
  if (!dir)
    return std::move(dir).error();
  const auto path = *dir / "resolved_content.md";
  struct stat info {};
  // lstat looks at the entry itself, so a dangling link counts as present and goes on to
  // read_own_file instead of passing for a missing file.
  if (::lstat(path.c_str(), &info) != 0)
    return std::optional<pdf::PendingConversion>();
  auto text = read_own_file(path, kMaxCheckpointBytes);
  if (!text)
    return AppError::file(
        fmt::format("Failed to read resolved checkpoint: {}",
                    own_file_failure(text.error(), "resolved_content.md", "the session")));
  // Works on a copy: the caller's conversion keeps its own markdown, and the result keeps every
  // other field.
  auto resolved = pending;
  resolved.markdown_content = std::move(text).value();
  return std::optional<pdf::PendingConversion>(std::move(resolved));
}

}  // namespace nimbrel::preview
