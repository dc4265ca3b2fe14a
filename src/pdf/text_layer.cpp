#include "pdf/text_layer.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "infrastructure/logging.hpp"
#include "infrastructure/unicode_text.hpp"
#include "pdf/pdfium_runtime.hpp"

namespace nimbrel::pdf {
namespace {

std::shared_ptr<spdlog::logger> log() {
  return logging::get("nimbrel::pdf::text_layer");
}

// A space stands between two characters whose gap is wider than this share
// of the font size: a word space is a quarter to a third of it, the gap
// between two letters of a word (kerned or spaced) well under a tenth.
constexpr float kSpaceGap = 0.15f;

// One character as PDFium places it; `box` false for the spaces and line
// breaks PDFium adds between the pieces it finds. The baseline is where the
// character stands, whatever its shape ("-" sits high, "g" reaches low).
struct Glyph {
  char32_t c = 0;
  bool box = false;
  float left = 0;
  float right = 0;
  float top = 0;  // from the page's top edge, downwards
  float bottom = 0;
  float baseline = 0;
  float size = 0;  // the font size, in points
  bool space_before = false;
};

// A run of characters PDFium reads as one piece of a line, from left to
// right.
struct Piece {
  std::vector<Glyph> glyphs;
  float left = 0;
  float top = 0;
  float bottom = 0;
  std::vector<float> baselines;
  bool pending_space = false;
};

bool is_break(char32_t c) {
  return c == '\r' || c == '\n';
}

// The characters of one page, read under the lock.
std::vector<Glyph> page_glyphs(const PdfiumTextApi& api, const PdfPage& page, float height) {
  std::vector<Glyph> glyphs;
  std::lock_guard lock(pdfium_mutex());
  FpdfTextPage text = api.FPDFText_LoadPage(page.raw());
  if (text == nullptr)
    return glyphs;
  const int count = api.FPDFText_CountChars(text);
  glyphs.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  char32_t high_surrogate = 0;
  for (int i = 0; i < count; ++i) {
    char32_t c = api.FPDFText_GetUnicode(text, i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      high_surrogate = c;
      continue;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) {
      if (high_surrogate == 0)
        continue;
      c = 0x10000 + ((high_surrogate - 0xD800) << 10) + (c - 0xDC00);
    }
    high_surrogate = 0;
    Glyph glyph{c};
    double left = 0;
    double right = 0;
    double bottom = 0;
    double top = 0;
    if (!is_break(c) && !unicode::is_white_space(c) &&
        api.FPDFText_GetCharBox(text, i, &left, &right, &bottom, &top) != 0 && top > bottom) {
      glyph.box = true;
      glyph.left = static_cast<float>(left);
      glyph.right = static_cast<float>(right);
      // The gap between two characters is measured from advance to origin:
      // the ink of "1" or "." leaves room beside it that is no space.
      float loose[4] = {0, 0, 0, 0};
      if (api.FPDFText_GetLooseCharBox(text, i, loose) != 0 && loose[2] > loose[0]) {
        glyph.left = loose[0];
        glyph.right = loose[2];
      }
      glyph.top = height - static_cast<float>(top);
      glyph.bottom = height - static_cast<float>(bottom);
      double x = 0;
      double y = 0;
      glyph.baseline = api.FPDFText_GetCharOrigin(text, i, &x, &y) != 0
                           ? height - static_cast<float>(y)
                           : glyph.bottom;
      // A text drawn at size 1 and scaled by its matrix reports 1: the
      // glyph's own height is then the nearer measure.
      glyph.size =
          std::max(static_cast<float>(api.FPDFText_GetFontSize(text, i)), glyph.bottom - glyph.top);
    }
    glyphs.push_back(glyph);
  }
  api.FPDFText_ClosePage(text);
  return glyphs;
}

// The pieces PDFium finds, cut at its line breaks, where a character
// leaves the piece's height (a line it joined without a break) and where
// the PDF went back: the character stands left of the one before (a foot
// "Getting started 13" whose number the PDF draws first).
std::vector<Piece> pieces_of(const std::vector<Glyph>& glyphs) {
  std::vector<Piece> pieces;
  bool open = false;
  for (const Glyph& glyph : glyphs) {
    if (is_break(glyph.c)) {
      open = false;
      continue;
    }
    if (!glyph.box) {
      if (open && unicode::is_white_space(glyph.c))
        pieces.back().pending_space = true;
      continue;
    }
    const float middle = (glyph.top + glyph.bottom) / 2;
    if (open && (middle < pieces.back().top || middle > pieces.back().bottom ||
                 glyph.left < pieces.back().glyphs.back().left))
      open = false;
    if (!open) {
      pieces.push_back({{}, glyph.left, glyph.top, glyph.bottom, {}, false});
      open = true;
    }
    Piece& piece = pieces.back();
    piece.glyphs.push_back(glyph);
    piece.glyphs.back().space_before = piece.pending_space;
    piece.pending_space = false;
    piece.left = std::min(piece.left, glyph.left);
    piece.top = std::min(piece.top, glyph.top);
    piece.bottom = std::max(piece.bottom, glyph.bottom);
    piece.baselines.push_back(glyph.baseline);
  }
  return pieces;
}

// Whether a space stands between two neighbouring characters of a line.
bool spaced(const Glyph& before, const Glyph& after) {
  return after.left - before.right > kSpaceGap * std::max(before.size, after.size);
}

// Pieces that share their height are one printed line ("Options" at the
// left of a head, its page number at the right).
std::vector<TextLayerLine> lines_of(std::vector<Piece> pieces) {
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
    return median(a.baselines) < median(b.baselines);
  });
  struct Group {
    std::vector<const Piece*> pieces;
    float top = 0;
    float bottom = 0;
    float baseline = 0;
  };
  std::vector<Group> groups;
  for (const Piece& piece : pieces) {
    const float baseline = median(piece.baselines);
    if (!groups.empty()) {
      Group& last = groups.back();
      const float overlap = std::min(last.bottom, piece.bottom) - std::max(last.top, piece.top);
      const float smaller = std::min(last.bottom - last.top, piece.bottom - piece.top);
      if (overlap > 0.5f * smaller || std::abs(baseline - last.baseline) < 0.5f) {
        last.pieces.push_back(&piece);
        last.top = std::min(last.top, piece.top);
        last.bottom = std::max(last.bottom, piece.bottom);
        continue;
      }
    }
    groups.push_back({{&piece}, piece.top, piece.bottom, baseline});
  }
  std::vector<TextLayerLine> lines;
  lines.reserve(groups.size());
  for (Group& group : groups) {
    std::sort(group.pieces.begin(), group.pieces.end(),
              [](const Piece* a, const Piece* b) { return a->left < b->left; });
    TextLayerLine line;
    std::vector<float> baselines;
    const Glyph* previous = nullptr;
    for (const Piece* piece : group.pieces) {
      for (const Glyph& glyph : piece->glyphs) {
        // Within a piece PDFium's own spaces stand too; between pieces only
        // the gap tells.
        const bool own_space = glyph.space_before && &glyph != &piece->glyphs.front();
        if (previous != nullptr && (own_space || spaced(*previous, glyph)))
          line.text.push_back(' ');
        unicode::append_utf8(line.text, glyph.c);
        previous = &glyph;
      }
      baselines.insert(baselines.end(), piece->baselines.begin(), piece->baselines.end());
    }
    line.top = group.top;
    line.bottom = group.bottom;
    line.baseline = median(std::move(baselines));
    if (!unicode::trim(line.text).empty())
      lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end(),
            [](const TextLayerLine& a, const TextLayerLine& b) { return a.baseline < b.baseline; });
  return lines;
}

AppError canceled() {
  return AppError::processing("Conversion canceled");
}

}  // namespace

AppResult<TextLayer> read_text_layer(const std::filesystem::path& pdf, std::stop_token stop,
                                     const PdfiumTextApi* text_api) {
  TextLayer layer;
  if (text_api == nullptr) {
    layer.missing = "PDFium lacks the text functions";
    return layer;
  }
  auto document = open_pdf_document(pdf);
  if (!document) {
    layer.missing = document.error().display();
    return layer;
  }
  const std::uint32_t count = document->page_count();
  layer.pages.reserve(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    if (stop.stop_requested())
      return canceled();
    TextLayerPage page;
    if (auto loaded = load_pdf_page(*document, k)) {
      page.height = loaded->height_points();
      page.lines = lines_of(pieces_of(page_glyphs(*text_api, *loaded, page.height)));
    }
    layer.pages.push_back(std::move(page));
  }
  return layer;
}

AppResult<TextLayer> read_text_layer(const std::filesystem::path& pdf, std::stop_token stop) {
  const PdfiumTextApi* api = pdfium_text_api();
  auto layer = read_text_layer(pdf, std::move(stop), api);
  if (layer && layer->pages.empty())
    log()->info("No text layer read from {}: {}", pdf.string(), layer->missing);
  return layer;
}

}  // namespace nimbrel::pdf
