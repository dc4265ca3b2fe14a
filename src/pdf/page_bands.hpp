#pragma once
// The head and foot bands of a conversion's pages, decided from its own text
// layer: the lines at a page's top (or bottom) extreme that sit where such
// lines sit on many pages and stand apart from the body. They are the
// evidence that tells a page's running head and foot from its body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/furniture/page_words.hpp"
#include "pdf/text_layer.hpp"

namespace nimbrel::pdf {

// What the text layer says of one page's edges.
struct PageEdgeEvidence {
  bool has_text = false;          // the page has a text layer at all
  std::vector<std::string> head;  // lines in the head band, from the top down
  std::vector<std::string> foot;  // lines in the foot band, from the bottom up
  std::string body_first;         // the body's first line (below the head band)
  std::string body_last;          // the body's last line (above the foot band)
  // Where no band line is at an edge: the outermost line there when it
  // stands apart from the body (a chapter's first page's lone number).
  std::string apart_top;
  std::string apart_bottom;
  std::vector<std::string> words;  // every word of the page, case-folded
};

// Per page of the conversion, in page order. No pages: no evidence (no text
// layer, or no band anywhere in the book), and the text rule judges every
// page.
struct FurnitureEvidence {
  std::vector<PageEdgeEvidence> pages;
  // The bands found, for the log and the tests: baselines in points from the
  // top, the even pages' (0, 2, ...) and the odd pages' apart; negative: none.
  float head_band[2] = {-1, -1};
  float foot_band[2] = {-1, -1};
  // Per page, whether it has a text layer, whether the book has bands or not:
  // such a page reads as it prints, and no OCR slip is looked for on it. Empty
  // when no text layer was read.
  std::vector<bool> with_text;
};

FurnitureEvidence furniture_evidence(const TextLayer& layer);

}  // namespace nimbrel::pdf
