/*
 * Tests the box arithmetic first, with plain numbers and no PDF, and then whole pages through
 * rebuild_page_images. A whole-page test writes a small generated PDF, describes the same page as
 * the OCR would, runs the rebuild and reads the stored PNG files, the log text or the error back.
 * Expected sizes follow one rule: a box grows by 3 pixels a side within the OCR image and is then
 * scaled to the render, twice the OCR size in these pages. The fixture holds the folder and the
 * diagnostics that the page tests share with the rebuild.
 */
#include "image_rebuild/coordinator.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "image_rebuild/picture_decoder.hpp"
#include "pdf/testing/test_pdf.hpp"

namespace nimbrel::image_rebuild {
namespace {

namespace fs = std::filesystem;
using pdf::testing::TempDir;
using pdf::testing::TestPage;
using pdf::testing::TestRect;

// The last field, the base64 payload, stays empty, so the pixels of a rebuilt picture can come
// from the page render alone.
pdf::MistralImage box(std::string id, int x0, int y0, int x1, int y1) {
  return pdf::MistralImage{std::move(id), x0, y0, x1, y1, std::nullopt};
}

using pdf::testing::LogCapture;
using pdf::testing::read_bytes;

// The padding stops at the page's edges: "edge" has 900 - 3 = 897 on its left, but its right side
// stays at 1000 instead of reaching 1003.
TEST(PadImageBox, GrowsByThreeInsideThePage) {
  const pdf::OcrPageDimensions page{1000, 800, std::nullopt};
  struct Row {
    pdf::MistralImage image;
    PaddedBox expected;
  };
  // A negative left or top edge becomes 0, while a negative right or bottom edge becomes the
  // page's full width or height: in "negative" the right edge -1 gives 1000, not -1 + 3 = 2.
  // "huge" uses the largest 32-bit int, to which 3 cannot be added in that type without overflow.
  const std::vector<Row> rows = {
      {box("a", 0, 0, 100, 50), {0, 0, 103, 53}},
      {box("b", 10, 20, 30, 40), {7, 17, 33, 43}},
      {box("edge", 900, 700, 1000, 800), {897, 697, 1000, 800}},
      {box("negative", -20, -5, -1, -2), {0, 0, 1000, 800}},
      {box("huge", 0, 0, 2147483647, 2147483647), {0, 0, 1000, 800}},
  };
  for (const auto& row : rows) {
    const PaddedBox got = pad_image_box(row.image, page);
    // PaddedBox declares no comparison of its own, so the four edges are compared as tuples of
    // references.
    EXPECT_EQ(std::tie(got.x0, got.y0, got.x1, got.y1),
              std::tie(row.expected.x0, row.expected.y0, row.expected.x1, row.expected.y1))
        << row.image.id;
  }
}

// Left and top round down, right and bottom round up, so a crop never loses a partly covered
// pixel. In the scaled-down row 1 x 1.826 = 1.83 becomes 1 and 2 x 1.826 = 3.65 becomes 4.
TEST(MapBboxToBitmap, ScalesAndRoundsOutwards) {
  struct Row {
    PaddedBox box;
    pdf::OcrPageDimensions page;
    std::uint32_t bw, bh;
    BitmapRect expected;
  };
  const std::vector<Row> rows = {
      {{0, 0, 103, 53}, {1000, 1000, {}}, 2000, 2000, {0, 0, 206, 106}},
      {{897, 697, 1000, 800}, {1000, 800, {}}, 2000, 1600, {1794, 1394, 2000, 1600}},
      // A scaled-down render: 1.826x of 3000 x 4000.
      {{1, 1, 2, 2}, {3000, 4000, {}}, 5477, 7302, {1, 1, 4, 4}},
      // Right edge clamped to the bitmap even when rounding would pass it.
      {{0, 0, 3, 3}, {3, 3, {}}, 10, 10, {0, 0, 10, 10}},
  };
  for (const auto& row : rows) {
    auto rect = map_bbox_to_bitmap(row.box, row.page, row.bw, row.bh);
    ASSERT_TRUE(rect.ok()) << rect.error().display();
    EXPECT_EQ(
        std::tie(rect->left, rect->top, rect->right, rect->bottom),
        std::tie(row.expected.left, row.expected.top, row.expected.right, row.expected.bottom));
  }
}

// Both failures come back as errors with their full text, which callers pass on unchanged in the
// page tests below.
TEST(MapBboxToBitmap, Errors) {
  // One zero side is enough: the height is 100 here. The scale divides by these dimensions, so
  // they have to be checked before any edge is mapped.
  auto zero = map_bbox_to_bitmap({0, 0, 1, 1}, {0, 100, {}}, 10, 10);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().display(),
            "Processing error: Mistral dimensions cannot be zero during bbox mapping");
  // A box whose padded edges cross: (50+3) <= (60-3).
  const pdf::OcrPageDimensions page{1000, 1000, {}};
  // Padding lets an inverted box through and the mapping refuses it. The box becomes (57, 7)-(53,
  // 23) in OCR pixels, and the message shows it doubled for the 2000 x 2000 bitmap.
  auto empty = map_bbox_to_bitmap(pad_image_box(box("x", 60, 10, 50, 20), page), page, 2000, 2000);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(),
            "Processing error: Mapped local bbox is zero or inverted: (114, 14) -> (106, 46)");
}

// The guard compares width / height of both pages, so pixels and points need no common unit: 1000
// / 1414 = 0.7072 and 595.28 / 841.89 = 0.7071 are about 0.02 % apart and pass.
TEST(CheckAspectRatio, HalfAPercentTolerance) {
  EXPECT_TRUE(check_aspect_ratio(1000, 1414, 595.28F, 841.89F).ok());
  EXPECT_TRUE(check_aspect_ratio(1000, 1000, 100.0F, 100.0F).ok());
  // 0.4 % apart passes, 0.6 % fails.
  EXPECT_TRUE(check_aspect_ratio(1000, 1000, 100.4F, 100.0F).ok());
  EXPECT_FALSE(check_aspect_ratio(1000, 1000, 100.6F, 100.0F).ok());

  // The difference is taken relative to the OCR aspect: (1.4143 - 0.7072) / 0.7072 is 99.98 %.
  // Dividing by the PDF aspect would give about 50 %.
  auto rotated = check_aspect_ratio(1000, 1414, 841.89F, 595.28F);
  ASSERT_FALSE(rotated.ok());
  EXPECT_EQ(rotated.error().message,
            "Aspect Ratio Guard failed: Mistral aspect (0.7072) differs from PDF display aspect "
            "(1.4143) by 99.98% > 0.50% threshold");
  // Each row spoils one of the four sides. A negative PDF side is refused with the same message as
  // a zero one.
  for (auto [w, h, pw, ph] :
       {std::tuple{0u, 10u, 1.0F, 1.0F}, std::tuple{10u, 0u, 1.0F, 1.0F},
        std::tuple{10u, 10u, 0.0F, 1.0F}, std::tuple{10u, 10u, 1.0F, -1.0F}}) {
    auto zero = check_aspect_ratio(w, h, pw, ph);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().message, "Aspect Ratio Guard failed: page dimensions cannot be zero");
  }
}

// GoogleTest builds a new fixture object for each test, so no timings or paths carry over from one
// test to the next.
class RebuildPageImages : public ::testing::Test {
 protected:
  void SetUp() override { pdf::testing::use_build_resources(); }

  // Members are initialised in the order they are declared, so dir has to stay above images, whose
  // path is built from it.
  TempDir dir;
  fs::path images = dir / "images";
  conversion::JobDiagnostics diagnostics = conversion::new_job_diagnostics("job", 1, 1);
};

// PDF rectangles are given as x, y, width and height from the bottom left, while OCR boxes count
// from the top left. The blue one spans y 475 to 500, the top 25 points of the page, which are the
// rows 0 to 50 of the OCR image.
TEST_F(RebuildPageImages, CutsEveryBoxOutOfOneRender) {
  // 500 x 500 points, OCR image 1000 x 1000 (2 px a point), rendered 2000 x 2000.
  // A blue square at OCR (0,0)-(100,50) and a green one at (600,600)-(800,700).
  TestPage page{500, 500, 0, {{0, 475, 50, 25, 0, 0, 1}, {300, 150, 100, 50, 0, 1, 0}}};
  const fs::path file = dir / "pictures.pdf";
  pdf::testing::write_file(file, pdf::testing::make_test_pdf({page}));
  pdf::MistralPage ocr{0,
                       "",
                       {box("img-0", 0, 0, 100, 50), box("img-1", 600, 600, 800, 700)},
                       pdf::OcrPageDimensions{1000, 1000, std::nullopt}};

  // Declared ahead of the rebuild so that the lines logged during the call are in the text checked
  // at the end.
  LogCapture log;
  auto rebuilt = rebuild_page_images(file, ocr, images, diagnostics);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().display();
  ASSERT_EQ(rebuilt->size(), 2u);
  const pdf::RebuiltImage& first = (*rebuilt)[0];
  EXPECT_EQ(first.image_id, "img-0");
  EXPECT_EQ(first.path, images / "page-0000-img-0000.png");
  // The box touches the page's left and top, so it grows only to the right and downwards: (100 +
  // 3) x 2 = 206 and (50 + 3) x 2 = 106.
  EXPECT_EQ(first.width, 206u);
  EXPECT_EQ(first.height, 106u);
  EXPECT_FALSE(first.quality_degraded);
  EXPECT_EQ((*rebuilt)[1].path, images / "page-0000-img-0001.png");
  EXPECT_EQ((*rebuilt)[1].width, 412u);  // (597..803) x 2
  EXPECT_EQ((*rebuilt)[1].height, 212u);

  auto png = decode_picture(read_bytes(first.path));
  ASSERT_TRUE(png.ok()) << png.error();
  ASSERT_EQ(png->width, 206u);
  // Pixels lie row by row with four bytes each. Widening y to size_t makes the whole offset
  // calculation run in that type.
  auto pixel = [&](const pdf::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(*png, 100, 50), (std::array<int, 4>{0, 0, 255, 255}));       // inside the square
  // The blue square fills 200 x 100 pixels of the crop, and the 6 beyond it on the right and at
  // the bottom are the doubled padding, white as the page.
  EXPECT_EQ(pixel(*png, 203, 103), (std::array<int, 4>{255, 255, 255, 255}));  // the padding
  auto second = decode_picture(read_bytes((*rebuilt)[1].path));
  // The middle of the 412 x 212 crop, where the green starts 6 pixels in from each side.
  EXPECT_EQ(pixel(*second, 206, 106), (std::array<int, 4>{0, 255, 0, 255}));

  const std::string lines = log.text();
  EXPECT_NE(lines.find("[CheckPoint] Page [0] rendered in "), std::string::npos);
  EXPECT_NE(lines.find("(Target: 2000x2000, Rendered: 2000x2000)"), std::string::npos);
  EXPECT_NE(lines.find("[CheckPoint] Page [0] Image [img-1] (page-0000-img-0001.png) cropped in "),
            std::string::npos);
  EXPECT_NE(lines.find("[CheckPoint] Page [0] completed 2 images in "), std::string::npos);
}

// The guard has to use the page's size after rotation. The same PDF format is tried with a
// portrait OCR image, which fails, and with a landscape one, which passes.
TEST_F(RebuildPageImages, RotatedPageFailsTheAspectGuard) {
  const fs::path file = dir / "rotated.pdf";
  pdf::testing::write_file(file, pdf::testing::make_test_pdf({TestPage{595.28, 841.89, 90, {}}}));
  pdf::MistralPage ocr{
      0, "", {box("img-0", 10, 10, 50, 50)}, pdf::OcrPageDimensions{1000, 1414, std::nullopt}};
  LogCapture log;
  auto rebuilt = rebuild_page_images(file, ocr, images, diagnostics);
  ASSERT_FALSE(rebuilt.ok());
  EXPECT_EQ(rebuilt.error().display(),
            "Processing error: Aspect Ratio Guard failed: Mistral aspect (0.7072) differs from PDF "
            "display aspect (1.4143) by 99.98% > 0.50% threshold");
  EXPECT_NE(log.text().find("Page [0] Reconstruction Failure | Stage: AspectRatioGuard | Reason: "
                            "Processing error: Aspect Ratio Guard failed"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("| Mistral: 1000x1414 | PDF Display: 841.9x595.3 | Aspect Error: "
                            "99.9786%"),
            std::string::npos)
      << log.text();
  // The guard fails the page before any picture is stored.
  EXPECT_FALSE(fs::exists(images / "page-0000-img-0000.png"));

  // The OCR image of the turned page is landscape: the guard passes and the
  // crop comes from the page as displayed. The red square sits at the
  // unturned page's bottom left, which the turn brings to the top left.
  const fs::path marked = dir / "rotated-marked.pdf";
  pdf::testing::write_file(marked, pdf::testing::make_test_pdf(
                                       {TestPage{595.28, 841.89, 90, {{0, 0, 50, 100, 1, 0, 0}}}}));
  // The scale is 1414 / 841.89 = 1.68 pixels a point, so the 50 x 100 square, 100 x 50 once
  // turned, covers about 168 x 84 OCR pixels.
  pdf::MistralPage landscape{
      0, "", {box("img-0", 0, 0, 168, 84)}, pdf::OcrPageDimensions{1414, 1000, std::nullopt}};
  auto turned = rebuild_page_images(marked, landscape, images, diagnostics);
  ASSERT_TRUE(turned.ok()) << turned.error().display();
  auto png = decode_picture(read_bytes((*turned)[0].path));
  ASSERT_TRUE(png.ok());
  EXPECT_GT(png->width, png->height);
  // Padded and doubled, the crop is (168 + 3) x 2 = 342 wide and (84 + 3) x 2 = 174 high, so (168,
  // 84) lies near its centre and well inside the red.
  const std::uint8_t* center = png->pixels.data() + (std::size_t{84} * png->width + 168) * 4;
  EXPECT_EQ((std::array<int, 3>{center[0], center[1], center[2]}), (std::array<int, 3>{255, 0, 0}));
}

// Each row ends at another point of the work, from opening the file to mapping a box, and the
// whole error text is compared so that one fault cannot pass for another.
TEST_F(RebuildPageImages, PageFaultsEndInTheirErrors) {
  const fs::path file = dir / "two.pdf";
  pdf::testing::write_file(file, pdf::testing::make_test_pdf(pdf::testing::numbered_pages(2)));
  pdf::testing::write_file(dir / "text.pdf", "not a pdf");
  const pdf::OcrPageDimensions dims{200, 600, std::nullopt};  // 100 x 300 points
  struct Row {
    const char* name;
    fs::path pdf;
    pdf::MistralPage page;
    std::string expected;
  };
  // Index 65536 is one more than 16 bits can hold and has its own message, apart from that of a
  // page the PDF lacks. In "empty box" the padded edges 57 and 53 double to 114 and 106, and the
  // bottom is (5 + 3) x 2 = 16.
  const std::vector<Row> rows = {
      {"no dimensions",
       file,
       {1, "", {box("a", 0, 0, 5, 5)}, std::nullopt},
       "Processing error: Page 1 missing dimensions"},
      {"page beyond the PDF",
       file,
       {2, "", {box("a", 0, 0, 5, 5)}, dims},
       "Processing error: Failed to load page 2: page not found or content error"},
      {"page index 65536",
       file,
       {65536, "", {box("a", 0, 0, 5, 5)}, dims},
       "Processing error: Page index 65536 out of range"},
      {"empty box",
       file,
       {0, "", {box("a", 0, 0, 5, 5), box("b", 60, 0, 50, 5)}, dims},
       "Processing error: Mapped local bbox is zero or inverted: (114, 0) -> (106, 16)"},
      {"not a PDF",
       dir / "text.pdf",
       {0, "", {}, dims},
       "File operation error: Failed to open PDF document with PDFium " +
           (dir / "text.pdf").string() + ": file not in PDF format or corrupted"},
  };
  // The rows share one images folder, but only "empty box" has pictures on page 0, so the file
  // checked after the loop can come from that row alone.
  for (const auto& row : rows) {
    auto rebuilt = rebuild_page_images(row.pdf, row.page, images, diagnostics);
    ASSERT_FALSE(rebuilt.ok()) << row.name;
    EXPECT_EQ(rebuilt.error().display(), row.expected) << row.name;
  }
  // The empty box was the second picture: the first one's file stays.
  EXPECT_TRUE(fs::exists(images / "page-0000-img-0000.png"));
}

TEST_F(RebuildPageImages, ZeroSizedPageFailsTheGuard) {
  const fs::path file = dir / "flat.pdf";
  pdf::testing::write_file(file, pdf::testing::make_test_pdf({TestPage{0, 0, 0, {}}}));
  // The OCR image is square, so a default page that is clearly taller than wide fails by its
  // aspect, and a page left at zero size fails as zero.
  pdf::MistralPage ocr{0, "", {box("a", 0, 0, 5, 5)}, pdf::OcrPageDimensions{100, 100, {}}};
  auto rebuilt = rebuild_page_images(file, ocr, images, diagnostics);
  ASSERT_FALSE(rebuilt.ok());
  // PDFium may substitute a default media box for an empty one; either way
  // the page ends in a guard error, never a crash.
  EXPECT_EQ(rebuilt.error().display().rfind("Processing error: Aspect Ratio Guard failed: ", 0), 0u)
      << rebuilt.error().display();
}

TEST_F(RebuildPageImages, AddsItsTimingsToTheDiagnostics) {
  const fs::path file = dir / "one.pdf";
  pdf::testing::write_file(file, pdf::testing::make_test_pdf({TestPage{500, 500, 0, {}}}));
  pdf::MistralPage ocr{0, "", {box("a", 0, 0, 999, 999)}, pdf::OcrPageDimensions{1000, 1000, {}}};
  // A large starting value shows that the render time is added to what earlier pages left there. A
  // rebuild that overwrote it would fall far below; equality is allowed because a quick render may
  // count as 0 ms.
  diagnostics.render_ms = 1'000'000;
  auto rebuilt = rebuild_page_images(file, ocr, images, diagnostics);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_GE(diagnostics.render_ms, 1'000'000u);
  // The right edge 999 + 3 is held at 1000, so the crop spans the full 2000 pixels of the render.
  EXPECT_EQ((*rebuilt)[0].width, 2000u);
  // Counting images is the caller's business.
  EXPECT_EQ(diagnostics.local_images, 0u);
}

}  // namespace
}  // namespace nimbrel::image_rebuild
