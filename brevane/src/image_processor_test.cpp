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
  ASSERT_TRUE(result.converted);
  const JpegInfo info = read_jpeg_header(result.bytes);
  EXPECT_TRUE(info.ok);
  EXPECT_EQ(info.width, 24u);
  EXPECT_EQ(info.height, 16u);
  EXPECT_EQ(info.components, 3);
  EXPECT_EQ(log.text(), "");
}

TEST(WebpToJpegTest, UndecodableDataComesBackUnchanged) {
  LogCapture log("brevane::image_processor");
  for (const std::string& input : {read_file("testdata/images/damaged.webp"), std::string(),
                                   read_file("testdata/images/page.png")}) {
    const WebpConversion result = convert_webp_to_jpeg(input);
    EXPECT_FALSE(result.converted);
    EXPECT_EQ(result.bytes, input);
  }
  EXPECT_NE(log.text().find("warning WebP→JPEG decoding failed: "), std::string::npos);
  EXPECT_NE(log.text().find(", keeping original bytes"), std::string::npos);
}

}  // namespace
}  // namespace brevane
