/*
 * Turns the bytes of a picture into RGBA pixels, four bytes per pixel with rows from top to
 * bottom, or into an error text. decode_picture picks a decoder by the leading bytes, and each
 * decoder checks the size against kMaxDecodedPixels before it allocates the pixel buffer. libpng
 * and libjpeg report errors by a long jump back into a helper, so the objects that own memory live
 * in the function that calls the helper. The input span is read in place and must stay alive
 * during the call. No state is kept between calls.
 */
#include "image_rebuild/picture_decoder.hpp"

#include <fmt/format.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace nimbrel::image_rebuild {
namespace {

using Bytes = std::span<const std::uint8_t>;
using Decoded = Result<pdf::RgbaImage, std::string>;

// Takes 64-bit sizes so that the product of two 32-bit dimensions cannot wrap round and slip under
// the limit. A zero side is refused first, since its product of 0 would pass the limit test.
Result<void, std::string> check_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0)
    return fail(fmt::format("image has no pixels ({}x{})", width, height));
  if (width * height > kMaxDecodedPixels) {
    return fail(fmt::format("image of {}x{} pixels exceeds the limit of {} pixels", width, height,
                            kMaxDecodedPixels));
  }
  return {};
}

pdf::RgbaImage blank_image(std::uint32_t width, std::uint32_t height) {
  pdf::RgbaImage image;
  image.width = width;
  image.height = height;
  // Zeros mean transparent black, which is what stays wherever a decoder writes nothing, such as
  // the GIF screen outside its frame. Widening to size_t first keeps the product out of 32-bit
  // arithmetic.
  image.pixels.assign(std::size_t{width} * height * 4, 0);
  return image;
}

bool starts_with(Bytes bytes, std::string_view signature) {
  return bytes.size() >= signature.size() &&
         std::memcmp(bytes.data(), signature.data(), signature.size()) == 0;
}

// ---- PNG ----

struct PngSource {
  Bytes bytes;
  std::size_t offset = 0;
  char message[256] = {};
};

// libpng requires that an error handler does not return. The message is copied into the source,
// cut to fit if need be, because the jump leaves decode_png no other way to learn the reason.
void png_on_error(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(source->message, sizeof source->message, "%s", message);
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

void png_read_memory(png_structp png, png_bytep data, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  // offset stays at or below the size, because it grows only after this test has passed, so the
  // subtraction cannot wrap. png_error does not return, so the copy below is not reached on short
  // data.
  if (source->bytes.size() - source->offset < length)
    png_error(png, "unexpected end of PNG data");
  std::memcpy(data, source->bytes.data() + source->offset, length);
  source->offset += length;
}

// Only plain values and pointers to objects outside live across setjmp.
bool png_decode_into(png_structp png, png_infop info, PngSource& source, pdf::RgbaImage& image,
                     std::vector<png_bytep>& rows) {
  // The first pass returns 0 and goes on; an error in a later libpng call lands here again with a
  // nonzero value. This must come before those calls, or the handler would have no valid place to
  // jump to.
  if (setjmp(png_jmpbuf(png)) != 0)
    return false;
  png_set_read_fn(png, &source, png_read_memory);
  png_read_info(png, info);
  const std::uint32_t width = png_get_image_width(png, info);
  const std::uint32_t height = png_get_image_height(png, info);
  if (auto size = check_size(width, height); !size) {
    std::snprintf(source.message, sizeof source.message, "%s", size.error().c_str());
    return false;
  }
  // This group brings the colour forms of PNG to 8-bit RGBA: palettes, low-depth grey and
  // transparency chunks are expanded, 16-bit samples cut to 8, grey spread over three channels,
  // and an opaque alpha added where there is none. The row pointers below count on exactly four
  // bytes per pixel.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Has to follow the transformations above, since it is what puts them into effect for the rows
  // read later.
  png_read_update_info(png, info);
  image = blank_image(width, height);
  rows.resize(height);
  // The row pointers lead straight into the image's own buffer, so libpng decodes in place. The
  // pixel vector must not be resized until png_read_image is done.
  for (std::uint32_t y = 0; y < height; ++y)
    rows[y] = image.pixels.data() + std::size_t{width} * 4 * y;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  return true;
}

Decoded decode_png(Bytes bytes) {
  // The size stands in the first chunk; refuse a giant before libpng reads on.
  if (bytes.size() >= 24 && std::memcmp(bytes.data() + 12, "IHDR", 4) == 0) {
    // Reads a big-endian number: the bytes 00 00 03 20 give 800. Signature, chunk length and chunk
    // type fill the first 16 bytes, so the width is at 16 and the height at 20. Data that does not
    // match this layout skips the early check and is left to libpng and the size check in
    // png_decode_into.
    auto be32 = [&bytes](std::size_t at) {
      return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
             (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
    };
    if (auto size = check_size(be32(16), be32(20)); !size)
      return fail(size.error());
  }
  PngSource source{bytes};
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, png_on_error, png_on_warning);
  if (png == nullptr)
    return fail(std::string("out of memory"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return fail(std::string("out of memory"));
  }
  pdf::RgbaImage image;
  std::vector<png_bytep> rows;
  const bool ok = png_decode_into(png, info, source, image, rows);
  // Runs after success and failure alike, as the helper returns normally in both cases, even after
  // a jump.
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok)
    return fail(std::string(source.message));
  return image;
}

// ---- JPEG ----

struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to this manager, and jpeg_on_error
  // casts it to the whole JpegError to reach the jump buffer and the message.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_on_error(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

// Replaces libjpeg's default, which prints to stderr. Warnings do not stop the decoding.
void jpeg_no_output(j_common_ptr) {}

bool jpeg_decode_into(jpeg_decompress_struct& info, JpegError& error, Bytes bytes,
                      pdf::RgbaImage& image, std::vector<std::uint8_t>& row) {
  if (setjmp(error.jump) != 0)
    return false;
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // The header alone gives the size, so an oversized picture is refused before
  // jpeg_start_decompress sets up its working memory.
  if (auto size = check_size(info.image_width, info.image_height); !size) {
    std::snprintf(error.message, sizeof error.message, "%s", size.error().c_str());
    return false;
  }
  // libjpeg turns YCCK into CMYK but not into RGB, so both kinds are read as CMYK and converted
  // below. The others come out as RGBA with opaque alpha directly.
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  image = blank_image(info.output_width, info.output_height);
  row.resize(std::size_t{info.output_width} * 4);
  while (info.output_scanline < info.output_height) {
    // The target is worked out before the read, because jpeg_read_scanlines moves output_scanline
    // on. CMYK rows take the detour through the row buffer.
    std::uint8_t* out =
        image.pixels.data() + std::size_t{info.output_width} * 4 * info.output_scanline;
    JSAMPROW target = cmyk ? row.data() : out;
    jpeg_read_scanlines(&info, &target, 1);
    if (cmyk) {
      // Adobe writes CMYK JPEGs inverted; each channel times K gives RGB.
      for (std::size_t x = 0; x < info.output_width; ++x) {
        // In the inverted form 255 means no ink, so a stored 200 with K at 128 gives 200 * 128 /
        // 255 = 100, and K at 0 gives black.
        const unsigned k = row[x * 4 + 3];
        out[x * 4] = static_cast<std::uint8_t>(row[x * 4] * k / 255);
        out[x * 4 + 1] = static_cast<std::uint8_t>(row[x * 4 + 1] * k / 255);
        out[x * 4 + 2] = static_cast<std::uint8_t>(row[x * 4 + 2] * k / 255);
        out[x * 4 + 3] = 0xFF;
      }
    }
  }
  jpeg_finish_decompress(&info);
  return true;
}

Decoded decode_jpeg(Bytes bytes) {
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_on_error;
  error.manager.output_message = jpeg_no_output;
  pdf::RgbaImage image;
  std::vector<std::uint8_t> row;
  const bool ok = jpeg_decode_into(info, error, bytes, image, row);
  // Also valid when jpeg_create_decompress itself failed: info starts zeroed, and libjpeg skips
  // the release when no memory manager is set.
  jpeg_destroy_decompress(&info);
  if (!ok)
    return fail(std::string(error.message));
  return image;
}

// ---- WebP ----

Decoded decode_webp(Bytes bytes) {
  int width = 0;
  int height = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height))
    return fail(std::string("invalid WebP data"));
  if (auto size = check_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
      !size)
    return fail(size.error());
  pdf::RgbaImage image =
      blank_image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  const int stride = width * 4;
  // The buffer size goes along as the bound for writing. On failure the partly filled image is
  // dropped.
  if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(),
                         stride) == nullptr)
    return fail(std::string("WebP decoding failed"));
  return image;
}

// ---- GIF (the first frame, on the logical screen) ----

struct GifSource {
  Bytes bytes;
  std::size_t offset = 0;
};

int gif_read_memory(GifFileType* gif, GifByteType* buffer, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const std::size_t available = source->bytes.size() - source->offset;
  // At the end of the data this returns fewer bytes than asked for, or 0, which giflib treats as a
  // read failure.
  const std::size_t n = std::min<std::size_t>(available, static_cast<std::size_t>(length));
  std::memcpy(buffer, source->bytes.data() + source->offset, n);
  source->offset += n;
  return static_cast<int>(n);
}

// Closes the GIF on each return path of decode_gif after a successful open, the early failures
// included.
struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    int ignored = 0;
    if (gif != nullptr)
      DGifCloseFile(gif, &ignored);
  }
};

std::string gif_error(int code) {
  // giflib returns null for codes it does not know, so the number is reported instead.
  const char* text = GifErrorString(code);
  return text != nullptr ? std::string(text) : fmt::format("GIF error {}", code);
}

Decoded decode_gif(Bytes bytes) {
  GifSource source{bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&source, gif_read_memory, &error);
  if (gif == nullptr)
    return fail(gif_error(error));
  GifCloser closer{gif};
  // A negative screen side becomes 0 and is refused as having no pixels, rather than turning into
  // a huge unsigned value.
  if (auto size =
          check_size(gif->SWidth < 0 ? 0 : gif->SWidth, gif->SHeight < 0 ? 0 : gif->SHeight);
      !size)
    return fail(size.error());
  const auto screen_width = static_cast<std::uint32_t>(gif->SWidth);
  const auto screen_height = static_cast<std::uint32_t>(gif->SHeight);

  // -1 matches no colour index, so without a transparency entry no pixel is skipped on that
  // account.
  int transparent = -1;
  GifRecordType record = UNDEFINED_RECORD_TYPE;
  // Walks the records up to the first image. A graphics control block comes before the image it
  // applies to, so the transparent index is known by the time the frame is drawn.
  do {
    if (DGifGetRecordType(gif, &record) == GIF_ERROR)
      return fail(gif_error(gif->Error));
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR)
        return fail(gif_error(gif->Error));
      // block[0] is the length of the data after it, so at least 4 makes block[4] readable. The
      // lowest bit of block[1] says whether that index counts as transparent.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4 && (block[1] & 1))
        transparent = block[4];
      // The remaining sub-blocks must be read through to the null block, or the next record would
      // be looked for in the middle of this extension.
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR)
          return fail(gif_error(gif->Error));
      }
    }
  } while (record != IMAGE_DESC_RECORD_TYPE && record != TERMINATE_RECORD_TYPE);
  if (record != IMAGE_DESC_RECORD_TYPE)
    return fail(std::string("GIF holds no image"));
  if (DGifGetImageDesc(gif) == GIF_ERROR)
    return fail(gif_error(gif->Error));
  const GifImageDesc& desc = gif->Image;
  if (desc.Width <= 0 || desc.Height <= 0)
    return fail(std::string("GIF frame has no pixels"));
  // The frame has its own size, independent of the screen, and it sets the line buffer and the
  // number of rows to decode, so it needs its own check.
  if (auto size = check_size(static_cast<std::uint64_t>(desc.Width),
                             static_cast<std::uint64_t>(desc.Height));
      !size)
    return fail(size.error());
  // The frame's own colour table takes precedence over the one shared by the whole file.
  const ColorMapObject* colors = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
  if (colors == nullptr)
    return fail(std::string("GIF has no colour table"));

  std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
  pdf::RgbaImage image = blank_image(screen_width, screen_height);
  // Places one decoded line on the screen, clipped at the edges. Rows outside are dropped here
  // rather than skipped while reading, because the compressed lines can only be decoded in
  // sequence.
  auto put_row = [&](int frame_row) {
    const std::int64_t y = std::int64_t{desc.Top} + frame_row;
    if (y < 0 || y >= screen_height)
      return;
    for (int x = 0; x < desc.Width; ++x) {
      const std::int64_t sx = std::int64_t{desc.Left} + x;
      const int index = line[static_cast<std::size_t>(x)];
      if (sx < 0 || sx >= screen_width || index == transparent || index >= colors->ColorCount)
        continue;
      std::uint8_t* out =
          image.pixels.data() + (std::size_t(y) * screen_width + std::size_t(sx)) * 4;
      const GifColorType& color = colors->Colors[index];
      out[0] = color.Red;
      out[1] = color.Green;
      out[2] = color.Blue;
      out[3] = 0xFF;
    }
  };
  if (desc.Interlace) {
    // Interlaced lines arrive in four passes. For a height of 10 the order is 0, 8, then 4, then
    // 2, 6, then 1, 3, 5, 7, 9.
    constexpr std::array<int, 4> kStart{0, 4, 2, 1};
    constexpr std::array<int, 4> kStep{8, 8, 4, 2};
    for (std::size_t pass = 0; pass < 4; ++pass) {
      for (int row = kStart[pass]; row < desc.Height; row += kStep[pass]) {
        if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR)
          return fail(gif_error(gif->Error));
        put_row(row);
      }
    }
  } else {
    for (int row = 0; row < desc.Height; ++row) {
      if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR)
        return fail(gif_error(gif->Error));
      put_row(row);
    }
  }
  return image;
}

// ---- BMP (uncompressed and bit-field forms) ----

std::uint32_t read_u16(Bytes bytes, std::size_t at) {
  // Little-endian, with no bounds check: the caller must make sure that both bytes exist.
  return bytes[at] | (bytes[at + 1] << 8);
}

std::uint32_t read_u32(Bytes bytes, std::size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// Scales the bits under `mask` to 0..255.
std::uint8_t masked_channel(std::uint32_t value, std::uint32_t mask) {
  if (mask == 0)
    return 0;
  int shift = 0;
  // Ends because the mask is not zero here.
  while (((mask >> shift) & 1U) == 0)
    ++shift;
  // For the mask 0x7C00 the shift is 10 and max is 31, so a field value of 16 becomes 16 * 255 /
  // 31 = 131. The product is taken in 64 bits because a wide mask times 255 would not fit in 32.
  const std::uint64_t max = mask >> shift;
  return static_cast<std::uint8_t>(std::uint64_t{(value & mask) >> shift} * 255 / max);
}

Decoded decode_bmp(Bytes bytes) {
  constexpr std::size_t kFileHeader = 14;
  if (bytes.size() < kFileHeader + 12)
    return fail(std::string("BMP data is truncated"));
  const std::uint32_t data_offset = read_u32(bytes, 10);
  const std::uint32_t header_size = read_u32(bytes, 14);
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint32_t bits = 0;
  std::uint32_t compression = 0;
  std::uint32_t palette_count = 0;
  std::size_t palette_entry = 4;
  // Red, green, blue and alpha masks, preset for 32-bit pixels without masks of their own. A zero
  // alpha mask makes the picture opaque.
  std::array<std::uint32_t, 4> masks{0x00FF0000, 0x0000FF00, 0x000000FF, 0};
  if (header_size == 12) {
    width = read_u16(bytes, 18);
    height = static_cast<std::int16_t>(read_u16(bytes, 20));
    bits = read_u16(bytes, 24);
    palette_entry = 3;
  } else if (header_size >= 40 && bytes.size() >= kFileHeader + header_size) {
    width = static_cast<std::int32_t>(read_u32(bytes, 18));
    height = static_cast<std::int32_t>(read_u32(bytes, 22));
    bits = read_u16(bytes, 28);
    compression = read_u32(bytes, 30);
    palette_count = read_u32(bytes, 46);
    if (compression == 3 || compression == 6) {
      // Headers of 52 bytes or more hold the masks inside, at 14 + 40 = 54; shorter ones have them
      // right after the header. A 40-byte header leads to 54 both ways.
      const std::size_t at = kFileHeader + (header_size >= 52 ? 40 : header_size);
      const std::size_t count = compression == 6 || header_size >= 56 ? 4 : 3;
      if (bytes.size() < at + count * 4)
        return fail(std::string("BMP data is truncated"));
      for (std::size_t i = 0; i < count; ++i)
        masks[i] = read_u32(bytes, at + i * 4);
    } else if (bits == 16) {
      // 16-bit pixels without masks hold five bits per channel, with the top bit unused.
      masks = {0x7C00, 0x03E0, 0x001F, 0};
    }
  } else {
    return fail(std::string("unsupported BMP header"));
  }
  if (compression != 0 && compression != 3 && compression != 6)
    return fail(fmt::format("unsupported BMP compression {}", compression));
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return fail(fmt::format("unsupported BMP bit depth {}", bits));
  // A negative height marks rows stored from the top down. Since height is 64 bits wide, negating
  // even the lowest 32-bit value does not overflow.
  const bool top_down = height < 0;
  const std::uint64_t rows = static_cast<std::uint64_t>(top_down ? -height : height);
  if (width <= 0)
    return fail(fmt::format("image has no pixels ({}x{})", width, rows));
  if (auto size = check_size(static_cast<std::uint64_t>(width), rows); !size)
    return fail(size.error());

  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bits <= 8) {
    // A count of 0, or one above what the depth can address, means the full table: 16 entries at 4
    // bits.
    const std::size_t count = palette_count == 0 || palette_count > (1U << bits)
                                  ? (std::size_t{1} << bits)
                                  : palette_count;
    const std::size_t at = kFileHeader + header_size;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t entry = at + i * palette_entry;
      // A table cut short is accepted as far as it goes; pixels that point past its end come out
      // opaque black.
      if (entry + 3 > bytes.size())
        break;
      palette.push_back({bytes[entry + 2], bytes[entry + 1], bytes[entry]});
    }
  }
  // Rows are padded to a multiple of 4 bytes: 3 pixels at 24 bits are 72 bits, which gives (72 +
  // 31) / 32 * 4 = 12 bytes.
  const std::uint64_t row_stride = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
  // The offset is tested first so that the subtraction cannot wrap. Once this passes, the loops
  // below can read whole rows without further checks.
  if (data_offset > bytes.size() || row_stride * rows > bytes.size() - data_offset)
    return fail(std::string("BMP pixel data is truncated"));

  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(rows);
  pdf::RgbaImage image = blank_image(w, h);
  const bool has_alpha = masks[3] != 0;
  for (std::uint32_t row = 0; row < h; ++row) {
    const std::uint8_t* in = bytes.data() + data_offset + row_stride * row;
    // Bottom-up files begin with the lowest row: with h = 3, stored row 0 goes to y = 2.
    const std::uint32_t y = top_down ? row : h - 1 - row;
    std::uint8_t* out = image.pixels.data() + std::size_t{y} * w * 4;
    for (std::uint32_t x = 0; x < w; ++x, out += 4) {
      if (bits <= 8) {
        const std::uint32_t bit = x * bits;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 2 gives bit 8, the upper
        // half of in[1], and x = 3 gives bit 12, its lower half.
        const std::uint32_t index = (in[bit / 8] >> (8 - bits - bit % 8)) & ((1U << bits) - 1);
        if (index < palette.size()) {
          out[0] = palette[index][0];
          out[1] = palette[index][1];
          out[2] = palette[index][2];
        }
        out[3] = 0xFF;
      } else if (bits == 24) {
        out[0] = in[std::size_t{x} * 3 + 2];
        out[1] = in[std::size_t{x} * 3 + 1];
        out[2] = in[std::size_t{x} * 3];
        out[3] = 0xFF;
      } else {
        const std::uint32_t value = bits == 16
                                        ? read_u16(Bytes(in, row_stride), std::size_t{x} * 2)
                                        : read_u32(Bytes(in, row_stride), std::size_t{x} * 4);
        out[0] = masked_channel(value, masks[0]);
        out[1] = masked_channel(value, masks[1]);
        out[2] = masked_channel(value, masks[2]);
        out[3] = has_alpha ? masked_channel(value, masks[3]) : 0xFF;
      }
    }
  }
  return image;
}

}  // namespace

// Goes by the content alone. RIFF is a container for other formats too, so the WEBP mark at byte 8
// must match as well. Data that fits no signature, empty input included, gives an error.
Decoded decode_picture(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n"))
    return decode_png(bytes);
  if (starts_with(bytes, "\xFF\xD8\xFF"))
    return decode_jpeg(bytes);
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a"))
    return decode_gif(bytes);
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF") &&
      std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
    return decode_webp(bytes);
  if (starts_with(bytes, "BM"))
    return decode_bmp(bytes);
  return fail(std::string("the image format could not be determined"));
}

}  // namespace nimbrel::image_rebuild
