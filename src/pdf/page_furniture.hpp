#pragma once
// The printed page's furniture in an OCR answer: running heads and feet and
// page numbers, which belong to the paper and not to a book whose text
// reflows. They are looked for among a page's edge lines (its first and its
// last five lines), never in code, headings, table rows or list items, and
// only from three pages on. A line is furniture when
// - it carries the page number: its first or last word is a page label
//   (arabic, canonical roman, or either between dashes) whose value minus the
//   page's position agrees with a numbering printed on the pages, and the
//   rest of the line is a head (at most 12 words, no sentence punctuation at
//   its end);
// - it repeats at the same edge of neighbouring pages (a chapter's pages, or
//   every other page for even and odd heads), or on half of all pages;
// - it is a head that repeats the current heading.
// Each kind of evidence is judged in a file of its own under furniture/
// (band_use, repetition, numbering, slips); find_page_furniture gives the
// order in which they decide.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pdf/furniture/page_lines.hpp"
#include "pdf/page_bands.hpp"

namespace nimbrel::pdf {

struct PageFurniture {
  // Per page, per line, the rule that took it for furniture (kKept: none).
  std::vector<std::vector<FurnitureRule>> lines;
  // Distinct texts found at the pages' heads and at their feet, for the log.
  std::size_t head_texts = 0;
  std::size_t foot_texts = 0;

  // Pages judged by the head and foot bands of their text layer.
  std::size_t band_pages = 0;

  bool empty() const { return head_texts == 0 && foot_texts == 0; }
};

// With evidence for every page, a page whose text layer shares at least 60 %
// of its words judges its edge lines by the bands: from the border inwards,
// each OCR line whose words are the next words of the band's lines is
// furniture, up to the first that is not (or that is the body's own first
// line while the band's words are not all used). At an edge where the book
// has no band for the page's parity the text rule judges those pages too;
// the edges their bands judge take no part in it.
PageFurniture find_page_furniture(const std::vector<ScannedPage>& pages,
                                  const FurnitureEvidence& evidence = {});

}  // namespace nimbrel::pdf
