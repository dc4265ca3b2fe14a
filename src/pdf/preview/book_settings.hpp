#pragma once
// The rules a session's typography and table of contents must meet, shared
// by the settings save, the export and the opening of a session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/error.hpp"
#include "infrastructure/json_records.hpp"
#include "pdf/preview/block_index.hpp"
#include "pdf/preview/session_manifest.hpp"
#include "pdf/preview/session_summary.hpp"

namespace nimbrel::preview {

// The most characters (code points) a book title or author may hold.
inline constexpr std::size_t kMaxBookTextLength = 250;

// What a conversion's own title, author and chapter titles become before a
// session or a book takes them: texts the settings save takes back as they
// are. Characters it refuses are left out, white space around is trimmed.
// A title longer than the limit is cut at a character; a blank one becomes
// the name the Convert page proposes for the PDF (its file name without
// ".pdf"), or "unknown" where even that is blank.
std::string storable_book_title(std::string_view title, std::string_view pdf_path);
// None when nothing is left; cut to the limit like the title.
std::optional<std::string> storable_book_author(const std::optional<std::string>& author);
// None when nothing is left: such a heading can open no chapter.
std::optional<std::string> storable_chapter_title(std::string_view title);

// Font family, then size, then line height; the first failure is returned.
AppResult<void> validate_preview_style(const PreviewStyleOptions& style);

// Each chapter must point at a block of a stored page (as the block index
// knows them, which reads only the pages it cannot vouch for), one chapter
// per block, levels 1 to 3. Returns the chapters with their blocks' orders,
// sorted by page and block order. `seen`: the page files' stamps as the
// caller has just seen them (session_page_blocks).
AppResult<std::vector<PreviewChapter>> validate_preview_chapters(
    std::string_view session_id, std::uint64_t page_count,
    const std::vector<PreviewChapter>& chapters, const PageFileStamps* seen = nullptr);

// What the editor's settings panel sends: the whole new book-level state.
struct UpdatePreviewSettingsRequest {
  std::string session_id;
  std::string title;
  std::optional<std::string> author;
  std::vector<PreviewChapter> chapters;
  PreviewStyleOptions style;
  // An image file the user picked: jpg, jpeg, png or webp.
  std::optional<std::string> cover_path;
  bool remove_cover = false;
};

// Checks the whole request against the stored session, then stores title,
// author, chapters, style and cover in session.json with one write.
AppResult<PreviewSessionSummary> update_preview_settings(
    const UpdatePreviewSettingsRequest& request);

}  // namespace nimbrel::preview

template <>
struct nimbrel::json::Record<nimbrel::preview::UpdatePreviewSettingsRequest> {
  using R = preview::UpdatePreviewSettingsRequest;
  static constexpr std::string_view name = "UpdatePreviewSettingsRequest";
  static constexpr auto fields = std::make_tuple(
      field("session_id", &R::session_id), field("title", &R::title), field("author", &R::author),
      field("chapters", &R::chapters), field("style", &R::style),
      field("cover_path", &R::cover_path), field("remove_cover", &R::remove_cover).with_default());
};
