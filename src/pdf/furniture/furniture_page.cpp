/*
 * Collects the lines near a page's top and bottom that may be furniture, and finds the outermost
 * line at either edge. The edge scan first keeps each candidate with the edges it belongs to, then
 * walks inwards from each judged border to name the two nearest lines that are more than a number.
 * Nothing is kept between calls.
 */
#include "pdf/furniture/furniture_page.hpp"

#include <algorithm>

#include "infrastructure/unicode_text.hpp"
#include "pdf/furniture/line_text.hpp"
#include "pdf/furniture/page_words.hpp"
#include "pdf/furniture/slips.hpp"

namespace nimbrel::pdf::furniture {

bool is_bare_numeral(std::string_view trimmed, bool read_exactly) {
  return numeral_of(trim_dashes(without_strays(trimmed, read_exactly))).has_value();
}

EdgePage edge_page(const ScannedPage& page, bool read_exactly, RuleEdges rule,
                   std::optional<std::size_t> body) {
  EdgePage edges;
  const std::size_t n = page.lines.size();
  edges.line_count = n;
  edges.read_exactly = read_exactly;
  for (std::size_t i = 0; i < n; ++i) {
    // On a short page the two edges overlap. With both judged, a line there may be head and foot
    // at once; with one judged, 8 lines split into 0 to 3 for the head and 4 to 7 for the foot.
    const bool head = rule[0] && is_head_position(i) && (rule[1] || counts_as_header(i, n));
    const bool foot = rule[1] && is_foot_position(i, n) && (rule[0] || !counts_as_header(i, n));
    if (!head && !foot) {
      if (!rule[1])
        break;
      // Skips the middle of the page: the loop's own increment then lands on the first foot line.
      if (i < footer_start(n))
        i = footer_start(n) - 1;
      continue;
    }
    const std::string_view trimmed = unicode::trim(page.lines[i]);
    // An empty `body` equals no index, so it excludes nothing.
    if (i == body || !may_be_furniture(page, i, trimmed))
      continue;
    // The entry holds a view of the line, so the page's text must outlive the result.
    edges.lines.push_back({static_cast<std::uint32_t>(i), head, foot, trimmed});
  }
  // Reads the page's lines, not the candidates, so a heading or code line can be outermost too.
  const auto outer_two = [&](const std::vector<std::size_t>& order,
                             std::optional<std::uint32_t>& first,
                             std::optional<std::uint32_t>& second) {
    for (const std::size_t i : order) {
      const std::string_view trimmed = unicode::trim(page.lines[i]);
      if (trimmed.empty() || is_bare_numeral(trimmed, read_exactly))
        continue;
      (first ? second : first) = static_cast<std::uint32_t>(i);
      if (second)
        return;
    }
  };
  std::vector<std::size_t> order;
  for (std::size_t i = 0; rule[0] && i < std::min(n, kEdgeLines); ++i)
    order.push_back(i);
  outer_two(order, edges.outermost_head, edges.second_head);
  order.clear();
  // The test comes before the decrement: 12 lines give 11 down to 7, and an empty page gives none.
  for (std::size_t i = n; rule[1] && i-- > footer_start(n);)
    order.push_back(i);
  outer_two(order, edges.outermost_foot, edges.second_foot);
  return edges;
}

// Searches the whole page, and a bare number counts here.
std::optional<std::size_t> outermost_line(const ScannedPage& page, bool head) {
  const std::size_t n = page.lines.size();
  for (std::size_t step = 0; step < n; ++step) {
    const std::size_t i = head ? step : n - 1 - step;
    if (!unicode::trim(page.lines[i]).empty())
      return i;
  }
  return std::nullopt;
}

}  // namespace nimbrel::pdf::furniture
