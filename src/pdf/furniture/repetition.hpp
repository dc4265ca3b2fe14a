#pragma once
// The judges of repetition: lines that repeat at the pages' edges, on half of
// all pages byte for byte (as ever), or case-folded on neighbouring pages,
// which finds a chapter's own head whatever the rest of the book prints; and
// heads that repeat the current heading ("4.2 Options" over a page of the
// section "## 4.2 Options", or over the page where that section begins).

#include <array>
#include <cstddef>
#include <vector>

#include "pdf/furniture/furniture_page.hpp"
#include "pdf/furniture/repeated_lines.hpp"

namespace nimbrel::pdf::furniture {

// Marks the lines repeated at the edges of `pages` (the edges the text rule
// judges; `rule_pages` counts, per edge, the pages whose edge it judges).
// Returns the texts repeated on half of all pages, at the head and at the
// foot.
std::array<LineSet, 2> mark_repeated_lines(const std::vector<EdgePage>& pages,
                                           const std::array<std::size_t, 2>& rule_pages,
                                           Marks& marks);

void mark_current_heading_repeats(const std::vector<FurniturePage>& pages, Marks& marks);

}  // namespace nimbrel::pdf::furniture
