#pragma once
// The judge of page numbers: lines that carry the page number. Such lines
// never repeat byte for byte ("21", "Chapter 3: Utilities 6", "2.3. Options
// 13"), but their number follows the pages: its value minus the page's
// position in the conversion, the offset, is the same on every page that
// prints one. Numbers in any script's decimal digits count, and roman labels.

#include <vector>

#include "pdf/furniture/furniture_page.hpp"

namespace nimbrel::pdf::furniture {

// A page prints its number once. Of its lines that carry it, the one nearest
// to the page's border is taken at each edge ("1" above "1 Introduction"),
// and where such lines stand at both edges, the edge where it stands nearer
// (a footnote "1" on page 1 is not the page's number); lines between it and
// the border that are furniture themselves do not count.
void mark_page_numbers(const std::vector<FurniturePage>& pages, Marks& marks);

}  // namespace nimbrel::pdf::furniture
