/*
 * Tests the way from a base64 payload to a stored PNG, each stage by itself and then all together.
 * The helpers build tiny pictures in memory in five formats, some with headers that claim more
 * than the data holds, so no sample files are needed. They feed decode_picture directly, or go
 * through to_base64 into a page given to recover_images_from_base64. A failed step must end the
 * page while the files already written remain.
 */
#include "image_rebuild/fallback.hpp"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <webp/encode.h>
#include <zlib.h>

#include "image_rebuild/picture_decoder.hpp"
#include "infrastructure/base64.hpp"
#include "pdf/testing/test_pdf.hpp"

namespace nimbrel::image_rebuild {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using pdf::testing::TempDir;

std::string to_base64(const Bytes& bytes) {
  return base64::encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The pixel count w * h is computed in 32 bits, which is ample for the few pixels made here.
pdf::RgbaImage solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  pdf::RgbaImage image{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i)
    image.pixels.insert(image.pixels.end(), rgba.begin(), rgba.end());
  return image;
}

Bytes png_bytes(const pdf::RgbaImage& image) {
  return pdf::encode_png(image).value();
}

// Every scanline is the same row with only red set. libjpeg allocates the output buffer itself and
// the caller has to free it.
Bytes jpeg_bytes(std::uint32_t w, std::uint32_t h) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  // The error manager must be in place before jpeg_create_compress, which already reports its own
  // errors through it.
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(w * 3, 0);
  for (std::uint32_t x = 0; x < w; ++x)
    row[x * 3] = 200;  // red-ish
  while (info.next_scanline < h) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  // Copied only after jpeg_finish_compress, which writes the last bytes out and sets the final
  // buffer and size.
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

// The stride is passed in bytes, four to a pixel. The buffer comes from libwebp and goes back
// through WebPFree once it is copied.
Bytes webp_bytes(const pdf::RgbaImage& image) {
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(
      image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
      static_cast<int>(image.width * 4), &out);
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// A 2 x 1 GIF: a red pixel and a transparent one.
Bytes gif_bytes() {
  return {'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0,
          // global colour table: red, blue
          0xFF, 0, 0, 0, 0, 0xFF,
          // graphic control: transparent index 1
          0x21, 0xF9, 4, 0x01, 0, 0, 1, 0,
          // image descriptor
          0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0,
          // LZW min code size 2; codes: clear(4) 0 1 end(5) in 3-bit codes
          2, 2, 0x44, 0x0A, 0, 0x3B};
}

// Writes low byte first, as BMP headers need it, over bytes that must already exist: 24 becomes
// 0x18, 0x00.
void put_u16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = (v >> 8) & 0xFF;
}
// Low byte first as well: 9000 is 0x2328 and is stored as 0x28, 0x23, 0, 0.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + i] = (v >> (8 * i)) & 0xFF;
}

// A 24-bit bottom-up BMP; the declared size can lie about the data.
Bytes bmp_bytes(std::int32_t w, std::int32_t h, std::int32_t declared_w, std::int32_t declared_h) {
  // BMP rows are padded to a multiple of four bytes: a width of 3 gives 9 bytes padded to 12, a
  // width of 2 gives 6 padded to 8.
  const std::uint32_t stride = (static_cast<std::uint32_t>(w) * 3 + 3) / 4 * 4;
  // The real w and h size the data, while the declared ones go only into the header. The 54 bytes
  // are the 14 of the file header and the 40 of the info header.
  Bytes b(54 + stride * static_cast<std::uint32_t>(h), 0);
  b[0] = 'B';
  b[1] = 'M';
  put_u32(b, 2, static_cast<std::uint32_t>(b.size()));
  put_u32(b, 10, 54);
  put_u32(b, 14, 40);
  // A negative size keeps its two's complement bits through the cast, which is how a height of -2
  // reaches the file.
  put_u32(b, 18, static_cast<std::uint32_t>(declared_w));
  put_u32(b, 22, static_cast<std::uint32_t>(declared_h));
  put_u16(b, 26, 1);
  put_u16(b, 28, 24);
  // Bottom row (stored first) green, the others blue.
  for (std::int32_t row = 0; row < h; ++row)
    for (std::int32_t x = 0; x < w; ++x) {
      // A pixel is stored as blue, green, red; the red byte keeps the 0 the buffer was filled
      // with.
      std::uint8_t* p = b.data() + 54 + stride * static_cast<std::uint32_t>(row) + x * 3;
      p[0] = row == 0 ? 0 : 255;  // blue
      p[1] = row == 0 ? 255 : 0;  // green
    }
  return b;
}

// A PNG whose header claims width x height (valid CRC), with no image data.
Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // PNG numbers are stored high byte first, the reverse of the BMP helpers, so the shift runs from
  // 24 down to 0.
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8)
      b.push_back((v >> shift) & 0xFF);
  b.insert(b.end(), {8, 6, 0, 0, 0});
  // The checksum covers the chunk's type and data but not its length: it starts after 8 signature
  // and 4 length bytes and spans 4 + 13 = 17. With a wrong one a decoder could refuse the header
  // for that instead of for its size.
  const uLong crc = crc32(0, b.data() + 12, 17);
  for (int shift = 24; shift >= 0; shift -= 8)
    b.push_back((crc >> shift) & 0xFF);
  return b;
}

std::array<int, 4> pixel(const pdf::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Whatever the format, the result is four bytes a pixel with the top row first. Formats without
// transparency get alpha 255.
TEST(DecodePicture, EachFormatToRgba) {
  auto png = decode_picture(png_bytes(solid(3, 2, {1, 2, 3, 4})));
  ASSERT_TRUE(png.ok()) << png.error();
  // An alpha of 4 comes back with the colours untouched, so they are neither multiplied by it nor
  // made opaque.
  EXPECT_EQ(pixel(*png, 2, 1), (std::array<int, 4>{1, 2, 3, 4}));

  auto jpeg = decode_picture(jpeg_bytes(16, 8));
  ASSERT_TRUE(jpeg.ok()) << jpeg.error();
  EXPECT_EQ(jpeg->width, 16u);
  EXPECT_EQ(jpeg->height, 8u);
  // JPEG loses some precision, so the red value may be off by up to 4.
  EXPECT_NEAR(pixel(*jpeg, 4, 4)[0], 200, 4);
  EXPECT_EQ(pixel(*jpeg, 4, 4)[3], 255);

  auto webp = decode_picture(webp_bytes(solid(5, 7, {10, 20, 30, 255})));
  ASSERT_TRUE(webp.ok()) << webp.error();
  EXPECT_EQ(webp->width, 5u);
  EXPECT_EQ(pixel(*webp, 4, 6), (std::array<int, 4>{10, 20, 30, 255}));

  auto gif = decode_picture(gif_bytes());
  ASSERT_TRUE(gif.ok()) << gif.error();
  EXPECT_EQ(gif->width, 2u);
  EXPECT_EQ(pixel(*gif, 0, 0), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(*gif, 1, 0)[3], 0);  // transparent

  auto bmp = decode_picture(bmp_bytes(3, 2, 3, 2));
  ASSERT_TRUE(bmp.ok()) << bmp.error();
  // The green row is stored first, and in a bottom-up file that is the lowest one, y = 1 of 2.
  EXPECT_EQ(pixel(*bmp, 0, 1), (std::array<int, 4>{0, 255, 0, 255}));  // bottom row
  EXPECT_EQ(pixel(*bmp, 2, 0), (std::array<int, 4>{0, 0, 255, 255}));
  // The same pixel bytes with a negative height: the sign means top-down, so the green row stored
  // first is now y = 0.
  auto top_down = decode_picture(bmp_bytes(3, 2, 3, -2));
  ASSERT_TRUE(top_down.ok());
  EXPECT_EQ(pixel(*top_down, 0, 0), (std::array<int, 4>{0, 255, 0, 255}));
}

// Besides broken data this fixes the order of the checks: the size a header claims is measured
// against the limit before the pixel data is looked at.
TEST(DecodePicture, RefusesBadAndOversizedPictures) {
  struct Row {
    const char* name;
    Bytes bytes;
    std::string expected_part;
  };
  Bytes truncated_png = png_bytes(solid(40, 40, {9, 9, 9, 9}));
  truncated_png.resize(truncated_png.size() / 2);
  Bytes truncated_jpeg = jpeg_bytes(32, 32);
  truncated_jpeg.resize(20);
  const Bytes gif = gif_bytes();
  Bytes huge_gif = gif;  // the logical screen claims 10000 x 10000
  // The screen's width and height are stored low byte first, so 0x10 and then 0x27 make 0x2710 =
  // 10000.
  huge_gif[6] = huge_gif[8] = 0x10;
  huge_gif[7] = huge_gif[9] = 0x27;
  // 8000 x 8001 is 64008000 pixels, one row of 8000 above the limit. The BMP claiming 9000 x 9000
  // is also far short of data, yet it has to fail by the limit; the one claiming 200 x 200 is
  // within it and so fails as truncated. The cut GIF keeps 8 bytes, which end before the screen
  // height.
  const std::vector<Row> rows = {
      {"unknown", {'h', 'e', 'l', 'l', 'o'}, "the image format could not be determined"},
      {"empty", {}, "the image format could not be determined"},
      {"png of 10000 x 10000", png_header_only(10000, 10000),
       "exceeds the limit of 64000000 pixels"},
      {"png of 8000 x 8001", png_header_only(8000, 8001), "exceeds the limit"},
      {"bmp of 9000 x 9000 with 4 pixels", bmp_bytes(2, 2, 9000, 9000), "exceeds the limit"},
      {"bmp with less data than it declares", bmp_bytes(2, 2, 200, 200), "truncated"},
      {"bmp of zero width", bmp_bytes(2, 2, 0, 2), "no pixels"},
      {"truncated png", truncated_png, ""},
      {"truncated jpeg", truncated_jpeg, ""},
      {"gif of 10000 x 10000", huge_gif, "exceeds the limit"},
      {"gif cut in its header", Bytes(gif.begin(), gif.begin() + 8), ""},
  };
  for (const auto& row : rows) {
    auto decoded = decode_picture(row.bytes);
    ASSERT_FALSE(decoded.ok()) << row.name;
    EXPECT_NE(decoded.error().find(row.expected_part), std::string::npos)
        << row.name << ": " << decoded.error();
    EXPECT_FALSE(decoded.error().empty()) << row.name;
  }
  // Exactly at the limit the header is accepted; it then fails on the missing data.
  auto at_limit = decode_picture(png_header_only(8000, 8000));
  ASSERT_FALSE(at_limit.ok());
  EXPECT_EQ(at_limit.error().find("exceeds the limit"), std::string::npos) << at_limit.error();
}

TEST(Base64, StrictStandardAlphabet) {
  struct Row {
    std::string text;
    std::optional<std::string> decoded;
  };
  // "TQ==" and "TR==" both start with the bits of "M". One byte takes six bits of the first letter
  // and two of the second, leaving four over: Q leaves 0000 and R leaves 0001. Refusing the latter
  // gives each byte string a single accepted spelling.
  const std::vector<Row> rows = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TQ", std::nullopt},     // padding required
      {"TW E=", std::nullopt},  // no white space
      {"TWFu\n", std::nullopt},
      {"TW-_", std::nullopt},  // URL-safe alphabet refused
      {"T===", std::nullopt},
      {"TQ=A", std::nullopt},
      {"TR==", std::nullopt},      // non-zero trailing bits
      {"TWE=TWE=", std::nullopt},  // padding only at the end
  };
  for (const auto& row : rows) {
    auto decoded = base64::decode_strict(row.text);
    EXPECT_EQ(decoded.ok(), row.decoded.has_value()) << row.text;
    // Both sides are checked before they are read, so a text accepted by mistake is reported above
    // without reading an empty optional.
    if (decoded.ok() && row.decoded) {
      EXPECT_EQ(*decoded, *row.decoded) << row.text;
    }
  }
}

// Text that starts like a data URL but has no comma comes back whole. Its colon is outside the
// base64 alphabet, so the strict decoder refuses it later, as FirstFaultEndsThePage shows.
TEST(Base64Payload, DataUrlsAndBareText) {
  EXPECT_EQ(base64_payload("data:image/jpeg;base64,/9j/AAA"), "/9j/AAA");
  EXPECT_EQ(base64_payload("data:image/png;base64,AAAA,rest"), "AAAA");
  EXPECT_EQ(base64_payload("data:image/png;base64,"), "");
  EXPECT_EQ(base64_payload("data:image/png;base64"), "data:image/png;base64");
  EXPECT_EQ(base64_payload("iVBORw0KGgo="), "iVBORw0KGgo=");
  EXPECT_EQ(base64_payload("data:"), "data:");
}

// The page has no dimensions and its boxes are mere fillers: the fallback takes each size from the
// decoded picture. The first payload is a data URL and the others are bare base64.
TEST(RecoverImagesFromBase64, StoresEveryPictureMarkedDegraded) {
  TempDir dir;
  const pdf::RgbaImage picture = solid(4, 3, {7, 8, 9, 255});
  pdf::MistralPage page{5, "", {}, std::nullopt};
  page.images.push_back(
      {"img-0.png", 0, 0, 1, 1, "data:image/png;base64," + to_base64(png_bytes(picture))});
  page.images.push_back({"img-1.jpeg", 0, 0, 1, 1, to_base64(jpeg_bytes(9, 9))});
  page.images.push_back({"img-2.gif", 0, 0, 1, 1, to_base64(gif_bytes())});
  page.images.push_back({"img-3.bmp", 0, 0, 1, 1, to_base64(bmp_bytes(3, 2, 3, 2))});
  page.images.push_back({"img-4.webp", 0, 0, 1, 1, to_base64(webp_bytes(picture))});

  auto recovered = recover_images_from_base64(page, dir / "images");
  ASSERT_TRUE(recovered.ok()) << recovered.error().display();
  ASSERT_EQ(recovered->size(), 5u);
  // In the order of the pictures on the page, which the results must keep.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {
      {4, 3}, {9, 9}, {2, 1}, {3, 2}, {4, 3}};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& image = (*recovered)[i];
    EXPECT_EQ(image.image_id, page.images[i].id);
    EXPECT_EQ(image.page_index, 5u);
    EXPECT_TRUE(image.quality_degraded);
    // The file name comes from the page index and the position, so "img-1.jpeg" is stored as
    // page-0005-img-0001.png.
    EXPECT_EQ(image.path, dir / "images" / pdf::png_asset_file_name(5, i));
    EXPECT_EQ(std::pair(image.width, image.height), sizes[i]) << image.image_id;
    EXPECT_TRUE(fs::exists(image.path));
  }
  // A page without pictures is a success with an empty list, not an error.
  EXPECT_TRUE(
      recover_images_from_base64(pdf::MistralPage{1, "", {}, std::nullopt}, dir.path())->empty());
}

// The first picture is good in every row and the second breaks at a different step: a missing
// payload, the base64, the picture format or the pixel limit.
TEST(RecoverImagesFromBase64, FirstFaultEndsThePage) {
  TempDir dir;
  const std::string good = to_base64(png_bytes(solid(2, 2, {1, 1, 1, 255})));
  struct Row {
    const char* name;
    std::optional<std::string> second_payload;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"no payload", std::nullopt,
       "Processing error: Fallback failed: Page 2 image img-1 has no base64 payload"},
      {"data URL without comma", "data:image/png;base64",
       "Processing error: Fallback failed: base64 decode error for Page 2 image img-1: "},
      {"not a picture", to_base64({'t', 'e', 'x', 't'}),
       "Processing error: Fallback failed: image decode error for Page 2 image img-1: the image "
       "format could not be determined"},
      {"too large", to_base64(png_header_only(20000, 20000)),
       "Processing error: Fallback failed: image decode error for Page 2 image img-1: image of "
       "20000x20000 pixels exceeds the limit of 64000000 pixels"},
  };
  for (const auto& row : rows) {
    pdf::MistralPage page{2, "", {}, std::nullopt};
    page.images.push_back({"img-0", 0, 0, 1, 1, good});
    page.images.push_back({"img-1", 0, 0, 1, 1, row.second_payload});
    auto recovered = recover_images_from_base64(page, dir.path());
    ASSERT_FALSE(recovered.ok()) << row.name;
    // Compared as a prefix, because in the base64 row the decoder's own reason follows the
    // expected text.
    EXPECT_EQ(recovered.error().display().rfind(row.expected, 0), 0u)
        << row.name << ": " << recovered.error().display();
    // The first picture was stored before the fault and stays.
    EXPECT_TRUE(fs::exists(dir / "page-0002-img-0000.png")) << row.name;
    // The faulty picture fails before anything is written, so no file may carry its number.
    EXPECT_FALSE(fs::exists(dir / "page-0002-img-0001.png")) << row.name;
  }
}

}  // namespace
}  // namespace nimbrel::image_rebuild
