#pragma once
// The direct road's book text: the page-marked markdown with what a page or
// column break cut put together again, just before the EPUB writer. Step 1's
// page-marked markdown stays as it is (the editor splits its pages from it).

#include <string>
#include <string_view>

namespace nimbrel::pdf {

// The page-marked markdown with every paragraph, list item, listing and
// table that runs on over a page marker (or, for a paragraph, over a column
// break inside a page) made one again; the marker and any note left at the
// page's foot move after the joined block. Text with nothing to join comes
// back byte for byte.
std::string flow_book_markdown(std::string_view page_marked);

}  // namespace nimbrel::pdf
