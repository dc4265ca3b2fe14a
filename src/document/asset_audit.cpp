/*
 * Checks each picture named in the OCR pages against its recorded asset and the file on disk.
 * audit_one handles one picture, from the cheap lookups to reading the PNG header through libpng,
 * and answers whether the asset is marked as degraded. audit_image_assets tallies those answers,
 * stops at the first error and derives the status. Pixel data is not decoded.
 */
#include "document/asset_audit.hpp"

#include <fmt/format.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <file_bytes.hpp>
#include <system_error>

#include "infrastructure/logging.hpp"

namespace nimbrel::document {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBufferBytes = std::size_t{8} * 1024;
// Far above any rebuilt picture.
constexpr std::size_t kMaxAssetBytes = std::size_t{256} << 20;

// Shared by the libpng callbacks, as error pointer and as read pointer. It lives in
// parse_png_header, outside the libpng structures, so the message is still there after they are
// destroyed.
struct PngReadState {
  std::FILE* file = nullptr;
  char message[256] = {};
};

// libpng requires that an error handler does not return. The text is saved first, cut to 255
// characters if longer, and the jump then lands at the setjmp in read_png_header.
void on_png_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngReadState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

// Left empty on purpose: with a null handler libpng would print its warnings to stderr.
void on_png_warning(png_structp, png_const_charp) {}

// libpng counts on getting exactly the length it asked for. A short read therefore ends in
// png_error, which does not come back here.
void read_from_file(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngReadState*>(png_get_io_ptr(png));
  if (std::fread(data, 1, length, state->file) != length)
    png_error(png, std::ferror(state->file) ? "read error" : "unexpected end of file");
}

struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Reads the signature and the chunks before the image data; no pixels.
bool read_png_header(png_structp png, png_infop info, PngReadState& state, PngHeader& header) {
  // Must run before the libpng calls below, as an error in them jumps back to this point with a
  // nonzero value. The function holds no local object with a destructor, since a jump would skip
  // it.
  if (setjmp(png_jmpbuf(png)) != 0)
    return false;
  png_set_read_fn(png, &state, read_from_file);
  png_read_info(png, info);
  header.width = png_get_image_width(png, info);
  header.height = png_get_image_height(png, info);
  return true;
}

Result<PngHeader, std::string> parse_png_header(std::FILE* file) {
  PngReadState state;
  state.file = file;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_png_error, on_png_warning);
  if (png == nullptr)
    return fail(std::string("out of memory"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return fail(std::string("out of memory"));
  }
  PngHeader header;
  const bool ok = read_png_header(png, info, state, header);
  // Runs after success and failure alike; the header values have been copied out by then.
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok)
    return fail(std::string(state.message));
  return header;
}

AppResult<bool> audit_one(const pdf::MistralPage& page, const pdf::MistralImage& image,
                          const pdf::ImageAssets& assets) {
  // The key joins id and page index, because the same id may occur on several pages.
  auto entry = assets.find(pdf::ImageAssetKey{image.id, page.index});
  if (entry == assets.end()) {
    return AppError::processing(fmt::format(
        "Asset audit failed: missing rebuilt asset for Page {} Image {}", page.index, image.id));
  }
  const pdf::RebuiltImage& asset = entry->second;
  const std::string path = asset.path.string();
  std::error_code ec;
  // The error_code form does not throw. Whatever the failure, the message says "not found" and the
  // system's own text after it gives the actual cause.
  const auto size = fs::file_size(asset.path, ec);
  if (ec) {
    return AppError::file(
        fmt::format("Asset audit failed: image file {} not found: {}", path, ec.message()));
  }
  if (size == 0)
    return AppError::processing(fmt::format("Asset audit failed: image file {} is 0 bytes", path));
  // A zero in the record is reported as such before the file is opened, not as a mismatch later.
  if (asset.width == 0 || asset.height == 0) {
    return AppError::processing(
        fmt::format("Asset audit failed: image asset {} has 0 dimensions", path));
  }
  // The picture as its own regular file of the work folder, never through a
  // link or waiting on a FIFO left in its place.
  int fd = -1;
  if (const auto opened = brevane::open_regular_file(asset.path, kMaxAssetBytes, fd)) {
    return AppError::file(
        fmt::format("Asset audit failed: could not open {}: {}", path, opened.message()));
  }
  // From here on the stream owns the descriptor and fclose closes both. Only when fdopen fails
  // must the descriptor be closed by hand.
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    // errno is saved before close, which may overwrite it.
    const std::error_code error(errno, std::generic_category());
    ::close(fd);
    return AppError::file(
        fmt::format("Asset audit failed: could not open {}: {}", path, error.message()));
  }
  // Has to come before the first read from the stream.
  std::setvbuf(file, nullptr, _IOFBF, kReadBufferBytes);
  auto header = parse_png_header(file);
  std::fclose(file);
  if (!header) {
    return AppError::processing(
        fmt::format("Asset audit failed: invalid PNG {}: {}", path, header.error()));
  }
  if (header->width != asset.width || header->height != asset.height) {
    return AppError::processing(
        fmt::format("Asset audit failed: PNG {} dimensions {}x{} do not match recorded {}x{}", path,
                    header->width, header->height, asset.width, asset.height));
  }
  return asset.quality_degraded;
}

}  // namespace

// The pages drive the audit: an asset that no page names is not looked at.
AppResult<AssetAuditReport> audit_image_assets(const std::vector<pdf::MistralPage>& pages,
                                               const pdf::ImageAssets& image_assets) {
  AssetAuditReport report;
  for (const auto& page : pages) {
    for (const auto& image : page.images) {
      ++report.total;
      auto degraded = audit_one(page, image, image_assets);
      if (!degraded)
        return std::move(degraded).error();
      // Picks one of the two counters and raises it, so a picture is counted once, as fallback or
      // as local.
      ++(*degraded ? report.fallback : report.local);
    }
  }
  // The loop raises the total and one other counter together, so the sums agree as long as it
  // stays that way; this catches a later change that breaks the pairing.
  if (report.local + report.fallback != report.total) {
    return AppError::processing(
        fmt::format("Asset audit failed: count mismatch. Expected {}, found local={}, fallback={}",
                    report.total, report.local, report.fallback));
  }
  // One degraded picture is enough for the warning: with 3 pictures and 1 fallback the status is
  // CompletedWithWarning. No pictures at all gives Success. Failed is not set here, since faults
  // leave as errors.
  report.status =
      report.fallback > 0 ? AssetAuditStatus::CompletedWithWarning : AssetAuditStatus::Success;
  logging::get("nimbrel::document::asset_audit")
      ->info("Asset audit passed: status={}, total={}, local={}, fallback={}",
             conversion::asset_audit_status_name(report.status), report.total, report.local,
             report.fallback);
  return report;
}

}  // namespace nimbrel::document
