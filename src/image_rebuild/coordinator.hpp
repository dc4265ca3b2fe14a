#pragma once
// The local rebuild of a page's pictures: the page of the PDF sent to OCR is
// rendered once at high resolution and every picture box the OCR reported is
// cut out of that render and stored as a PNG.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "conversion/diagnostics.hpp"
#include "infrastructure/error.hpp"
#include "pdf/ocr_response.hpp"
#include "pdf/page_renderer.hpp"

namespace nimbrel::image_rebuild {

// A picture box in pixels of the OCR page image, grown by 3 pixels on every
// side and kept inside the page image.
struct PaddedBox {
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
  std::uint32_t x1 = 0;
  std::uint32_t y1 = 0;
};

// Pixels of the page render; right and bottom are exclusive.
struct BitmapRect {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
};

inline constexpr std::uint32_t kBoxPadding = 3;
inline constexpr double kAspectTolerance = 0.005;

PaddedBox pad_image_box(const pdf::MistralImage& image, const pdf::OcrPageDimensions& page);

// Fails when the OCR page image and the page's display size (points, after
// rotation) differ in aspect by more than 0.5 %.
AppResult<void> check_aspect_ratio(std::uint32_t ocr_width, std::uint32_t ocr_height,
                                   float pdf_width, float pdf_height);

// Scales the box to the render, rounding the edges outwards.
AppResult<BitmapRect> map_bbox_to_bitmap(const PaddedBox& box, const pdf::OcrPageDimensions& page,
                                         std::uint32_t bitmap_width, std::uint32_t bitmap_height);

AppResult<pdf::RgbaImage> crop_bitmap(const pdf::PdfBitmap& bitmap, const BitmapRect& rect);

// One RebuiltImage per picture of the page, in order, or the first error
// (files stored for earlier pictures stay). The PDF is opened anew per page.
AppResult<std::vector<pdf::RebuiltImage>> rebuild_page_images(
    const std::filesystem::path& pdf_path, const pdf::MistralPage& page,
    const std::filesystem::path& images_folder, conversion::JobDiagnostics& diagnostics);

}  // namespace nimbrel::image_rebuild
