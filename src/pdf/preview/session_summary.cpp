/*
 * Builds the summary the preview commands answer with, either from a finished session's manifest
 * or from the checkpoint of one still being prepared. Both ways copy the stored fields across,
 * then look at the disk for what the records cannot tell: the folder a cover picker should start
 * in, and whether the saved OCR still has its PDF. Problems met in those disk checks shape the
 * summary and are not returned as errors. Nothing is written here.
 */
#include "pdf/preview/session_summary.hpp"

#include <sys/stat.h>

#include "infrastructure/session_root.hpp"
#include "infrastructure/unicode_text.hpp"
#include "pdf/preview/ocr_checkpoint.hpp"
#include "pdf/preview/page_reading.hpp"

namespace nimbrel::preview {
namespace {

// stat follows symbolic links, so a link to a folder counts; a path that cannot be examined counts
// as no folder.
bool is_folder(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Path bytes as text; what is not UTF-8 becomes U+FFFD.
std::string lossy_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (unicode::is_valid_utf8(bytes))
    return bytes;
  std::string out;
  // The loop has no step of its own: next_code_point has to move pos forward.
  for (std::size_t pos = 0; pos < bytes.size();)
    unicode::append_utf8(out, unicode::next_code_point(bytes, pos));
  return out;
}

// Goes by the name alone, after its last dot: "scan.old.PNG" gives "png" and passes, "png" without
// a dot does not.
bool is_picture_name(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos)
    return false;
  std::string ext = name.substr(dot + 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp";
}

// Stops at the first picture; a folder or entry that cannot be read holds none.
bool holds_picture(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec)
    return false;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec)
      return false;
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && is_picture_name(it->path().filename().string()))
      return true;
  }
  return false;
}

// A bare "book.pdf" has an empty parent and gives no folder, as does a parent that is gone by now.
std::optional<std::string> source_pdf_folder(const std::string& source_pdf_path) {
  const auto parent = std::filesystem::path(source_pdf_path).parent_path();
  if (parent.empty() || !is_folder(parent))
    return std::nullopt;
  return lossy_text(parent);
}

}  // namespace

AppResult<PreviewSessionSummary> summarize_preview_session(const PreviewSessionManifest& manifest,
                                                           bool include_cover) {
  auto dir = preview_session_dir(manifest.session_id);
  if (!dir)
    return std::move(dir).error();
  PreviewSessionSummary summary;
  summary.session_id = manifest.session_id;
  summary.history_id = manifest.history_id;
  summary.title = manifest.title;
  summary.author = manifest.author;
  summary.page_count = manifest.page_count;
  summary.first_source_page = manifest.start_page;
  summary.updated_at = manifest.updated_at;
  summary.status = manifest.status;
  summary.chapters = manifest.chapters;
  summary.style = manifest.style;
  if (include_cover && manifest.cover_file) {
    // A cover that cannot be loaded is left out and the summary still succeeds.
    if (auto url = session_image_data_url(*dir, *manifest.cover_file))
      summary.cover_data_url = std::move(url).value();
  }
  const auto images = *dir / "images";
  // The session's own images come first; without a picture there, the source PDF's folder is
  // offered if it still exists.
  summary.cover_default_directory = holds_picture(images)
                                        ? std::optional<std::string>(lossy_text(images))
                                        : source_pdf_folder(manifest.source_pdf_path);
  return summary;
}

PreviewSessionSummary summarize_preparing_session(const PreparingPreviewCheckpoint& checkpoint) {
  const auto& pending = checkpoint.pending;
  PreviewSessionSummary summary;
  summary.session_id = pending.conversion_id;
  summary.history_id = checkpoint.history_id;
  summary.title = pending.ebook_title;
  summary.author = pending.ebook_author;
  // Both ends count, so pages 5 to 9 give 9 - 5 + 1 = 5. Widening comes first so that the sum is
  // done in 64 bits.
  summary.page_count = static_cast<std::uint64_t>(pending.end_page) -
                       static_cast<std::uint64_t>(pending.start_page) + 1;
  summary.first_source_page = pending.start_page;
  summary.updated_at = checkpoint.updated_at;
  // Recovery from the saved OCR needs the cut PDF it was made from.
  struct stat info {};
  const bool pdf_present = ::stat((pending.temp_path / "selected-pages.pdf").c_str(), &info) == 0 &&
                           S_ISREG(info.st_mode);
  // Without saved OCR a missing PDF does not matter here, and the session stays preparing.
  summary.status = checkpoint.raw_ocr && !pdf_present ? PreviewSessionStatus::corrupt
                                                      : PreviewSessionStatus::preparing;
  summary.cover_default_directory = source_pdf_folder(pending.source_pdf_path);
  return summary;
}

}  // namespace nimbrel::preview
