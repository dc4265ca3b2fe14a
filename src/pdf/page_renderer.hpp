#pragma once
// Page renders for the local image rebuild: how large a page is rendered,
// the render itself, storing a picture as a PNG file, and the free-space rule
// that guards the conversion's work directory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "infrastructure/error.hpp"
#include "infrastructure/picture_records.hpp"
#include "pdf/pdfium_runtime.hpp"

namespace nimbrel::pdf {

struct RenderSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A PDFium bitmap (4 bytes a pixel, rows top to bottom) whose bytes stand in
// the order red, green, blue, alpha. Destroyed when dropped.
class PdfBitmap {
 public:
  PdfBitmap(const PdfiumApi* api, FpdfBitmap bitmap) : api_(api), bitmap_(bitmap) {}
  PdfBitmap(PdfBitmap&& other) noexcept;
  PdfBitmap& operator=(PdfBitmap&& other) noexcept;
  PdfBitmap(const PdfBitmap&) = delete;
  PdfBitmap& operator=(const PdfBitmap&) = delete;
  ~PdfBitmap();

  // As PDFium reports them.
  std::uint32_t width() const;
  std::uint32_t height() const;

  // Runs `read(pixels, byte_count, width, height, stride)` under the PDFium
  // lock, so the buffer is not touched while another PDFium call runs.
  template <class F>
  auto with_pixels(F&& read) const {
    std::lock_guard lock(pdfium_mutex());
    const auto* pixels = static_cast<const std::uint8_t*>(api_->FPDFBitmap_GetBuffer(bitmap_));
    const int width = api_->FPDFBitmap_GetWidth(bitmap_);
    const int height = api_->FPDFBitmap_GetHeight(bitmap_);
    const int stride = api_->FPDFBitmap_GetStride(bitmap_);
    const std::size_t bytes = pixels == nullptr || stride <= 0 || height <= 0
                                  ? 0
                                  : static_cast<std::size_t>(stride) * height;
    return read(pixels, bytes, static_cast<std::uint32_t>(width < 0 ? 0 : width),
                static_cast<std::uint32_t>(height < 0 ? 0 : height),
                static_cast<std::uint32_t>(stride < 0 ? 0 : stride));
  }

 private:
  const PdfiumApi* api_ = nullptr;
  FpdfBitmap bitmap_ = nullptr;
};

// Pixel memory that the renders of one image stage share: a page render of
// the rebuild's size is tens of megabytes, and fresh memory for every page
// costs more than the drawing (the system zeroes every page of it first).
// A bitmap made over it must be dropped before the next render uses it.
class RenderBuffer {
 public:
  RenderBuffer() = default;
  RenderBuffer(const RenderBuffer&) = delete;
  RenderBuffer& operator=(const RenderBuffer&) = delete;
  // Waits for a whitening still under way.
  ~RenderBuffer();

  // At least `bytes` bytes for a render, after any whitening under way has
  // ended. `white` tells whether they are all opaque white (0xFF) already,
  // so that the render needs no fill of its own; afterwards they count as
  // drawn on.
  std::uint8_t* acquire(std::size_t bytes, bool& white);

  // Paints the whole buffer opaque white on the runtime's workers, in pieces,
  // while the caller goes on to open the next page. The next acquire waits
  // for it, taking over the pieces no worker has begun.
  void whiten_in_background();

 private:
  struct Whitening;
  void finish_whitening();

  std::unique_ptr<std::uint8_t[]> memory_;
  std::size_t size_ = 0;
  bool white_ = false;
  std::shared_ptr<Whitening> whitening_;
};

inline constexpr double kMaxRenderPixels = 40'000'000.0;
inline constexpr std::uint64_t kMinFreeDiskBytes = 1'073'741'824;

// Twice the OCR page image, scaled down to at most 40,000,000 pixels.
// A pixel measure as an unsigned 32-bit count: negatives and NaN give 0, huge values the maximum.
std::uint32_t clamp_u32(double value);

AppResult<RenderSize> compute_render_size(std::uint32_t ocr_width, std::uint32_t ocr_height);

// The same size without the warning about a scaled-down render, for callers
// that log it later in their own order; `scaled` tells whether it is due.
AppResult<RenderSize> plan_render_size(std::uint32_t ocr_width, std::uint32_t ocr_height,
                                       bool& scaled);
void log_scaled_render_size(std::uint32_t ocr_width, std::uint32_t ocr_height,
                            const RenderSize& size);

// The page scaled to fill exactly width x height, annotations and form
// fields drawn, on opaque white.
AppResult<PdfBitmap> render_page_bitmap(const PdfPage& page, std::uint32_t width,
                                        std::uint32_t height);

// The same render into `buffer` instead of memory of its own; the same pixels.
AppResult<PdfBitmap> render_page_bitmap(const PdfPage& page, std::uint32_t width,
                                        std::uint32_t height, RenderBuffer& buffer);

// "page-{:04}-img-{:04}.png"
std::string png_asset_file_name(std::uint32_t page_index, std::uint64_t image_number);

// 8-bit RGBA PNG, not interlaced, in memory.
AppResult<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

// Stores the picture as images_folder/page-NNNN-img-NNNN.png: encoded in
// memory, written to a ".tmp" file, flushed and renamed over the final name.
AppResult<RebuiltImage> write_png_asset(const std::string& image_id, std::uint32_t page_index,
                                        std::uint64_t image_number, const RgbaImage& image,
                                        const std::filesystem::path& images_folder,
                                        bool quality_degraded);

// The same steps in the same order for a picture of width x height whose
// encoding `encoded` delivers when its turn comes (it may have been made
// ahead, on another thread).
using PngEncoding = std::function<AppResult<std::vector<std::uint8_t>>()>;
AppResult<RebuiltImage> write_png_asset(const std::string& image_id, std::uint32_t page_index,
                                        std::uint64_t image_number, std::uint32_t width,
                                        std::uint32_t height, const PngEncoding& encoded,
                                        const std::filesystem::path& images_folder,
                                        bool quality_degraded);

// Fails unless the folder exists and its volume has at least 1 GiB free for
// the calling user.
AppResult<void> ensure_free_disk_space(const std::filesystem::path& folder);

// The rule alone, for a given number of free bytes.
AppResult<void> require_free_bytes(std::uint64_t available);

}  // namespace nimbrel::pdf
