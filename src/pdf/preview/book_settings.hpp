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
#include "pdf/preview/session_manifest.hpp"
#include "pdf/preview/session_summary.hpp"

namespace nimbrel::preview {

// Font family, then size, then line height; the first failure is returned.
AppResult<void> validate_preview_style(const PreviewStyleOptions& style);

// Reads every page of the working copy; each chapter must point at a block
// of a stored page, one chapter per block, levels 1 to 3. Returns the
// chapters with their blocks' orders, sorted by page and block order.
AppResult<std::vector<PreviewChapter>> validate_preview_chapters(
    std::string_view session_id, std::uint64_t page_count,
    const std::vector<PreviewChapter>& chapters);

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
