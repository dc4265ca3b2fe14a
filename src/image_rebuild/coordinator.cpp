/*
 * Rebuilds the pictures of a page by rendering it from the PDF, cutting out each picture's box and
 * storing the cuts as PNG files. render_page_pictures renders and cuts but neither logs nor
 * touches the diagnostics; store_page_pictures does both afterwards and writes the files in
 * picture order. PictureEncoding connects them: another thread may encode early, and take waits
 * for it or does the work itself. Errors travel inside RenderedPage, so pictures cut before a
 * fault are still stored before the error is returned. rebuild_page_images runs both steps in a
 * row.
 */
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

// The steady clock never runs backwards, so the difference fits an unsigned value. Parts of a
// millisecond are cut off.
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
    // Subtracting in 64 bits keeps a corner near the lowest 32-bit value from overflowing. A
    // corner beyond the page is not limited here; map_bbox_to_bitmap turns such a box down.
    const std::int64_t padded = std::int64_t{corner} - kBoxPadding;
    return static_cast<std::uint32_t>(std::max<std::int64_t>(padded, 0));
  };
  auto upper = [](std::int32_t corner, std::uint32_t limit) {
    // A corner of -1 becomes 4294967295 without sign; adding a positive padding wraps it to a
    // small number, which the test below recognizes and replaces by the limit.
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
  // The negated comparisons also refuse NaN, which a plain `<= 0` would let through. The divisions
  // below rely on this check.
  if (ocr_width == 0 || ocr_height == 0 || !(pdf_width > 0.0F) || !(pdf_height > 0.0F))
    return AppError::processing("Aspect Ratio Guard failed: page dimensions cannot be zero");
  const double a = static_cast<double>(ocr_width) / ocr_height;
  const double b = static_cast<double>(pdf_width) / pdf_height;
  const double d = std::abs(a - b) / a;
  // A difference equal to the tolerance still passes.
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
  // Factors from OCR pixels to bitmap pixels, taken per axis because the bitmap need not have
  // exactly the page's proportions.
  const double sx = static_cast<double>(bitmap_width) / page.width;
  const double sy = static_cast<double>(bitmap_height) / page.height;
  // The box is rounded outwards so that no partly covered pixel is lost. With a factor of 1.5, x
  // from 11 to 21 maps to 16.5 and 31.5 and becomes 16 to 32. Right and bottom are then held to
  // the bitmap.
  BitmapRect rect{pdf::clamp_u32(std::floor(box.x0 * sx)), pdf::clamp_u32(std::floor(box.y0 * sy)),
                  std::min(pdf::clamp_u32(std::ceil(box.x1 * sx)), bitmap_width),
                  std::min(pdf::clamp_u32(std::ceil(box.y1 * sy)), bitmap_height)};
  // Catches a box that lies off the page: with page width 1000 and factor 2, a left edge of 1200
  // maps to 2400 while the right edge stops at 2000.
  if (!(rect.left < rect.right && rect.top < rect.bottom)) {
    return AppError::processing(
        fmt::format("Mapped local bbox is zero or inverted: ({}, {}) -> ({}, {})", rect.left,
                    rect.top, rect.right, rect.bottom));
  }
  return rect;
}

AppResult<pdf::RgbaImage> crop_bitmap(const pdf::PdfBitmap& bitmap, const BitmapRect& rect) {
  // The pixels are handled only inside this callback. The returned image owns a copy, so it does
  // not depend on the bitmap afterwards.
  return bitmap.with_pixels([&rect](const std::uint8_t* pixels, std::size_t bytes,
                                    std::uint32_t width, std::uint32_t height,
                                    std::uint32_t /*stride*/) -> AppResult<pdf::RgbaImage> {
    if (rect.right > width || rect.bottom > height) {
      return AppError::processing(
          fmt::format("Crop bbox ({}, {}) - ({}, {}) exceeds bitmap bounds ({}x{})", rect.left,
                      rect.top, rect.right, rect.bottom, width, height));
    }
    // Must precede the subtractions below, which would wrap for an inverted box.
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
      // Byte position of the row's first wanted pixel: in a bitmap 100 wide, left 10 in row 2
      // gives 400 * 2 + 40 = 840.
      const std::size_t offset = source_row * y + std::size_t{rect.left} * 4;
      // Comes before `bytes - offset`, which would wrap otherwise. Offsets grow with each row, so
      // once one lies beyond the buffer the later ones do too and the loop can end.
      if (pixels == nullptr || offset >= bytes)
        break;
      // A row cut short is rounded down to whole pixels: with 10 bytes left, 8 are copied.
      const std::size_t available = std::min(row_bytes, (bytes - offset) / 4 * 4);
      std::memcpy(image.pixels.data() + row_bytes * (y - rect.top), pixels + offset, available);
    }
    return image;
  });
}

// The first caller claims the work by moving the state from waiting to running; a later one
// returns at once, perhaps before the result exists, so only take may be relied on for that.
void PictureEncoding::run() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting)
      return;
    state_ = State::running;
  }
  // Encoding runs without the lock, so others can check the state meanwhile. Reading the image is
  // still sound, because only the thread that claimed the work touches it while the state is
  // running.
  auto encoded = pdf::encode_png(image_);
  {
    std::lock_guard lock(mutex_);
    encoded_ = std::move(encoded);
    // Releases the raw pixels as soon as the PNG exists. A failed encoding is stored and marked
    // done as well, so a waiting thread wakes up and gets the error.
    image_ = {};
    state_ = State::done;
  }
  done_.notify_all();
}

AppResult<std::vector<std::uint8_t>> PictureEncoding::take() {
  // Encodes here if no other thread has begun, so the wait below cannot hang on a picture that was
  // never picked up.
  run();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return state_ == State::done; });
  // The result is moved out, so a picture's bytes can be taken once.
  return std::move(*encoded_);
}

RenderedPage render_page_pictures(
    const fs::path& pdf_path, const pdf::MistralPage& page, const fs::path& images_folder,
    pdf::RenderBuffer& buffer,
    const std::function<void(std::shared_ptr<PictureEncoding>)>& start_encoding) {
  RenderedPage rendered;
  auto document = pdf::open_pdf_document(pdf_path);
  // Set after the document has been opened, so the total time logged later leaves the opening out.
  rendered.started = Clock::now();
  if (!document) {
    rendered.error = std::move(document).error();
    return rendered;
  }
  // Checked before the reference below is formed, since the dimensions are optional.
  if (!page.dimensions) {
    rendered.error = AppError::processing(fmt::format("Page {} missing dimensions", page.index));
    return rendered;
  }
  const pdf::OcrPageDimensions& dims = *page.dimensions;

  auto pdf_page = pdf::load_pdf_page(*document, page.index);
  if (!pdf_page) {
    rendered.error = std::move(pdf_page).error();
    return rendered;
  }
  // PDFium reports the page's size as displayed, its rotation already
  // applied, and renders it in that orientation; swapping again for a page
  // turned by 90 or 270 degrees would compare against the unturned page.
  const float display_width = pdf_page->width_points();
  const float display_height = pdf_page->height_points();

  if (auto guard = check_aspect_ratio(dims.width, dims.height, display_width, display_height);
      !guard) {
    // The guard also fails on zero sizes, for which no ratio can be computed; the difference is
    // then given as 0.0.
    const double d =
        dims.height == 0 || display_height == 0.0F || dims.width == 0
            ? 0.0
            : relative_aspect_difference(dims.width, dims.height, display_width, display_height);
    // Kept as data for store_page_pictures to log. The message is copied here because the error
    // itself is moved away right after.
    rendered.aspect_failure = RenderedPage::AspectFailure{
        dims.width, dims.height, display_width, display_height, d, guard.error().display()};
    rendered.error = std::move(guard).error();
    return rendered;
  }

  bool scaled = false;
  auto size = pdf::plan_render_size(dims.width, dims.height, scaled);
  if (!size) {
    rendered.error = std::move(size).error();
    return rendered;
  }
  if (scaled)
    rendered.scaled_size = *size;

  // A render is only worth its memory and time when its pictures can be
  // stored; the same check runs again before every picture.
  {
    // The folder must exist before its free space is checked. A folder that is already there is no
    // error.
    std::error_code ec;
    fs::create_directories(images_folder, ec);
    if (ec) {
      rendered.error =
          AppError::file(fmt::format("Failed to create asset directory: {}", ec.message()));
      return rendered;
    }
    if (auto space = pdf::ensure_free_disk_space(images_folder); !space) {
      rendered.error = std::move(space).error();
      return rendered;
    }
  }

  const auto render_started = Clock::now();
  auto bitmap = pdf::render_page_bitmap(*pdf_page, size->width, size->height, buffer);
  if (!bitmap) {
    rendered.error = std::move(bitmap).error();
    return rendered;
  }
  rendered.render_ms = elapsed_ms(render_started);
  // Marks the point from which an error no longer voids the result: what is cut before a later
  // fault is still stored.
  rendered.rendered = true;
  rendered.bitmap_width = bitmap->width();
  rendered.bitmap_height = bitmap->height();

  rendered.pictures.reserve(page.images.size());
  // The position in the page's image list is kept as the picture's number and goes into its file
  // name, so the order of that list matters.
  for (std::size_t number = 0; number < page.images.size(); ++number) {
    const pdf::MistralImage& image = page.images[number];
    auto rect = map_bbox_to_bitmap(pad_image_box(image, dims), dims, rendered.bitmap_width,
                                   rendered.bitmap_height);
    // Leaves the pictures cut so far in the result beside the error.
    if (!rect) {
      rendered.error = std::move(rect).error();
      return rendered;
    }
    const auto crop_started = Clock::now();
    auto cropped = crop_bitmap(*bitmap, *rect);
    if (!cropped) {
      rendered.error = std::move(cropped).error();
      return rendered;
    }
    CutPicture cut;
    cut.image_id = image.id;
    cut.number = number;
    cut.crop_ms = elapsed_ms(crop_started);
    // The size is noted before the image is moved into the encoding, since the store step needs it
    // and the pixels are gone by then.
    cut.width = cropped->width;
    cut.height = cropped->height;
    cut.encoding = std::make_shared<PictureEncoding>(std::move(cropped).value());
    // Worker and cut share ownership, so the encoding lives until both let go. With no function
    // given, it waits until take is called.
    if (start_encoding)
      start_encoding(cut.encoding);
    rendered.pictures.push_back(std::move(cut));
  }
  return rendered;
}

AppResult<std::vector<pdf::RebuiltImage>> store_page_pictures(
    RenderedPage rendered, const pdf::MistralPage& page, const fs::path& images_folder,
    conversion::JobDiagnostics& diagnostics) {
  // Logged before the early return below, as a page that fails the aspect check was never
  // rendered.
  if (const auto& failure = rendered.aspect_failure) {
    conversion::log_page_failure(page.index, failure->ocr_width, failure->ocr_height,
                                 failure->display_width, failure->display_height,
                                 failure->difference, "AspectRatioGuard", failure->reason);
  }
  if (rendered.scaled_size && page.dimensions) {
    pdf::log_scaled_render_size(page.dimensions->width, page.dimensions->height,
                                *rendered.scaled_size);
  }
  // Each way out of render_page_pictures before the render sets the error, so it can be
  // dereferenced here.
  if (!rendered.rendered)
    return std::move(*rendered.error);
  // A rendered page had dimensions, provided this is the same page that was passed to
  // render_page_pictures.
  const pdf::OcrPageDimensions& dims = *page.dimensions;
  diagnostics.render_ms += rendered.render_ms;
  // The target is doubled in 64 bits, so a large width cannot wrap in the log.
  log()->info("[CheckPoint] Page [{}] rendered in {}ms (Target: {}x{}, Rendered: {}x{})",
              page.index, rendered.render_ms, std::uint64_t{dims.width} * 2,
              std::uint64_t{dims.height} * 2, rendered.bitmap_width, rendered.bitmap_height);

  std::vector<pdf::RebuiltImage> rebuilt;
  rebuilt.reserve(rendered.pictures.size());
  for (CutPicture& cut : rendered.pictures) {
    diagnostics.crop_ms += cut.crop_ms;
    // The time covers waiting for the encoding as well as writing. If a worker has already
    // finished, little more than the writing remains.
    const auto write_started = Clock::now();
    // The bytes are handed over through a callback, so take runs only when the writer asks for
    // them.
    auto stored = pdf::write_png_asset(
        cut.image_id, page.index, cut.number, cut.width, cut.height,
        [&cut] { return cut.encoding->take(); }, images_folder, false);
    // Ends the page at the first picture that cannot be stored, so a cutting error noted earlier
    // gives way to this one.
    if (!stored)
      return std::move(stored).error();
    const std::uint64_t write_ms = elapsed_ms(write_started);
    diagnostics.png_encode_ms += write_ms;

    log()->info("[CheckPoint] Page [{}] Image [{}] ({}) cropped in {}ms, encoded PNG in {}ms -> {}",
                page.index, cut.image_id, pdf::png_asset_file_name(page.index, cut.number),
                cut.crop_ms, write_ms, stored->path.filename().string());
    rebuilt.push_back(std::move(stored).value());
  }
  // A fault met while cutting comes back only now, with the pictures before it written and counted
  // in the diagnostics. The caller gets the error, not the list.
  if (rendered.error)
    return std::move(*rendered.error);
  log()->info("[CheckPoint] Page [{}] completed {} images in {}ms total", page.index,
              rebuilt.size(), elapsed_ms(rendered.started));
  return rebuilt;
}

AppResult<std::vector<pdf::RebuiltImage>> rebuild_page_images(
    const fs::path& pdf_path, const pdf::MistralPage& page, const fs::path& images_folder,
    conversion::JobDiagnostics& diagnostics) {
  // Lives for this one call, so no render memory is shared between pages here.
  pdf::RenderBuffer buffer;
  // Without a function to start encodings, each picture is encoded on the calling thread when its
  // turn to be stored comes.
  return store_page_pictures(render_page_pictures(pdf_path, page, images_folder, buffer, nullptr),
                             page, images_folder, diagnostics);
}

}  // namespace nimbrel::image_rebuild
