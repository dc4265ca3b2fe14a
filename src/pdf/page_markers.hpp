#pragma once
// The page-marked markdown: every OCR page becomes the line
// "<!--NIMBREL_PAGE:{n}-->" (n = the page's number in the source PDF), a line
// feed and the page's markdown, with the links of stored pictures pointing
// into the work directory's "images" folder; pages are joined by a blank line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/ocr_response.hpp"
#include "pdf/page_renderer.hpp"

namespace nimbrel::pdf {

// "<!--NIMBREL_PAGE:{n}-->"
std::string page_marker_line(std::uint64_t page_number);

// The page's block: marker line, line feed, markdown with rewired links.
std::string rewire_page_images(const MistralPage& page, const ImageAssets& images,
                               std::uint32_t start_page);

// The blocks of all pages in list order, joined by "\n\n".
std::string assemble_page_markdown(const std::vector<MistralPage>& pages, const ImageAssets& images,
                                   std::uint32_t start_page);

// A page of page-marked markdown as a reader splits it again.
struct MarkedPage {
  std::uint32_t page_number = 0;
  std::string markdown;
};

// What a reader may want beyond the plain split.
struct PageSplitRules {
  // A marker whose number is not an unsigned 32-bit decimal ends the page
  // before it and starts none, so the text after it belongs to no page
  // (otherwise the marker is read as text of the page before it).
  bool unreadable_marker_ends_page = false;
  // Each page's markdown trimmed of white space at both ends.
  bool trim_pages = false;
  // Text without any marker becomes one page of this number, unchanged.
  std::optional<std::uint32_t> unmarked_page_number;
};

// Splits at the marker lines; text before the first marker is dropped.
std::vector<MarkedPage> split_page_markers(std::string_view text, const PageSplitRules& rules = {});

}  // namespace nimbrel::pdf
