// Renders pages of a real PDF the way the image rebuild does (twice the OCR
// page image), for bench/pdf_render.sh, which times pdftoppm beside it.
//
//   pdf_render_bench size PDF DPI           -> "WIDTH HEIGHT" of page 1's render
//   pdf_render_bench render PDF W H PAGES [png]  -> milliseconds of one run

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "infrastructure/app_handle.hpp"
#include "pdf/page_renderer.hpp"
#include "pdf/pdfium_runtime.hpp"

namespace {

using nimbrel::pdf::compute_render_size;
using nimbrel::pdf::encode_png;
using nimbrel::pdf::load_pdf_page;
using nimbrel::pdf::open_pdf_document;
using nimbrel::pdf::render_page_bitmap;
using nimbrel::pdf::RgbaImage;

int usage() {
  std::fprintf(stderr, "usage: pdf_render_bench size PDF DPI | render PDF W H PAGES [png]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4)
    return usage();
  const std::string mode = argv[1];
  const std::filesystem::path pdf = argv[2];
  auto document = open_pdf_document(pdf);
  if (!document) {
    std::fprintf(stderr, "%s\n", document.error().display().c_str());
    return 1;
  }
  if (mode == "size") {
    // The OCR page image at DPI, rendered at the rebuild's 2x.
    const double dpi = std::atof(argv[3]);
    auto page = load_pdf_page(*document, 0);
    if (!page)
      return 1;
    const auto ocr_w = static_cast<std::uint32_t>(std::lround(page->width_points() * dpi / 72.0));
    const auto ocr_h = static_cast<std::uint32_t>(std::lround(page->height_points() * dpi / 72.0));
    auto size = compute_render_size(ocr_w, ocr_h);
    if (!size)
      return 1;
    std::printf("%u %u\n", size->width, size->height);
    return 0;
  }
  if (mode != "render" || argc < 6)
    return usage();
  const auto width = static_cast<std::uint32_t>(std::atol(argv[3]));
  const auto height = static_cast<std::uint32_t>(std::atol(argv[4]));
  const auto pages = static_cast<std::uint32_t>(std::atol(argv[5]));
  const bool png = argc > 6 && std::string(argv[6]) == "png";

  const auto started = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (std::uint32_t index = 0; index < pages && index < document->page_count(); ++index) {
    auto page = load_pdf_page(*document, index);
    if (!page)
      return 1;
    auto bitmap = render_page_bitmap(*page, width, height);
    if (!bitmap)
      return 1;
    if (png) {
      RgbaImage image = bitmap->with_pixels([](const std::uint8_t* pixels, std::size_t size,
                                               std::uint32_t w, std::uint32_t h, std::uint32_t) {
        return RgbaImage{w, h, std::vector<std::uint8_t>(pixels, pixels + size)};
      });
      auto encoded = encode_png(image);
      if (!encoded)
        return 1;
      bytes += encoded->size();
    }
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::printf("%.1f\n", ms);
  return bytes == 0 && png ? 1 : 0;
}
