/*
 * Makes the texts of a conversion storable and checks a session's style and chapters. Title,
 * author and chapter title each pass through xml_safe_text and a trim; the first two are also cut
 * to a length. The chapter check loads one block index for the whole list, takes each chapter's
 * block order from it and sorts by page and order. Both checks stop at the first failure.
 */
#include "pdf/preview/book_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "infrastructure/unicode_text.hpp"
#include "pdf/preview/block_index.hpp"
#include "utf8_text.hpp"

namespace nimbrel::preview {
namespace {

// The first `limit` characters of valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  // Steps over one lead byte, then its continuation bytes (10xxxxxx), so the cut falls between
  // characters: with a limit of 1, "éa" (C3 A9 61) keeps two bytes.
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
      ++at;
  }
  return text.substr(0, at);
}

std::string storable_text(std::string_view text) {
  // Trimmed before the cut so that leading blanks don't use up the limit, and after it because the
  // cut can leave a blank at the end.
  const std::string safe = brevane::xml_safe_text(text);
  return std::string(unicode::trim(first_characters(unicode::trim(safe), kMaxBookTextLength)));
}

// As the Convert page names a picked file: the last part of the path
// ("unknown.pdf" when there is none) without a closing ".pdf" in any case.
std::string proposed_title(std::string_view pdf_path) {
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0: the whole path is the
  // name.
  std::string_view name = pdf_path.substr(pdf_path.find_last_of("/\\") + 1);
  if (name.empty())
    name = "unknown.pdf";
  if (name.size() >= 4) {
    std::string ending(name.substr(name.size() - 4));
    for (auto& c : ending)
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // A file named just ".pdf" leaves an empty name here, which storable_book_title turns into
    // "unknown".
    if (ending == ".pdf")
      name.remove_suffix(4);
  }
  return std::string(name);
}

}  // namespace

std::string storable_book_title(std::string_view title, std::string_view pdf_path) {
  std::string stored = storable_text(title);
  // A file name can also be too long or hold refused characters, so it takes the same path as a
  // title.
  if (stored.empty())
    stored = storable_text(proposed_title(pdf_path));
  if (stored.empty())
    stored = "unknown";
  return stored;
}

std::optional<std::string> storable_book_author(const std::optional<std::string>& author) {
  if (!author)
    return std::nullopt;
  std::string stored = storable_text(*author);
  if (stored.empty())
    return std::nullopt;
  return stored;
}

std::optional<std::string> storable_chapter_title(std::string_view title) {
  std::string stored(unicode::trim(brevane::xml_safe_text(title)));
  if (stored.empty())
    return std::nullopt;
  return stored;
}

AppResult<void> validate_preview_style(const PreviewStyleOptions& style) {
  if (style.font_family != "serif" && style.font_family != "sans-serif" &&
      style.font_family != "monospace")
    return AppError::bad_request("Unsupported font family");
  if (style.font_size != 90 && style.font_size != 100 && style.font_size != 110 &&
      style.font_size != 120)
    return AppError::bad_request("Unsupported font size");
  // Floats in this range lie at least FLT_EPSILON apart, so only the very floats listed pass; 1.5
  // and NaN fail.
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
    const std::vector<PreviewChapter>& chapters, const PageFileStamps* seen) {
  auto pages = session_page_blocks(session_id, page_count, seen);
  if (!pages)
    return std::move(pages).error();
  std::set<std::pair<std::uint64_t, std::string>> taken;
  std::vector<PreviewChapter> result;
  for (const auto& chapter : chapters) {
    if (chapter.level < 1 || chapter.level > 3)
      return AppError::bad_request("Chapter level must be between 1 and 3");
    // The first block of that id on the chapter's page.
    const auto found = pages->order_of(chapter.page_index, chapter.block_id);
    if (unicode::trim(chapter.title).empty() || !found)
      return AppError::bad_request("Invalid chapter target");
    // The page is part of the key: the same block id on two pages makes two valid targets.
    if (!taken.insert(std::pair{chapter.page_index, chapter.block_id}).second)
      return AppError::bad_request("A block can only be one chapter");
    auto copy = chapter;
    // Whatever order the caller sent is replaced by the indexed one, which the sort below relies
    // on.
    copy.block_order = *found;
    result.push_back(std::move(copy));
  }
  // Page 2, order 5 comes before page 3, order 0; chapters equal in both keep the sequence they
  // were given in.
  std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
    return std::tie(a.page_index, a.block_order) < std::tie(b.page_index, b.block_order);
  });
  return result;
}

}  // namespace nimbrel::preview
