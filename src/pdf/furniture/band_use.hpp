#pragma once
// The judge of the bands' use: a page whose text layer shares most of its
// OCR words judges its edge lines by the head and foot bands of that layer.
// From the border inwards, each OCR line whose words are the next words of
// the band's lines is furniture, up to the first that is not (or that is the
// body's own first line while the band's words are not all used). It reads
// the page's evidence as made once (furniture_page.hpp), never the bands.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "pdf/furniture/furniture_page.hpp"

namespace nimbrel::pdf::furniture {

// Whether a page's OCR words (per line) are at least 60 % among the words of
// its text layer.
bool shares_words(const std::vector<std::vector<std::string>>& ocr_lines,
                  const std::vector<std::string>& layer_words);

// At an edge without a band, the OCR page's outermost line when the text
// layer sets it at the body's spacing from the body: the body's own line,
// whatever the text rule would make of it (a number ending a list of
// figures).
std::optional<std::size_t> body_at_edge(const FurniturePage& page);

// The lines of the pages judged by the bands that match their bands' words.
void mark_band_lines(const std::vector<FurniturePage>& pages, Marks& marks);

// A book whose pages print their number in the head prints it at the foot of
// a chapter's first page, where no band is: too few pages for one. The
// numbers that the bands found give the numbering (the number minus the
// page's place); a bare number of that numbering that is the outermost line
// of an edge without band lines, and stands apart from the body in the text
// layer, is furniture too.
void mark_numbers_beyond_bands(const std::vector<FurniturePage>& pages, Marks& marks);

}  // namespace nimbrel::pdf::furniture
