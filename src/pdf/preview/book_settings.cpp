#include "pdf/preview/book_settings.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "infrastructure/unicode_text.hpp"
#include "pdf/preview/page_files.hpp"

namespace nimbrel::preview {

AppResult<void> validate_preview_style(const PreviewStyleOptions& style) {
  if (style.font_family != "serif" && style.font_family != "sans-serif" &&
      style.font_family != "monospace")
    return AppError::bad_request("Unsupported font family");
  if (style.font_size != 90 && style.font_size != 100 && style.font_size != 110 &&
      style.font_size != 120)
    return AppError::bad_request("Unsupported font size");
  static constexpr std::array kLineHeights{1.4F, 1.6F, 1.8F, 2.0F};
  const bool allowed = std::any_of(kLineHeights.begin(), kLineHeights.end(), [&](float h) {
    return std::fabs(style.line_height - h) < FLT_EPSILON;
  });
  if (!allowed)
    return AppError::bad_request("Unsupported line height");
  return {};
}

AppResult<std::vector<PreviewChapter>> validate_preview_chapters(
    std::string_view session_id, std::uint64_t page_count,
    const std::vector<PreviewChapter>& chapters) {
  std::map<std::pair<std::uint64_t, std::string>, std::uint64_t> block_orders;
  for (std::uint64_t index = 0; index < page_count; ++index) {
    auto page = load_preview_page(session_id, index);
    if (!page)
      return std::move(page).error();
    for (const auto& block : page->blocks)
      block_orders.emplace(std::pair{index, block.id}, block.order);
  }
  std::set<std::pair<std::uint64_t, std::string>> taken;
  std::vector<PreviewChapter> result;
  for (const auto& chapter : chapters) {
    if (chapter.level < 1 || chapter.level > 3)
      return AppError::bad_request("Chapter level must be between 1 and 3");
    const auto key = std::pair{chapter.page_index, chapter.block_id};
    const auto found = block_orders.find(key);
    if (unicode::trim(chapter.title).empty() || found == block_orders.end())
      return AppError::bad_request("Invalid chapter target");
    if (!taken.insert(key).second)
      return AppError::bad_request("A block can only be one chapter");
    auto copy = chapter;
    copy.block_order = found->second;
    result.push_back(std::move(copy));
  }
  std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
    return std::tie(a.page_index, a.block_order) < std::tie(b.page_index, b.block_order);
  });
  return result;
}

}  // namespace nimbrel::preview
