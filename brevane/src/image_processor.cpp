/*
 * Decodes WebP data, lays it over white and encodes the result as JPEG with libjpeg. The
 * conversion reads the header first, refuses sizes over a pixel limit, then decodes, blends and
 * hands RGB rows to the encoder; a step that fails leads to a warning and a copy of the input
 * bytes. libjpeg reports fatal errors through a callback that must not return, so the encoder
 * turns them into a false result with setjmp and longjmp.
 */
#include "image_processor.hpp"

#include <fmt/format.h>
#include <webp/decode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "logger.hpp"

namespace brevane {
namespace {

constexpr int kJpegQuality = 90;
// The same bound as every other picture decoder of the program: a header can
// claim any size, and decoding it would allocate width x height x 4 bytes.
constexpr uint64_t kMaxDecodedPixels = 64'000'000;
constexpr std::string_view kLoggerName = "brevane::image_processor";

// There is no default label, so a compiler can warn when a status of the enum is missing; a value
// outside it ends at "unknown error".
std::string_view vp8_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK:
      return "ok";
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "suspended";
    case VP8_STATUS_USER_ABORT:
      return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data";
  }
  return "unknown error";
}

// `base` must stay the first member: libjpeg knows only a pointer to it, and jpeg_error_exit casts
// that pointer back to the whole struct.
struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg's own handler ends the process. The text is formatted before the jump, while the library
// still holds the details of the error.
[[noreturn]] void jpeg_error_exit(j_common_ptr info) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

// Replaces libjpeg's default, which prints to stderr.
void jpeg_silent_message(j_common_ptr /*info*/) {}

// Plain C-style function: nothing with a destructor lives across setjmp.
bool encode_rgb_as_jpeg(const unsigned char* rgb, int width, int height, std::string& out,
                        std::string& error) {
  jpeg_compress_struct cinfo{};
  JpegErrorManager errors{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // jpeg_std_error fills in the default handlers, so the two replacements must come after it.
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = jpeg_error_exit;
  errors.base.output_message = jpeg_silent_message;
  // Set before jpeg_create_compress, since that call can already raise an error and would
  // otherwise jump to an unset target.
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    error = errors.message;
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, which must be set by now, and they include a quality,
  // so jpeg_set_quality has to follow.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const auto stride = static_cast<size_t>(width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg wants a non-const row although it only reads it. The library advances next_scanline
    // itself; rows lie width x 3 bytes apart without padding.
    auto* row = const_cast<unsigned char*>(rgb + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // The pointer and size are final only after jpeg_finish_compress. The memory comes from malloc
  // and is the caller's, so it is copied and then freed.
  out.assign(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return true;
}

}  // namespace

bool encode_jpeg(const unsigned char* rgb, int width, int height, std::string& out,
                 std::string& error) {
  // A negative size would turn into a huge unsigned JDIMENSION in the encoder.
  if (width <= 0 || height <= 0) {
    error = fmt::format("image has no pixels ({}x{})", width, height);
    return false;
  }
  return encode_rgb_as_jpeg(rgb, width, height, out, error);
}

WebpConversion convert_webp_to_jpeg(std::string_view webp) {
  const auto* data = reinterpret_cast<const uint8_t*>(webp.data());
  WebPBitstreamFeatures features{};
  // Reads only the header, so the size is known before memory for the pixels is taken.
  VP8StatusCode status = WebPGetFeatures(data, webp.size(), &features);
  int width = 0;
  int height = 0;
  uint8_t* rgba = nullptr;
  std::string failure;
  if (status != VP8_STATUS_OK) {
    failure = vp8_status_text(status);
  } else if (const uint64_t pixels = static_cast<uint64_t>(std::max(features.width, 0)) *
                                     static_cast<uint64_t>(std::max(features.height, 0));
             pixels > kMaxDecodedPixels) {
    // The product is taken in 64 bits, where it cannot overflow. 8000 x 8000 is exactly the limit
    // and passes; 8000 x 8001 does not.
    failure = fmt::format("image of {}x{} pixels exceeds the limit of {} pixels", features.width,
                          features.height, kMaxDecodedPixels);
  } else {
    rgba = WebPDecodeRGBA(data, webp.size(), &width, &height);
    if (rgba == nullptr) {
      // The decoder returns only null, without a reason, so this status stands for whatever went
      // wrong.
      failure = vp8_status_text(VP8_STATUS_BITSTREAM_ERROR);
    }
  }
  if (!failure.empty()) {
    logger(kLoggerName)->warn("WebP→JPEG decoding failed: {}, keeping original bytes", failure);
    return {std::string(webp), false};
  }
  std::unique_ptr<uint8_t, decltype(&WebPFree)> owned(rgba, &WebPFree);

  // Composite over white so transparent areas do not turn black.
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<unsigned char> rgb(pixels * 3);
  for (size_t i = 0; i < pixels; ++i) {
    const unsigned alpha = rgba[i * 4 + 3];
    for (size_t c = 0; c < 3; ++c) {
      const unsigned value = rgba[i * 4 + c];
      // Adding 127 rounds to the nearest value. Black at alpha 128 gives (0 + 32385 + 127) / 255 =
      // 127; alpha 0 gives 255 whatever the colour, and alpha 255 gives the colour itself.
      rgb[i * 3 + c] =
          static_cast<unsigned char>((value * alpha + 255 * (255 - alpha) + 127) / 255);
    }
  }
  WebpConversion result;
  std::string error;
  if (!encode_jpeg(rgb.data(), width, height, result.bytes, error)) {
    logger(kLoggerName)->warn("WebP→JPEG encoding failed, keeping original bytes");
    return {std::string(webp), false};
  }
  result.converted = true;
  return result;
}

}  // namespace brevane
