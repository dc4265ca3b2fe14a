#pragma once
// The rules a session's typography and table of contents must meet, shared
// by the settings save, the export and the opening of a session.

#include <cstdint>
#include <string_view>
#include <vector>

#include "infrastructure/error.hpp"
#include "pdf/preview/session_manifest.hpp"

namespace nimbrel::preview {

// Font family, then size, then line height; the first failure is returned.
AppResult<void> validate_preview_style(const PreviewStyleOptions& style);

// Reads every page of the working copy; each chapter must point at a block
// of a stored page, one chapter per block, levels 1 to 3. Returns the
// chapters with their blocks' orders, sorted by page and block order.
AppResult<std::vector<PreviewChapter>> validate_preview_chapters(
    std::string_view session_id, std::uint64_t page_count,
    const std::vector<PreviewChapter>& chapters);

}  // namespace nimbrel::preview
