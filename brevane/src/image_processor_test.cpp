/*
 * Tests the WebP conversion with a good picture, with data that cannot be decoded and with headers
 * that claim huge sizes. The huge pictures are built in memory: small helpers write just enough of
 * a WebP container for its header to be read. Each test captures the log, because the warning is
 * what tells one reason for unchanged bytes from another.
 */
#include "image_processor.hpp"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "test_support.hpp"

namespace brevane {
namespace {

using testing::LogCapture;
using testing::read_file;

struct JpegInfo {
  bool ok = false;
  unsigned width = 0;
  unsigned height = 0;
  int components = 0;
};

// The standard error manager ends the process on data that is no JPEG, so this is only for bytes
// that were reported as converted.
JpegInfo read_jpeg_header(const std::string& bytes) {
  JpegInfo info;
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) {
    info = {true, cinfo.image_width, cinfo.image_height, cinfo.num_components};
  }
  jpeg_destroy_decompress(&cinfo);
  return info;
}

TEST(WebpToJpegTest, ConvertsKeepingTheSize) {
  LogCapture log("brevane::image_processor");
  const WebpConversion result = convert_webp_to_jpeg(read_file("testdata/images/picture.webp"));
  // Stops the test here on failure, before the unconverted bytes reach read_jpeg_header.
  ASSERT_TRUE(result.converted);
  const JpegInfo info = read_jpeg_header(result.bytes);
  EXPECT_TRUE(info.ok);
  EXPECT_EQ(info.width, 24u);
  EXPECT_EQ(info.height, 16u);
  EXPECT_EQ(info.components, 3);
  // A successful conversion writes no log line.
  EXPECT_EQ(log.text(), "");
}

TEST(WebpToJpegTest, UndecodableDataComesBackUnchanged) {
  LogCapture log("brevane::image_processor");
  // Three ways to fail: a broken WebP, no data at all, and a sound picture of another format.
  for (const std::string& input : {read_file("testdata/images/damaged.webp"), std::string(),
                                   read_file("testdata/images/page.png")}) {
    const WebpConversion result = convert_webp_to_jpeg(input);
    EXPECT_FALSE(result.converted);
    EXPECT_EQ(result.bytes, input);
  }
  EXPECT_NE(log.text().find("warning WebP→JPEG decoding failed: "), std::string::npos);
  EXPECT_NE(log.text().find(", keeping original bytes"), std::string::npos);
}

// Writes the low byte first, as RIFF wants it: 5 in four bytes becomes 05 00 00 00.
void append_le(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

std::string riff(const std::string& chunks) {
  std::string out = "RIFF";
  // The RIFF size counts what follows it: the four bytes of "WEBP" and the chunks.
  append_le(out, static_cast<uint32_t>(4 + chunks.size()), 4);
  return out + "WEBP" + chunks;
}

// A lossless header that claims the size and holds no pixels.
std::string lossless_header(uint32_t width, uint32_t height) {
  std::string chunk = "VP8L";
  // The payload is five bytes: one signature byte and four bytes of packed size.
  append_le(chunk, 5, 4);
  chunk.push_back('\x2f');
  // Width and height are stored less one, in 14 bits each: 8000 x 8001 becomes 7999 | (8000 <<
  // 14).
  append_le(chunk, (width - 1) | ((height - 1) << 14), 4);
  return riff(chunk);
}

// An extended header: its canvas may be far larger than a plain header allows.
std::string extended_header(uint32_t width, uint32_t height) {
  std::string chunk = "VP8X";
  // The payload is ten bytes: four for the flags and reserved bits, then three for each side,
  // again less one.
  append_le(chunk, 10, 4);
  append_le(chunk, 0, 4);
  append_le(chunk, width - 1, 3);
  append_le(chunk, height - 1, 3);
  return riff(chunk);
}

// A header may claim any size; decoding it would allocate four bytes a pixel.
TEST(WebpToJpegTest, PicturesAboveSixtyFourMegapixelsAreRefusedBeforeDecoding) {
  // The last row has 64,008,000 pixels, the smallest excess the table tries, so it pins the limit
  // from above.
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"20000 x 20000 canvas", extended_header(20000, 20000)},
      {"16383 x 16383 lossless", lossless_header(16383, 16383)},
      {"8000 x 8001 lossless", lossless_header(8000, 8001)},
  };
  for (const auto& row : rows) {
    // A new capture for each row keeps one row's warning from satisfying the next row's checks.
    LogCapture log("brevane::image_processor");
    const WebpConversion result = convert_webp_to_jpeg(row.bytes);
    EXPECT_FALSE(result.converted) << row.name;
    EXPECT_EQ(result.bytes, row.bytes) << row.name;
    EXPECT_NE(log.text().find("warning WebP→JPEG decoding failed: image of "), std::string::npos)
        << row.name << ": " << log.text();
    EXPECT_NE(
        log.text().find("pixels exceeds the limit of 64000000 pixels, keeping original bytes"),
        std::string::npos)
        << row.name << ": " << log.text();
  }
  // 64,000,000 pixels equal the limit and pass the size check. The conversion still fails, since
  // the header has no pixels behind it, but with a different message.
  LogCapture log("brevane::image_processor");
  EXPECT_FALSE(convert_webp_to_jpeg(lossless_header(8000, 8000)).converted);
  EXPECT_EQ(log.text().find("exceeds the limit"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace brevane
