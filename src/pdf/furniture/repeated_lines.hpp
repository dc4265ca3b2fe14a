#pragma once
// The text rule's oldest test: a line that repeats byte for byte at the same
// edge of half of the pages.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace nimbrel::pdf {

using LineSet = std::unordered_set<std::string>;

// False for a repeated head line among the first five lines or a repeated
// foot line among the last five; `line_count` is the page's number of lines.
bool keep_page_line(const LineSet& header_lines, const LineSet& footer_lines,
                    std::size_t line_count, std::size_t index, std::string_view line);

}  // namespace nimbrel::pdf
