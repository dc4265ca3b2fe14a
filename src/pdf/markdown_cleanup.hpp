#pragma once
// Clean-up passes over the page-marked markdown: stray HTML from the OCR
// becomes markdown, printed line breaks inside paragraphs become hard breaks,
// and image links that no stored picture answers are listed for the log.

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::pdf {

// <br> forms, <p>, <div>, <span>, bold and italic tags and the sectioning
// tags (lower-case spellings only) become markdown; runs of three or more
// line feeds shrink to two. Inside a pipe-table row a <br> becomes "<br />",
// since a hard break would split the row. Code is left as it is.
std::string clean_html_tags(std::string_view text);

// Ends every ordinary text line that is followed by a non-blank line with two
// spaces; headings, quotes, list items, rules, table rows, code and fenced
// blocks are left alone.
std::string add_hard_line_breaks(std::string_view text);

// Destinations of image links that point neither to the web nor into the
// "images/" or "math_images/" folders, in text order, duplicates kept.
std::vector<std::string> unreplaced_image_references(std::string_view text);

// The list as the log shows it: ["a", "b"].
std::string format_reference_list(const std::vector<std::string>& references);

}  // namespace nimbrel::pdf
