/*
 * Renders PDF pages to bitmaps through PDFium and stores pictures as PNG files. A size is planned
 * first, from the OCR's page dimensions and a pixel limit; the page is then drawn into PDFium's
 * own memory or into a reusable RenderBuffer, which background workers can paint white between two
 * renders. PDFium calls run under one shared mutex, also when a bitmap is destroyed. For storing,
 * a picture passes a disk space check, is encoded in memory and replaces its target through a
 * temporary file.
 */
#include "pdf/page_renderer.hpp"

#include <fmt/format.h>
#include <png.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>

#include "infrastructure/async_runtime.hpp"
#include "infrastructure/atomic_file.hpp"
#include "infrastructure/logging.hpp"

namespace nimbrel::pdf {
namespace {

namespace fs = std::filesystem;

std::string os_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// libpng reports errors through longjmp; the message is kept here first.
struct PngWriteState {
  // The caller's vector; the encoder appends to it.
  std::vector<std::uint8_t>* out = nullptr;
  char message[256] = {};
};

// libpng requires that an error handler does not return. The jump lands at the setjmp in
// run_png_encoder, so the message has to be copied before it; snprintf cuts it to 255 characters.
void png_error_handler(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngWriteState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

void png_warning_handler(png_structp, png_const_charp) {}

void png_write_to_vector(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
  state->out->insert(state->out->end(), data, data + length);
}

void png_flush_nothing(png_structp) {}

// Stages of the encoder, so an error names the part that failed. Only plain
// values live in this frame across setjmp.
enum class PngStage { header, data, done };

// Returns the stage that was under way when libpng gave up, or done. The caller keeps ownership of
// the libpng structs and destroys them in either case.
PngStage run_png_encoder(png_structp png, png_infop info, const RgbaImage& image,
                         PngWriteState& state) {
  // Volatile because it changes between setjmp and longjmp: without it the value read after the
  // jump would be indeterminate.
  volatile PngStage stage = PngStage::header;
  if (setjmp(png_jmpbuf(png)) != 0)
    return stage;
  png_set_write_fn(png, &state, png_write_to_vector, png_flush_nothing);
  // Fast settings: the pictures go into an e-book once; encoding speed
  // matters more than the last percent of size.
  png_set_compression_level(png, 3);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  stage = PngStage::data;
  // Widened before the multiplication, as width * 4 in 32 bits would wrap from 2^30 pixels on.
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  for (std::uint32_t y = 0; y < image.height; ++y)
    png_write_row(png, image.pixels.data() + row_bytes * y);
  png_write_end(png, info);
  return PngStage::done;
}

}  // namespace

std::uint32_t clamp_u32(double value) {
  // Written as a negation so that NaN gives 0 too, along with zero and negative values.
  if (!(value > 0.0))
    return 0;
  // Converting a double beyond the target's range is undefined behaviour, so the upper end is cut
  // off before the cast.
  if (value >= 4294967295.0)
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

PdfBitmap::PdfBitmap(PdfBitmap&& other) noexcept
    : api_(other.api_), bitmap_(std::exchange(other.bitmap_, nullptr)) {}

PdfBitmap& PdfBitmap::operator=(PdfBitmap&& other) noexcept {
  if (this != &other) {
    // Takes over the old bitmap and destroys it at the end of this block, under the PDFium lock.
    // The self-assignment test above keeps a bitmap from being dropped by its own move.
    PdfBitmap dropped(std::move(*this));
    api_ = other.api_;
    bitmap_ = std::exchange(other.bitmap_, nullptr);
  }
  return *this;
}

PdfBitmap::~PdfBitmap() {
  // A moved-from bitmap holds null: nothing to destroy and no lock to take.
  if (bitmap_ == nullptr)
    return;
  std::lock_guard lock(pdfium_mutex());
  api_->FPDFBitmap_Destroy(bitmap_);
}

std::uint32_t PdfBitmap::width() const {
  std::lock_guard lock(pdfium_mutex());
  const int width = api_->FPDFBitmap_GetWidth(bitmap_);
  return width < 0 ? 0 : static_cast<std::uint32_t>(width);
}

std::uint32_t PdfBitmap::height() const {
  std::lock_guard lock(pdfium_mutex());
  const int height = api_->FPDFBitmap_GetHeight(bitmap_);
  return height < 0 ? 0 : static_cast<std::uint32_t>(height);
}

// Picks twice the OCR size where that fits into kMaxRenderPixels, otherwise the largest scale from
// 1 up that does. A page with half the limit's pixels would need twice the limit at 2x, so it gets
// sqrt(2), about 1.414x. `scaled` tells the caller that 2x was not reached; nothing is logged
// here.
AppResult<RenderSize> plan_render_size(std::uint32_t ocr_width, std::uint32_t ocr_height,
                                       bool& scaled) {
  scaled = false;
  if (ocr_width == 0 || ocr_height == 0)
    return AppError::processing("Mistral dimensions cannot be zero");
  // As doubles the products below cannot overflow 32-bit integers.
  const double w = ocr_width;
  const double h = ocr_height;
  if ((2.0 * w) * (2.0 * h) <= kMaxRenderPixels)
    return RenderSize{clamp_u32(2.0 * w), clamp_u32(2.0 * h)};
  const double scale = std::sqrt(kMaxRenderPixels / (w * h));
  // Below 1 the page exceeds the limit even at its own size. That is an error, as a render smaller
  // than the OCR's page is not offered.
  if (scale < 1.0) {
    return AppError::processing(fmt::format("Page dimensions ({}x{}) exceed 1x render memory limit",
                                            ocr_width, ocr_height));
  }
  scaled = true;
  return RenderSize{clamp_u32(std::floor(w * scale)), clamp_u32(std::floor(h * scale))};
}

void log_scaled_render_size(std::uint32_t ocr_width, std::uint32_t ocr_height,
                            const RenderSize& size) {
  // Works out the same scale as plan_render_size, so the figure is right only for a size that
  // function has scaled down.
  const double scale = std::sqrt(kMaxRenderPixels / (static_cast<double>(ocr_width) * ocr_height));
  logging::get("nimbrel::pdf::page_renderer")
      ->warn("Page dimensions ({}x{}) exceed safe limit; scaled down from 2x to {:.3f}x ({}x{})",
             ocr_width, ocr_height, scale, size.width, size.height);
}

AppResult<RenderSize> compute_render_size(std::uint32_t ocr_width, std::uint32_t ocr_height) {
  bool scaled = false;
  auto size = plan_render_size(ocr_width, ocr_height, scaled);
  if (size && scaled)
    log_scaled_render_size(ocr_width, ocr_height, *size);
  return size;
}

// The pieces of one whitening. A piece is run once, by a worker or by the
// thread that needs the buffer, whichever claims it first.
struct RenderBuffer::Whitening {
  // A piece goes from waiting to running to done, or straight to done when it is dropped. Changes
  // are made under the mutex.
  enum class State : unsigned char { waiting, running, done };
  struct Piece {
    std::uint8_t* begin = nullptr;
    std::size_t size = 0;
    State state = State::waiting;
  };
  std::mutex mutex;
  std::condition_variable done;
  // Filled before the first worker starts and not resized afterwards: run() keeps a pointer to its
  // piece while it works without the lock.
  std::vector<Piece> pieces;

  void run(std::size_t index) {
    Piece* piece = nullptr;
    {
      std::lock_guard lock(mutex);
      // Someone else has claimed the piece, or finish(false) has dropped it.
      if (pieces[index].state != State::waiting)
        return;
      pieces[index].state = State::running;
      piece = &pieces[index];
    }
    // Painted outside the lock, so that several pieces can be filled at the same time.
    std::memset(piece->begin, 0xFF, piece->size);
    {
      std::lock_guard lock(mutex);
      piece->state = State::done;
    }
    done.notify_all();
  }

  // `paint` false: pieces no one has begun are dropped; only running ones are
  // waited for.
  void finish(bool paint) {
    // The calling thread paints what no worker has begun, so the wait below does not depend on a
    // worker becoming free.
    if (paint) {
      for (std::size_t i = 0; i < pieces.size(); ++i)
        run(i);
    }
    std::unique_lock lock(mutex);
    if (!paint) {
      for (Piece& piece : pieces) {
        // A worker that comes late finds the piece done and returns without touching memory that
        // may be gone by then.
        if (piece.state == State::waiting)
          piece.state = State::done;
      }
    }
    done.wait(lock, [this] {
      return std::all_of(pieces.begin(), pieces.end(),
                         [](const Piece& piece) { return piece.state == State::done; });
    });
  }
};

RenderBuffer::~RenderBuffer() {
  // The workers must be off the memory before it goes.
  if (whitening_)
    whitening_->finish(false);
}

// Afterwards no worker writes to the memory and the whole of it is white. Does nothing when no
// whitening is under way.
void RenderBuffer::finish_whitening() {
  if (!whitening_)
    return;
  whitening_->finish(true);
  whitening_.reset();
  white_ = true;
}

// Gives at least `bytes` bytes that stay owned by the buffer. The pointer holds until a later call
// needs more room or the buffer is destroyed.
std::uint8_t* RenderBuffer::acquire(std::size_t bytes, bool& white) {
  // First of all, since workers may still be writing to the memory that is replaced below.
  finish_whitening();
  if (bytes > size_) {
    // The old block goes before the new one is requested, so the two are not held together. If the
    // allocation throws, the buffer is left empty with size 0.
    memory_.reset();
    size_ = 0;
    white_ = false;
    // No zero fill: memory that is not known white gets the render's own fill.
    memory_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    size_ = bytes;
  }
  white = white_;
  // The caller is about to draw, so the memory no longer counts as white.
  white_ = false;
  return memory_.get();
}

// To be called once the last bitmap drawn into this buffer is no longer read: the workers
// overwrite its pixels.
void RenderBuffer::whiten_in_background() {
  finish_whitening();
  if (size_ == 0 || white_)
    return;
  // Pieces of a few megabytes: enough for idle workers to share, few
  // enough that handing them out costs nothing.
  constexpr std::size_t kPiece = 8u << 20;
  whitening_ = std::make_shared<Whitening>();
  // A buffer of 20 MiB gives pieces of 8, 8 and 4 MiB.
  for (std::size_t at = 0; at < size_; at += kPiece)
    whitening_->pieces.push_back({memory_.get() + at, std::min(kPiece, size_ - at)});
  // Each task holds its own reference to the whitening, so a task that runs late still finds the
  // piece states after the buffer has let go of them.
  for (std::size_t i = 0; i < whitening_->pieces.size(); ++i)
    async_runtime().spawn([whitening = whitening_, i](std::stop_token) { whitening->run(i); });
}

namespace {

// `buffer` null: PDFium's own memory.
AppResult<PdfBitmap> render_into(const PdfPage& page, std::uint32_t width, std::uint32_t height,
                                 RenderBuffer* buffer) {
  auto api_result = pdfium_api();
  if (!api_result)
    return std::move(api_result).error();
  const PdfiumApi* api = *api_result;
  // PDFium takes sizes as int and the stride (4 bytes a pixel) as int too.
  if (width == 0 || height == 0 || width > INT_MAX / 4 || height > INT_MAX / 4) {
    return AppError::processing(fmt::format(
        "Failed to render PDF page bitmap: a {}x{} bitmap cannot be created", width, height));
  }
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  // Draws annotations too, and stores the bytes as R, G, B, A instead of PDFium's usual B, G, R,
  // A.
  constexpr int kFlags = kFpdfAnnot | kFpdfReverseByteOrder;

  std::uint8_t* memory = nullptr;
  bool white = false;
  if (buffer != nullptr) {
    try {
      // Comes before the PDFium lock, so that finishing a whitening or allocating does not hold up
      // other threads' PDFium calls.
      memory = buffer->acquire(std::size_t{width} * height * 4, white);
    } catch (const std::bad_alloc&) {
      return AppError::processing(fmt::format(
          "Failed to render PDF page bitmap: could not allocate a {}x{} bitmap", width, height));
    }
  }
  std::unique_lock lock(pdfium_mutex());
  // With null memory and stride 0 PDFium allocates the pixels itself; otherwise it draws into the
  // buffer with rows of 4 * w bytes.
  FpdfBitmap raw =
      api->FPDFBitmap_CreateEx(w, h, kFpdfBitmapBgra, memory, memory == nullptr ? 0 : 4 * w);
  if (raw == nullptr) {
    return AppError::processing(fmt::format(
        "Failed to render PDF page bitmap: could not allocate a {}x{} bitmap", width, height));
  }
  // Opaque white is all bytes 0xFF: a buffer whitened ahead already is.
  if (!white)
    api->FPDFBitmap_FillRect(raw, 0, 0, w, h, 0xFFFFFFFFUL);
  api->FPDF_RenderPageBitmap(raw, page.raw(), 0, 0, w, h, 0, kFlags);
  // Form fields are drawn in a pass of their own, on top of the finished page.
  if (page.form() != nullptr)
    api->FPDF_FFLDraw(page.form(), raw, page.raw(), 0, 0, w, h, 0, kFlags);
  lock.unlock();
  return PdfBitmap(api, raw);
}

}  // namespace

AppResult<PdfBitmap> render_page_bitmap(const PdfPage& page, std::uint32_t width,
                                        std::uint32_t height) {
  return render_into(page, width, height, nullptr);
}

// The bitmap's pixels lie in `buffer`, which must outlive it and must not be acquired or whitened
// again while they are in use.
AppResult<PdfBitmap> render_page_bitmap(const PdfPage& page, std::uint32_t width,
                                        std::uint32_t height, RenderBuffer& buffer) {
  return render_into(page, width, height, &buffer);
}

std::string png_asset_file_name(std::uint32_t page_index, std::uint64_t image_number) {
  // Page 3 and image 12 give "page-0003-img-0012.png"; numbers beyond four digits are written in
  // full.
  return fmt::format("page-{:04}-img-{:04}.png", page_index, image_number);
}

AppResult<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
  const std::uint64_t expected = std::uint64_t{image.width} * image.height * 4;
  // The encoder reads row after row without a bounds check, so a wrong size has to stop here.
  if (image.pixels.size() != expected) {
    return AppError::internal(fmt::format("RGBA image {}x{} holds {} bytes instead of {}",
                                          image.width, image.height, image.pixels.size(),
                                          expected));
  }
  std::vector<std::uint8_t> out;
  PngWriteState state;
  state.out = &out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_error_handler,
                                            png_warning_handler);
  if (png == nullptr)
    return AppError::processing("Failed to write PNG header: out of memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return AppError::processing("Failed to write PNG header: out of memory");
  }
  // A first guess of a quarter of the raw size: 100x100 pixels are 40000 bytes and reserve 11024.
  // The vector grows if that is too little.
  out.reserve(expected / 4 + 1024);
  const PngStage stage = run_png_encoder(png, info, image, state);
  // Released before the stage is looked at, so failed encodings free the structs as well.
  png_destroy_write_struct(&png, &info);
  switch (stage) {
    case PngStage::header:
      return AppError::processing(fmt::format("Failed to write PNG header: {}", state.message));
    case PngStage::data:
      return AppError::processing(
          fmt::format("Failed to encode PNG image data: {}", state.message));
    case PngStage::done:
      break;
  }
  return out;
}

AppResult<RebuiltImage> write_png_asset(const std::string& image_id, std::uint32_t page_index,
                                        std::uint64_t image_number, const RgbaImage& image,
                                        const fs::path& images_folder, bool quality_degraded) {
  return write_png_asset(
      image_id, page_index, image_number, image.width, image.height,
      [&image] { return encode_png(image); }, images_folder, quality_degraded);
}

namespace {

// A page picture's failed write, told by the step that failed; every step
// gives an error, so no failure reads as a stored picture.
AppError png_write_error(const brevane::AtomicWriteFailure& failure) {
  // Built again for the message; it must match the temporary name that write_png_asset chooses.
  fs::path temp_path = failure.target;
  temp_path += ".tmp";
  const int error = failure.error.value();
  switch (failure.step) {
    case brevane::AtomicWriteStep::create_temp:
      return AppError::file(fmt::format("Failed to create temporary PNG file {}: {}",
                                        temp_path.string(), os_error_text(error)));
    case brevane::AtomicWriteStep::write:
      return AppError::file(
          fmt::format("Failed to write PNG data to temporary file: {}", os_error_text(error)));
    case brevane::AtomicWriteStep::sync:
      return AppError::file(
          fmt::format("Failed to sync temporary PNG file: {}", os_error_text(error)));
    case brevane::AtomicWriteStep::rename:
      // Leaves the switch for the final return, which also catches a step without a case of its
      // own.
      break;
  }
  return AppError::file(fmt::format("Failed to atomically rename temporary file {} to {}: {}",
                                    temp_path.string(), failure.target.string(),
                                    std::error_code(error, std::system_category()).message()));
}

}  // namespace

AppResult<RebuiltImage> write_png_asset(const std::string& image_id, std::uint32_t page_index,
                                        std::uint64_t image_number, std::uint32_t width,
                                        std::uint32_t height, const PngEncoding& encoding,
                                        const fs::path& images_folder, bool quality_degraded) {
  std::error_code ec;
  // Has to precede the space check, which refuses a folder that does not exist.
  fs::create_directories(images_folder, ec);
  if (ec)
    return AppError::file(fmt::format("Failed to create asset directory: {}", ec.message()));
  if (auto space = ensure_free_disk_space(images_folder); !space)
    return std::move(space).error();

  const fs::path final_path = images_folder / png_asset_file_name(page_index, image_number);

  // Encoding waits until folder and disk space are in order, so a full disk does not cost the
  // work.
  auto encoded = encoding();
  if (!encoded)
    return std::move(encoded).error();

  // "{name}.tmp", flushed but with no folder flush, and left behind by a
  // failed write: the final name is only ever a complete picture.
  brevane::AtomicWriteOptions options;
  options.temporary = brevane::TemporaryName::target_tmp;
  options.flush_folder = false;
  options.permissions = std::nullopt;
  options.keep_temporary_on_failure = true;
  const std::string_view bytes(reinterpret_cast<const char*>(encoded->data()), encoded->size());
  if (const auto failure = brevane::replace_file(final_path, bytes, options))
    return png_write_error(*failure);
  return RebuiltImage{image_id, page_index, final_path, width, height, quality_degraded};
}

AppResult<void> require_free_bytes(std::uint64_t available) {
  // Exactly the minimum is still enough.
  if (available < kMinFreeDiskBytes) {
    return AppError::file(
        "Not enough disk space. Free at least 1 GiB on the conversion drive and try again.");
  }
  return {};
}

AppResult<void> ensure_free_disk_space(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return AppError::file("Conversion directory does not exist");
  // Free space is the block count times the fragment size, multiplied in 64 bits: 262144 blocks of
  // 4096 bytes are 1 GiB.
  struct statvfs stats {};
  if (::statvfs(folder.c_str(), &stats) != 0) {
    return AppError::file(
        fmt::format("Unable to check available disk space: {}", os_error_text(errno)));
  }
  // f_bavail is what an unprivileged caller may use (reserved blocks and
  // quotas excluded).
  return require_free_bytes(std::uint64_t{stats.f_bavail} * stats.f_frsize);
}

}  // namespace nimbrel::pdf
