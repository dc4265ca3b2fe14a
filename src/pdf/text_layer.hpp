#pragma once
// A PDF's own text layer, read through PDFium: every page's text lines with
// the place they take on the page. Born-digital books carry one; scans and
// pages printed as pictures have none. It tells a running head or foot from
// the body by where it sits, which the OCR's words alone cannot.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "infrastructure/error.hpp"

namespace nimbrel::pdf {

// One line of a page's text layer. Positions are in points from the page's
// top edge, growing downwards.
struct TextLayerLine {
  std::string text;    // UTF-8; its pieces from left to right, a space between
  float top = 0;       // the highest character box's top
  float bottom = 0;    // the lowest character box's bottom
  float baseline = 0;  // where its characters stand (the median of their origins)
};

struct TextLayerPage {
  float height = 0;                  // the page's height in points
  std::vector<TextLayerLine> lines;  // from the top down; none: no text layer
};

struct TextLayer {
  // In page order. Empty when there is nothing to read: the PDF could not be
  // opened, or the PDFium at hand lacks the text functions.
  std::vector<TextLayerPage> pages;
  // Why `pages` is empty, for the log.
  std::string missing;
};

// The middle value of a few positions (the upper one of an even count); 0 of
// none. Inline, so that the text passes that take it need not link the reader.
inline float median(std::vector<float> values) {
  if (values.empty())
    return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Reads every page's text layer, one page at a time under PDFium's lock, and
// looks at `stop` between pages: a stop fails with "Conversion canceled".
// Nothing else fails; a file or library that cannot give a text layer gives
// no pages.
AppResult<TextLayer> read_text_layer(const std::filesystem::path& pdf, std::stop_token stop);

// The same with the given text functions; null stands for a PDFium without
// them.
struct PdfiumTextApi;
AppResult<TextLayer> read_text_layer(const std::filesystem::path& pdf, std::stop_token stop,
                                     const PdfiumTextApi* text_api);

}  // namespace nimbrel::pdf
