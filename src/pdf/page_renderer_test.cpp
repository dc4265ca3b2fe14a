/*
 * Checks page pictures from the choice of their size down to the bytes on disk. The size and
 * free-space rules are tried as tables of boundary values, storage by writing pictures into a
 * temporary folder and decoding one again, and rendering by drawing small PDFs built in the test
 * and reading their pixels. Failures are compared by their displayed text, so rewording a message
 * breaks these tests just as a wrong result does. Where further detail follows the fixed part of a
 * message, only its beginning is compared.
 */
#include "pdf/page_renderer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "image_rebuild/picture_decoder.hpp"
#include "pdf/testing/test_pdf.hpp"

namespace nimbrel::pdf {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::read_bytes;

// Gives each channel its own formula, so swapped channels, swapped axes or a lost alpha show up in
// a comparison: the pixel at x 5, y 3 is 5, 3, 6, 250. Pixels are appended row by row without
// padding, and values wrap at 256.
RgbaImage gradient(std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      image.pixels.insert(image.pixels.end(),
                          {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                           static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>(255 - x)});
  return image;
}

TEST(ComputeRenderSize, TwiceTheOcrImageWithinTheCap) {
  struct Row {
    std::uint32_t w, h;
    std::uint32_t expected_w, expected_h;
  };
  // The third row shows the cap at work: doubled, 3000x4000 would be 48,000,000 pixels, so the
  // factor falls to the square root of 40,000,000 / 12,000,000, about 1.82574. That gives 5477.2 x
  // 7302.97, and the fractions are cut off, not rounded, which keeps the product at 39,993,054,
  // below the cap.
  const std::vector<Row> rows = {
      {1000, 1414, 2000, 2828},
      {2000, 5000, 4000, 10000},  // exactly 40,000,000 pixels
      {3000, 4000, 5477, 7302},   // scaled by 1.826
      {1, 1, 2, 2},
  };
  for (const auto& row : rows) {
    auto size = compute_render_size(row.w, row.h);
    ASSERT_TRUE(size.ok()) << row.w << "x" << row.h;
    EXPECT_EQ(size->width, row.expected_w) << row.w << "x" << row.h;
    EXPECT_EQ(size->height, row.expected_h) << row.w << "x" << row.h;
  }
}

TEST(ComputeRenderSize, ScaledRenderIsLogged) {
  testing::LogCapture log;
  // The factor in the message is rounded for reading only. The size comes from the unrounded one,
  // since 4000 times 1.826 would give 7304 and not 7302.
  auto size = compute_render_size(3000, 4000);
  ASSERT_TRUE(size.ok());
  EXPECT_NE(log.text().find(
                "Page dimensions (3000x4000) exceed safe limit; scaled down from 2x to 1.826x "
                "(5477x7302)"),
            std::string::npos)
      << log.text();
}

TEST(ComputeRenderSize, Errors) {
  struct Row {
    std::uint32_t w, h;
    const char* expected;
  };
  // Scaling down stops at the OCR size itself: 5000x9000 is already 45,000,000 pixels at 1x, so it
  // is refused instead of shrunk further. The last row has sides that no longer fit 32 bits once
  // doubled, and it must still end in the same error, not in a small wrapped size.
  const std::vector<Row> rows = {
      {0, 100, "Processing error: Mistral dimensions cannot be zero"},
      {100, 0, "Processing error: Mistral dimensions cannot be zero"},
      {5000, 9000, "Processing error: Page dimensions (5000x9000) exceed 1x render memory limit"},
      {4294967295u, 4294967295u,
       "Processing error: Page dimensions (4294967295x4294967295) exceed 1x render memory limit"},
  };
  for (const auto& row : rows) {
    auto size = compute_render_size(row.w, row.h);
    ASSERT_FALSE(size.ok());
    EXPECT_EQ(size.error().display(), row.expected);
  }
}

// Four digits are a minimum width. Larger numbers keep all their digits, so two different pictures
// never share a name through truncation.
TEST(PngAssetFileName, FourDigitsAtLeast) {
  EXPECT_EQ(png_asset_file_name(0, 2), "page-0000-img-0002.png");
  EXPECT_EQ(png_asset_file_name(7, 12), "page-0007-img-0012.png");
  EXPECT_EQ(png_asset_file_name(0, 10000), "page-0000-img-10000.png");
  EXPECT_EQ(png_asset_file_name(123456, 0), "page-123456-img-0000.png");
}

TEST(WritePngAsset, StoresTheExactPixels) {
  TempDir dir;
  const fs::path images = dir / "work" / "images";  // created on demand
  // Unequal, odd sides make a mix-up of width and height or a wrong row length visible in the
  // decoded pixels.
  const RgbaImage image = gradient(37, 21);
  auto stored = write_png_asset("img-0.jpeg", 3, 1, image, images, true);
  ASSERT_TRUE(stored.ok()) << stored.error().display();
  EXPECT_EQ(stored->image_id, "img-0.jpeg");
  EXPECT_EQ(stored->page_index, 3u);
  EXPECT_EQ(stored->path, images / "page-0003-img-0001.png");
  EXPECT_EQ(stored->width, 37u);
  EXPECT_EQ(stored->height, 21u);
  EXPECT_TRUE(stored->quality_degraded);
  // The temporary file was renamed, not copied, so nothing may remain under its name.
  EXPECT_FALSE(fs::exists(images / "page-0003-img-0001.png.tmp"));

  // PNG is lossless, so the decoded pixels must equal the input byte for byte, including the
  // varying alpha.
  auto decoded = image_rebuild::decode_picture(read_bytes(stored->path));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->width, 37u);
  EXPECT_EQ(decoded->height, 21u);
  EXPECT_EQ(decoded->pixels, image.pixels);

  // A second write for the same picture replaces the file.
  auto again = write_png_asset("img-0.jpeg", 3, 1, gradient(5, 4), images, false);
  // The second picture has other dimensions under the same page and image number, so a decoded
  // width of 5 instead of 37 proves that the new content took over the name.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(image_rebuild::decode_picture(read_bytes(again->path))->width, 5u);
}

TEST(WritePngAsset, FailuresKeepTheFinalNameWhole) {
  TempDir dir;
  // The final name is taken by a non-empty folder: the rename fails and the
  // complete temporary file stays beside it.
  fs::create_directories(dir / "page-0000-img-0000.png" / "occupied");
  auto stored = write_png_asset("a", 0, 0, gradient(4, 4), dir.path(), false);
  ASSERT_FALSE(stored.ok());
  const std::string temp = (dir / "page-0000-img-0000.png.tmp").string();
  // rfind with position 0 can match only at the very start, which makes this a prefix test. The
  // text after the last colon is left open.
  EXPECT_EQ(stored.error().display().rfind(
                "File operation error: Failed to atomically rename temporary file " + temp +
                    " to " + (dir / "page-0000-img-0000.png").string() + ": ",
                0),
            0u)
      << stored.error().display();
  EXPECT_TRUE(fs::exists(temp));

  // An image that cannot be a PNG: zero width.
  auto empty = write_png_asset("b", 0, 1, RgbaImage{0, 5, {}}, dir.path(), false);
  ASSERT_FALSE(empty.ok());
  // The encoder rejects the picture, and since encoding happens in memory before writing, no file
  // appears under the final name.
  EXPECT_EQ(empty.error().display().rfind("Processing error: Failed to write PNG header: ", 0), 0u)
      << empty.error().display();
  EXPECT_FALSE(fs::exists(dir / "page-0000-img-0001.png"));

  // The images folder cannot be created below a file.
  testing::write_file(dir / "plain-file", "x");
  auto blocked = write_png_asset("c", 0, 0, gradient(2, 2), dir / "plain-file" / "images", false);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().display().rfind(
                "File operation error: Failed to create asset directory: ", 0),
            0u);
}

TEST(FreeDiskSpace, OneGibibyteRule) {
  struct Row {
    std::uint64_t available;
    bool passes;
  };
  // The limit is inclusive: exactly 2^30 bytes pass and one byte less fails. The value 2^40 has
  // only zeros in its low 32 bits, so a count cut to 32 bits would wrongly read as no space at
  // all.
  const std::vector<Row> rows = {
      {1'073'741'824, true}, {1'073'741'823, false}, {0, false}, {1ULL << 40, true}};
  for (const auto& row : rows) {
    auto checked = require_free_bytes(row.available);
    EXPECT_EQ(checked.ok(), row.passes) << row.available;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().display(),
                "File operation error: Not enough disk space. Free at least 1 GiB on the "
                "conversion drive and try again.");
    }
  }
}

TEST(FreeDiskSpace, TheFolderMustExist) {
  TempDir dir;
  testing::write_file(dir / "file", "x");
  // A path that exists but is a plain file gets the same answer as a path that does not exist.
  for (const fs::path& missing : {dir / "gone", dir / "file"}) {
    auto checked = ensure_free_disk_space(missing);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().display(),
              "File operation error: Conversion directory does not exist");
  }
  // The test machine's temporary folder normally has room; either answer is
  // one of the rule's.
  auto here = ensure_free_disk_space(dir.path());
  if (!here.ok()) {
    EXPECT_NE(here.error().display().find("Not enough disk space"), std::string::npos);
  }
}

// Prepares the build's resources before each test opens a PDF. The folder is a fixture member, so
// it outlives the document, page and bitmap, which are locals of the test bodies.
class RenderPageBitmap : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_build_resources(); }
  TempDir dir;
};

TEST_F(RenderPageBitmap, FillsTheBitmapInRgbaOrder) {
  // A 100 x 100 point page, a pure red square in its top-left quarter.
  testing::TestPage page{100, 100, 0, {{0, 50, 50, 50, 1, 0, 0}}};
  const fs::path file = dir / "red.pdf";
  testing::write_file(file, testing::make_test_pdf({page}));
  auto document = open_pdf_document(file);
  ASSERT_TRUE(document.ok());
  auto loaded = load_pdf_page(*document, 0);
  ASSERT_TRUE(loaded.ok());
  // Stretched independently in x and y.
  auto bitmap = render_page_bitmap(*loaded, 300, 200);
  ASSERT_TRUE(bitmap.ok()) << bitmap.error().display();
  EXPECT_EQ(bitmap->width(), 300u);
  EXPECT_EQ(bitmap->height(), 200u);
  bitmap->with_pixels([](const std::uint8_t* pixels, std::size_t bytes, std::uint32_t width,
                         std::uint32_t height, std::uint32_t stride) {
    // Rows carry no padding: 300 pixels take exactly 1200 bytes.
    ASSERT_EQ(stride, width * 4);
    ASSERT_EQ(bytes, std::size_t{stride} * height);
    auto at = [&](std::uint32_t x, std::uint32_t y) {
      const std::uint8_t* p = pixels + y * stride + x * 4;
      return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    // The page is stretched by 3 across and 2 down, so the 50-point square covers x 0 to 149 and y
    // 0 to 99. The samples lie inside it, to its right and below it. Red in the first byte rules
    // out blue-first order, and white at y 110 confirms that rows run from the top.
    EXPECT_EQ(at(10, 10), (std::array<int, 4>{255, 0, 0, 255}));       // red square
    EXPECT_EQ(at(140, 90), (std::array<int, 4>{255, 0, 0, 255}));      // its stretched corner
    EXPECT_EQ(at(160, 10), (std::array<int, 4>{255, 255, 255, 255}));  // white page
    EXPECT_EQ(at(10, 110), (std::array<int, 4>{255, 255, 255, 255}));
  });
}

TEST_F(RenderPageBitmap, DrawsInteractiveFormFields) {
  // A text field with a value but no appearance stream: only the form-fill
  // drawing shows its text (and the field's background).
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R] /NeedAppearances true "
      "/DA (/Helv 12 Tf 0 g) >> >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Annots [5 0 R] >>",
      "<< /Length 0 >>\nstream\nendstream",
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (WWWWWWWW) /DA (/Helv 18 Tf 0 g) "
      "/Rect [10 10 190 90] /F 4 /P 3 0 R /MK << /BG [0 0 1] >> >>",
  };
  const fs::path file = dir / "form.pdf";
  testing::write_file(file, testing::make_pdf_from_objects(objects));
  auto document = open_pdf_document(file);
  ASSERT_TRUE(document.ok()) << document.error().display();
  auto loaded = load_pdf_page(*document, 0);
  ASSERT_TRUE(loaded.ok());
  // Without a form handle the field could not be drawn, so this separates a form that failed to
  // load from a drawing that failed.
  ASSERT_NE(loaded->form(), nullptr);
  auto bitmap = render_page_bitmap(*loaded, 400, 200);
  ASSERT_TRUE(bitmap.ok()) << bitmap.error().display();
  const std::size_t marked = bitmap->with_pixels([](const std::uint8_t* pixels, std::size_t bytes,
                                                    std::uint32_t, std::uint32_t, std::uint32_t) {
    std::size_t count = 0;
    // Counts pixels that are not pure white, ignoring alpha. The bound i + 3 < bytes also ends the
    // loop at once when with_pixels reports 0 bytes for a missing buffer.
    for (std::size_t i = 0; i + 3 < bytes; i += 4)
      count += pixels[i] != 255 || pixels[i + 1] != 255 || pixels[i + 2] != 255;
    return count;
  });
  // The page's own content stream is empty, so any mark comes from the field. The exact count is
  // left open.
  EXPECT_GT(marked, 0u);
}

TEST_F(RenderPageBitmap, RefusesSizesPdfiumCannotTake) {
  const fs::path file = dir / "one.pdf";
  testing::write_file(file, testing::make_test_pdf(testing::numbered_pages(1)));
  auto document = open_pdf_document(file);
  auto loaded = load_pdf_page(*document, 0);
  ASSERT_TRUE(loaded.ok());
  // PDFium takes sizes as signed ints, and 4294967295 does not fit one: a plain cast would turn it
  // into -1. Each case must come back as an error, not as an empty bitmap.
  for (auto [w, h] : {std::pair{0u, 10u}, std::pair{10u, 0u}, std::pair{4294967295u, 1u}}) {
    auto bitmap = render_page_bitmap(*loaded, w, h);
    ASSERT_FALSE(bitmap.ok());
    EXPECT_EQ(
        bitmap.error().display().rfind("Processing error: Failed to render PDF page bitmap: ", 0),
        0u);
  }
}

}  // namespace
}  // namespace nimbrel::pdf
