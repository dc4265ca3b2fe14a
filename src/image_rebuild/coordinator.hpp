#pragma once
// The local rebuild of a page's pictures: the page of the PDF sent to OCR is
// rendered once at high resolution and every picture box the OCR reported is
// cut out of that render and stored as a PNG.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "conversion/diagnostics.hpp"
#include "infrastructure/error.hpp"
#include "infrastructure/ocr_response.hpp"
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
// The same as store_page_pictures(render_page_pictures(...)).
AppResult<std::vector<pdf::RebuiltImage>> rebuild_page_images(
    const std::filesystem::path& pdf_path, const pdf::MistralPage& page,
    const std::filesystem::path& images_folder, conversion::JobDiagnostics& diagnostics);

// A cut picture's PNG encoding, which may run on another thread while the
// next page renders. Whoever comes first runs it: a worker, or the page's
// storing step when no worker has taken it up yet, so a busy pool never
// holds the conversion up.
class PictureEncoding {
 public:
  explicit PictureEncoding(pdf::RgbaImage image) : image_(std::move(image)) {}
  // Runs the encoding unless it has run or is running.
  void run();
  // The encoding, made here when nobody has started it; waits for a worker
  // that has. Called once.
  AppResult<std::vector<std::uint8_t>> take();

 private:
  enum class State { waiting, running, done };
  std::mutex mutex_;
  std::condition_variable done_;
  State state_ = State::waiting;
  pdf::RgbaImage image_;
  std::optional<AppResult<std::vector<std::uint8_t>>> encoded_;
};

struct CutPicture {
  std::string image_id;
  std::uint64_t number = 0;
  std::uint64_t crop_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<PictureEncoding> encoding;
};

// A page's PDFium work, done ahead of storing: the render and the cut
// pictures, up to the first error met. Nothing of it is logged or written to
// disk until store_page_pictures, so a later page can be rendered while an
// earlier one's pictures are encoded and still the log lines, the files and
// the errors come page by page, picture by picture, as without it.
struct RenderedPage {
  std::chrono::steady_clock::time_point started;
  // Logged as the page's AspectRatioGuard failure.
  struct AspectFailure {
    std::uint32_t ocr_width = 0;
    std::uint32_t ocr_height = 0;
    float display_width = 0;
    float display_height = 0;
    double difference = 0;
    std::string reason;
  };
  std::optional<AspectFailure> aspect_failure;
  // Set when the render had to be scaled down below twice the OCR image.
  std::optional<pdf::RenderSize> scaled_size;
  bool rendered = false;
  std::uint64_t render_ms = 0;
  std::uint32_t bitmap_width = 0;
  std::uint32_t bitmap_height = 0;
  std::vector<CutPicture> pictures;
  // The error that ends the page after the pictures above are stored.
  std::optional<AppError> error;
};

// Opens the PDF, renders the page into `buffer` and cuts every picture out.
// `start_encoding`, when set, is handed each picture's encoding as soon as it
// is cut (to give it to a worker).
RenderedPage render_page_pictures(
    const std::filesystem::path& pdf_path, const pdf::MistralPage& page,
    const std::filesystem::path& images_folder, pdf::RenderBuffer& buffer,
    const std::function<void(std::shared_ptr<PictureEncoding>)>& start_encoding);

// Logs the page's render, stores its pictures as PNG files in order and adds
// the timings to `diagnostics`: the rebuild's result for the page.
AppResult<std::vector<pdf::RebuiltImage>> store_page_pictures(
    RenderedPage rendered, const pdf::MistralPage& page, const std::filesystem::path& images_folder,
    conversion::JobDiagnostics& diagnostics);

}  // namespace nimbrel::image_rebuild
