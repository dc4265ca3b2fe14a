#pragma once
// Chapters start at headings that open a page of the source PDF: the first
// non-blank line of a page, when it is a heading of level 1 to 3, is selected,
// and the chapter-marker pass marks the selected heading lines in the
// page-marked markdown (every other heading-like line is marked unlisted).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/ocr_response.hpp"

namespace nimbrel::pdf {

struct PageHeading {
  std::string line;         // the heading line trimmed, leading "#" signs included
  std::string text;         // the text after the "#" signs, trimmed, never empty
  std::uint32_t level = 0;  // 1 to 5
};

std::optional<PageHeading> parse_heading_line(std::string_view line);

// The page's first non-blank line when it is a heading of level 1, 2 or 3.
std::optional<PageHeading> page_first_heading(const MistralPage& page);

// Removes ".unlisted" and `style="display:none"`, keeping the others' order.
void drop_hidden_attributes(std::vector<std::string>& attributes);

// Selected heading lines get `.chapter-marker` and `epub-type="chapter"` in
// their attribute block, every other heading-like line `.unlisted`.
std::string inject_chapter_markers(std::string_view text, const std::vector<PageHeading>& headings);

}  // namespace nimbrel::pdf
