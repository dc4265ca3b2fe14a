/*
 * Checks one page in a fixed order, from its dimensions to its picture boxes in list order, and
 * returns at the first fault. Each test relies on the ones before it, so reordering them changes
 * both the messages and what is accepted.
 */
#include "pdf/ocr_page_validation.hpp"

#include <fmt/format.h>

namespace nimbrel::pdf {

AppResult<void> validate_ocr_page(const MistralPage& page) {
  if (!page.dimensions) {
    return AppError::processing(
        fmt::format("Page {} is missing dimensions in Mistral OCR response", page.index));
  }
  const std::uint32_t width = page.dimensions->width;
  const std::uint32_t height = page.dimensions->height;
  if (width == 0 || height == 0) {
    return AppError::processing(
        fmt::format("Page {} has invalid dimensions: {}x{}", page.index, width, height));
  }
  // This limit also supports the unsigned comparison below: with sides of at most 20000, a corner
  // of -1 becomes 4294967295 and exceeds either side.
  if (width > kMaxOcrPageSide || height > kMaxOcrPageSide) {
    return AppError::processing(
        fmt::format("Page {} dimensions exceed safe threshold: {}x{}", page.index, width, height));
  }
  for (const MistralImage& image : page.images) {
    if (image.top_left_x < 0 || image.top_left_y < 0) {
      return AppError::processing(
          fmt::format("Page {} image {} top_left coordinate is negative: ({}, {})", page.index,
                      image.id, image.top_left_x, image.top_left_y));
    }
    // Compared unsigned: a negative corner lies beyond the page too.
    if (static_cast<std::uint32_t>(image.bottom_right_x) > width ||
        static_cast<std::uint32_t>(image.bottom_right_y) > height) {
      return AppError::processing(fmt::format(
          "Page {} image {} bottom_right coordinate exceeds page boundary: ({}, {}) > ({}x{})",
          page.index, image.id, image.bottom_right_x, image.bottom_right_y, width, height));
    }
    // Equal corners fail too: (5, 5) to (5, 10) has no width. Passing here also puts the top left
    // inside the page, since it lies before a bottom right already checked.
    if (image.top_left_x >= image.bottom_right_x || image.top_left_y >= image.bottom_right_y) {
      return AppError::processing(fmt::format(
          "Page {} image {} has invalid bounding box: top_left=({}, {}), bottom_right=({}, {})",
          page.index, image.id, image.top_left_x, image.top_left_y, image.bottom_right_x,
          image.bottom_right_y));
    }
  }
  return {};
}

}  // namespace nimbrel::pdf
