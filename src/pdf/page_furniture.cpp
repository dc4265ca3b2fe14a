#include "pdf/page_furniture.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "infrastructure/unicode_text.hpp"
#include "pdf/furniture/band_use.hpp"
#include "pdf/furniture/furniture_page.hpp"
#include "pdf/furniture/line_text.hpp"
#include "pdf/furniture/numbering.hpp"
#include "pdf/furniture/repetition.hpp"

namespace nimbrel::pdf {
namespace {

using furniture::FurniturePage;

// A page's evidence, made once: its lines trimmed; whether it has a text
// layer; where the book has a band for the page's parity and the page shares
// enough of its words with its text layer, what that layer's bands say of its
// edges, as words, and the edges left to the text rule; and its edge lines
// at those edges.
FurniturePage furniture_page(const ScannedPage& scanned, std::size_t k, std::size_t page_count,
                             const FurnitureEvidence& evidence) {
  FurniturePage page;
  page.scanned = &scanned;
  page.trimmed.reserve(scanned.lines.size());
  for (const std::string_view line : scanned.lines)
    page.trimmed.push_back(unicode::trim(line));
  // A page count that differs from the PDF's: no page is known to be its
  // PDF page, and the text rule judges them all as scans.
  page.read_exactly = evidence.with_text.size() == page_count && evidence.with_text[k];
  if (evidence.pages.size() == page_count) {
    const PageEdgeEvidence& edges = evidence.pages[k];
    // An edge where the book has no band for the page's parity has no
    // evidence (feet numbered on too few pages for a band): the text rule
    // judges it, the banded edge stays the band's.
    const furniture::RuleEdges banded = {evidence.head_band[k % 2] >= 0,
                                         evidence.foot_band[k % 2] >= 0};
    if ((banded[0] || banded[1]) && edges.has_text) {
      page.words.reserve(scanned.lines.size());
      for (const std::string_view line : scanned.lines)
        page.words.push_back(evidence_words(line));
      page.judged_by_bands = furniture::shares_words(page.words, edges.words);
    }
    if (page.judged_by_bands) {
      page.rule = {!banded[0], !banded[1]};
      furniture::BandWords& band = page.band;
      band.head_lines = edges.head.size();
      band.foot_lines = edges.foot.size();
      for (const std::string& line : edges.head) {
        for (std::string& word : evidence_words(line))
          band.head.push_back(std::move(word));
      }
      for (const std::string& line : edges.foot) {
        for (std::string& word : evidence_words(line))
          band.foot.push_back(std::move(word));
      }
      band.body_first = evidence_words(edges.body_first);
      band.body_last = evidence_words(edges.body_last);
      if (!edges.apart_top.empty())
        band.apart_top = evidence_words(edges.apart_top);
      if (!edges.apart_bottom.empty())
        band.apart_bottom = evidence_words(edges.apart_bottom);
      page.body = furniture::body_at_edge(page);
    }
  }
  page.edges = furniture::edge_page(scanned, page.read_exactly, page.rule, page.body);
  // A page prints its number once: where the band judges one edge, that
  // edge's lines still tell which line carries the number (a head "Chapter 1
  // 4" over a footnote "4"), and only the text rule's edge can lose it.
  if (page.rule[0] != page.rule[1])
    page.numbered = furniture::edge_page(scanned, page.read_exactly, {true, true}, page.body);
  else
    page.numbered = page.edges;
  return page;
}

}  // namespace

// The page's lines travel one way: its evidence is made once, the judges
// mark its lines in the order below (the first rule that takes a line names
// it), and the lines they leave are kept.
PageFurniture find_page_furniture(const std::vector<ScannedPage>& scanned,
                                  const FurnitureEvidence& evidence) {
  PageFurniture found;
  found.lines.resize(scanned.size());
  for (std::size_t k = 0; k < scanned.size(); ++k)
    found.lines[k].assign(scanned[k].lines.size(), FurnitureRule::kKept);
  if (scanned.size() < 3)
    return found;
  std::vector<FurniturePage> pages;
  pages.reserve(scanned.size());
  for (std::size_t k = 0; k < scanned.size(); ++k) {
    pages.push_back(furniture_page(scanned[k], k, scanned.size(), evidence));
    found.band_pages += pages.back().judged_by_bands ? 1 : 0;
  }
  furniture::Marks& marks = found.lines;
  // 1. The text layer's bands, on the pages they judge.
  furniture::mark_band_lines(pages, marks);
  if (found.band_pages > 0)
    furniture::mark_numbers_beyond_bands(pages, marks);
  // 2. Repetition at the edges the text rule judges: an edge that the bands
  // judge takes no part.
  std::vector<furniture::EdgePage> edges;
  edges.reserve(pages.size());
  std::array<std::size_t, 2> rule_pages = {0, 0};
  for (const FurniturePage& page : pages) {
    edges.push_back(page.edges);
    rule_pages[0] += page.rule[0] ? 1 : 0;
    rule_pages[1] += page.rule[1] ? 1 : 0;
  }
  const std::array<LineSet, 2> repeated = furniture::mark_repeated_lines(edges, rule_pages, marks);
  furniture::mark_current_heading_repeats(pages, marks);
  // 3. Page numbers.
  furniture::mark_page_numbers(pages, marks);
  // The texts repeated on half of the pages count at the edge they were
  // found at; every other text where it was taken.
  LineSet heads = repeated[0];
  LineSet feet = repeated[1];
  for (std::size_t k = 0; k < scanned.size(); ++k) {
    const std::size_t n = scanned[k].lines.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (!furniture::taken(marks, k, i))
        continue;
      std::string text(pages[k].trimmed[i]);
      if (!repeated[0].contains(text) && !repeated[1].contains(text))
        (furniture::counts_as_header(i, n) ? heads : feet).insert(std::move(text));
    }
  }
  found.head_texts = heads.size();
  found.foot_texts = feet.size();
  return found;
}

}  // namespace nimbrel::pdf
