#pragma once
// The first pass over the OCR pages: the printed page's furniture goes
// (running heads and feet, page numbers, and heads and feet that carry the
// page number; see page_furniture.hpp), math superscript numbers become
// <sup> tags, the footnote block at the foot of each page is cut off and the
// remaining footnote markers are stripped. Code (fenced and indented blocks
// and inline code spans) is left as it stands. Only `markdown` changes; the
// pages keep their number, order, index, images and dimensions.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "infrastructure/ocr_response.hpp"
#include "pdf/furniture/repeated_lines.hpp"
#include "pdf/page_bands.hpp"

namespace nimbrel::pdf {

// With `evidence` (the selected pages' text layer, see page_bands.hpp) a page
// whose text layer agrees with its OCR text loses the edge lines that lie in
// the head and foot bands; every other page, and every page when the
// evidence is missing or its page count differs, is judged by the text rule.
std::vector<MistralPage> preprocess_ocr_pages(std::vector<MistralPage> pages,
                                              const FurnitureEvidence& evidence = {});

// «$^{12}$», «$^3$», «${}^{2}$» and the like become «<sup>12</sup>».
MistralPage replace_math_superscript(MistralPage page);

// Drops the page's footnote block and everything below it, then strips the
// footnote markers from what is kept. The block starts at a "[^" line that is
// confirmed, or at a line that opens with a superscript mark («<sup>1</sup>»,
// «${ }^{1}$») whose number was used as a mark higher up on the page: the
// form in which the OCR service writes its notes.
MistralPage split_page_footnotes(MistralPage page);

// Removes «<sup>N</sup>» and «[^N]» markers, then trims.
std::string strip_footnote_markers(std::string_view text);

}  // namespace nimbrel::pdf
