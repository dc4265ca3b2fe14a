#include "image_rebuild/coordinator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "infrastructure/logging.hpp"

namespace nimbrel::image_rebuild {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> log() {
  return logging::get("nimbrel::image_rebuild::coordinator");
}

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

double relative_aspect_difference(double ocr_width, double ocr_height, double pdf_width,
                                  double pdf_height) {
  const double a = ocr_width / ocr_height;
  const double b = pdf_width / pdf_height;
  return std::abs(a - b) / a;
}

}  // namespace

PaddedBox pad_image_box(const pdf::MistralImage& image, const pdf::OcrPageDimensions& page) {
  // Corners are signed; the upper bounds are compared without sign, so a
  // negative right or bottom edge ends at the page's width or height.
  auto lower = [](std::int32_t corner) {
    const std::int64_t padded = std::int64_t{corner} - kBoxPadding;
    return static_cast<std::uint32_t>(std::max<std::int64_t>(padded, 0));
  };
  auto upper = [](std::int32_t corner, std::uint32_t limit) {
    const std::uint32_t padded = static_cast<std::uint32_t>(corner) + kBoxPadding;
    // A corner near the top of the signed range wraps; it still ends at the limit.
    const bool wrapped = padded < static_cast<std::uint32_t>(corner);
    return wrapped ? limit : std::min(padded, limit);
  };
  return PaddedBox{lower(image.top_left_x), lower(image.top_left_y),
                   upper(image.bottom_right_x, page.width),
                   upper(image.bottom_right_y, page.height)};
}

AppResult<void> check_aspect_ratio(std::uint32_t ocr_width, std::uint32_t ocr_height,
                                   float pdf_width, float pdf_height) {
  if (ocr_width == 0 || ocr_height == 0 || !(pdf_width > 0.0F) || !(pdf_height > 0.0F))
    return AppError::processing("Aspect Ratio Guard failed: page dimensions cannot be zero");
  const double a = static_cast<double>(ocr_width) / ocr_height;
  const double b = static_cast<double>(pdf_width) / pdf_height;
  const double d = std::abs(a - b) / a;
  if (d <= kAspectTolerance)
    return {};
  return AppError::processing(fmt::format(
      "Aspect Ratio Guard failed: Mistral aspect ({:.4f}) differs from PDF display aspect ({:.4f}) "
      "by {:.2f}% > {:.2f}% threshold",
      a, b, d * 100.0, kAspectTolerance * 100.0));
}

AppResult<BitmapRect> map_bbox_to_bitmap(const PaddedBox& box, const pdf::OcrPageDimensions& page,
                                         std::uint32_t bitmap_width, std::uint32_t bitmap_height) {
  if (page.width == 0 || page.height == 0)
    return AppError::processing("Mistral dimensions cannot be zero during bbox mapping");
  const double sx = static_cast<double>(bitmap_width) / page.width;
  const double sy = static_cast<double>(bitmap_height) / page.height;
  BitmapRect rect{pdf::clamp_u32(std::floor(box.x0 * sx)), pdf::clamp_u32(std::floor(box.y0 * sy)),
                  std::min(pdf::clamp_u32(std::ceil(box.x1 * sx)), bitmap_width),
                  std::min(pdf::clamp_u32(std::ceil(box.y1 * sy)), bitmap_height)};
  if (!(rect.left < rect.right && rect.top < rect.bottom)) {
    return AppError::processing(
        fmt::format("Mapped local bbox is zero or inverted: ({}, {}) -> ({}, {})", rect.left,
                    rect.top, rect.right, rect.bottom));
  }
  return rect;
}

AppResult<pdf::RgbaImage> crop_bitmap(const pdf::PdfBitmap& bitmap, const BitmapRect& rect) {
  return bitmap.with_pixels([&rect](const std::uint8_t* pixels, std::size_t bytes,
                                    std::uint32_t width, std::uint32_t height,
                                    std::uint32_t /*stride*/) -> AppResult<pdf::RgbaImage> {
    if (rect.right > width || rect.bottom > height) {
      return AppError::processing(
          fmt::format("Crop bbox ({}, {}) - ({}, {}) exceeds bitmap bounds ({}x{})", rect.left,
                      rect.top, rect.right, rect.bottom, width, height));
    }
    if (!(rect.right > rect.left && rect.bottom > rect.top))
      return AppError::processing("Crop bbox width or height is zero");
    pdf::RgbaImage image;
    image.width = rect.right - rect.left;
    image.height = rect.bottom - rect.top;
    image.pixels.assign(std::size_t{image.width} * image.height * 4, 0);
    // The render's rows are 4 * width bytes apart; a row whose bytes would lie
    // beyond the buffer is left out (stays zero).
    const std::size_t source_row = std::size_t{width} * 4;
    const std::size_t row_bytes = std::size_t{image.width} * 4;
    for (std::uint32_t y = rect.top; y < rect.bottom; ++y) {
      const std::size_t offset = source_row * y + std::size_t{rect.left} * 4;
      if (pixels == nullptr || offset >= bytes)
        break;
      const std::size_t available = std::min(row_bytes, (bytes - offset) / 4 * 4);
      std::memcpy(image.pixels.data() + row_bytes * (y - rect.top), pixels + offset, available);
    }
    return image;
  });
}

AppResult<std::vector<pdf::RebuiltImage>> rebuild_page_images(
    const fs::path& pdf_path, const pdf::MistralPage& page, const fs::path& images_folder,
    conversion::JobDiagnostics& diagnostics) {
  auto document = pdf::open_pdf_document(pdf_path);
  if (!document)
    return std::move(document).error();
  const auto page_started = Clock::now();
  if (!page.dimensions)
    return AppError::processing(fmt::format("Page {} missing dimensions", page.index));
  const pdf::OcrPageDimensions& dims = *page.dimensions;

  auto pdf_page = pdf::load_pdf_page(*document, page.index);
  if (!pdf_page)
    return std::move(pdf_page).error();
  // PDFium reports the page's size as displayed, its rotation already
  // applied, and renders it in that orientation; swapping again for a page
  // turned by 90 or 270 degrees would compare against the unturned page.
  const float display_width = pdf_page->width_points();
  const float display_height = pdf_page->height_points();

  if (auto guard = check_aspect_ratio(dims.width, dims.height, display_width, display_height);
      !guard) {
    const double d =
        dims.height == 0 || display_height == 0.0F || dims.width == 0
            ? 0.0
            : relative_aspect_difference(dims.width, dims.height, display_width, display_height);
    conversion::log_page_failure(page.index, dims.width, dims.height, display_width, display_height,
                                 d, "AspectRatioGuard", guard.error().display());
    return std::move(guard).error();
  }

  auto size = pdf::compute_render_size(dims.width, dims.height);
  if (!size)
    return std::move(size).error();

  // A render is only worth its memory and time when its pictures can be
  // stored; the same check runs again before every picture.
  {
    std::error_code ec;
    fs::create_directories(images_folder, ec);
    if (ec)
      return AppError::file(fmt::format("Failed to create asset directory: {}", ec.message()));
    if (auto space = pdf::ensure_free_disk_space(images_folder); !space)
      return std::move(space).error();
  }

  const auto render_started = Clock::now();
  auto bitmap = pdf::render_page_bitmap(*pdf_page, size->width, size->height);
  if (!bitmap)
    return std::move(bitmap).error();
  const std::uint64_t render_ms = elapsed_ms(render_started);
  diagnostics.render_ms += render_ms;
  const std::uint32_t bitmap_width = bitmap->width();
  const std::uint32_t bitmap_height = bitmap->height();
  log()->info("[CheckPoint] Page [{}] rendered in {}ms (Target: {}x{}, Rendered: {}x{})",
              page.index, render_ms, std::uint64_t{dims.width} * 2, std::uint64_t{dims.height} * 2,
              bitmap_width, bitmap_height);

  std::vector<pdf::RebuiltImage> rebuilt;
  rebuilt.reserve(page.images.size());
  for (std::size_t number = 0; number < page.images.size(); ++number) {
    const pdf::MistralImage& image = page.images[number];
    auto rect = map_bbox_to_bitmap(pad_image_box(image, dims), dims, bitmap_width, bitmap_height);
    if (!rect)
      return std::move(rect).error();

    const auto crop_started = Clock::now();
    auto cropped = crop_bitmap(*bitmap, *rect);
    if (!cropped)
      return std::move(cropped).error();
    const std::uint64_t crop_ms = elapsed_ms(crop_started);
    diagnostics.crop_ms += crop_ms;

    const auto write_started = Clock::now();
    auto stored =
        pdf::write_png_asset(image.id, page.index, number, *cropped, images_folder, false);
    if (!stored)
      return std::move(stored).error();
    const std::uint64_t write_ms = elapsed_ms(write_started);
    diagnostics.png_encode_ms += write_ms;

    log()->info("[CheckPoint] Page [{}] Image [{}] ({}) cropped in {}ms, encoded PNG in {}ms -> {}",
                page.index, image.id, pdf::png_asset_file_name(page.index, number), crop_ms,
                write_ms, stored->path.filename().string());
    rebuilt.push_back(std::move(stored).value());
  }
  log()->info("[CheckPoint] Page [{}] completed {} images in {}ms total", page.index,
              rebuilt.size(), elapsed_ms(page_started));
  return rebuilt;
}

}  // namespace nimbrel::image_rebuild
