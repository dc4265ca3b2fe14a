// The image stage renders the next page while the pictures of the page before
// it are encoded, and reuses one render buffer throughout. What it leaves must
// be what the page-by-page rebuild leaves: the same files byte for byte and
// the same log lines in the same order.

#include <gtest/gtest.h>

#include <regex>

#include "image_rebuild/coordinator.hpp"
#include "image_rebuild/fallback.hpp"
#include "infrastructure/base64.hpp"
#include "infrastructure/config.hpp"
#include "pdf/pdf.hpp"
#include "pdf/testing/test_pdf.hpp"

namespace nimbrel::image_rebuild {
namespace {

namespace fs = std::filesystem;
using pdf::testing::TempDir;
using pdf::testing::TestPage;
using pdf::testing::TestRect;

pdf::MistralImage box(std::string id, int x0, int y0, int x1, int y1,
                      std::optional<std::string> base64 = std::nullopt) {
  return pdf::MistralImage{std::move(id), x0, y0, x1, y1, std::move(base64)};
}

// The picture the OCR service would send along: 3 x 2 pixels of one colour.
std::string service_picture(std::uint8_t shade) {
  pdf::RgbaImage image{3, 2, std::vector<std::uint8_t>(24, shade)};
  const auto png = pdf::encode_png(image).value();
  return base64::encode(std::string(png.begin(), png.end()));
}

// The lines the rebuild and its fallback log, timings masked.
std::vector<std::string> rebuild_lines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  const std::regex timing("[0-9]+ms");
  for (std::string line; std::getline(in, line);) {
    if (line.find("image_rebuild::") != std::string::npos ||
        line.find("Reconstruction Failure") != std::string::npos)
      lines.push_back(std::regex_replace(line, timing, "#ms"));
  }
  return lines;
}

std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder))
    files[entry.path().filename().string()] = nimbrel::testing::read_file(entry.path());
  return files;
}

TEST(ImageStagePipeline, LeavesWhatThePageByPageRebuildLeaves) {
  pdf::testing::use_build_resources();
  store_config(parse_config(kDefaultConfigText, "config.toml").value());
  TempDir dir;

  // 300 x 400 points read at 1000 x 1333 (render 2000 x 2666, several
  // whitening pieces) and 600 x 800 points at 1200 x 1600 (a larger render:
  // the buffer grows). Page 0 paints a wide red field that page 3's picture
  // covers, so a buffer not whitened in between would show it there.
  const TestRect red{20, 60, 260, 280, 1, 0, 0};
  const TestRect blue{120, 160, 40, 60, 0, 0, 1};
  const TestRect green{200, 300, 200, 300, 0, 0.6, 0};
  const std::vector<TestPage> pdf_pages{{300, 400, 0, {red}},   {300, 400, 0, {blue}},
                                        {300, 400, 0, {blue}},  {300, 400, 0, {blue}},
                                        {600, 800, 0, {green}}, {600, 800, 0, {red}}};
  const fs::path file = dir / "book.pdf";
  pdf::testing::write_file(file, pdf::testing::make_test_pdf(pdf_pages));

  const pdf::OcrPageDimensions small{1000, 1333, std::nullopt};
  const pdf::OcrPageDimensions large{1200, 1600, std::nullopt};
  const pdf::OcrPageDimensions square{1000, 1000, std::nullopt};  // not the page's aspect
  const std::vector<pdf::MistralPage> pages{
      // Two pictures from one render.
      {0,
       "![a](img-0)",
       {box("img-0", 100, 200, 600, 700), box("img-1", 500, 800, 900, 1300)},
       small},
      // No pictures: no render.
      {1, "text", {}, small},
      // Fails the aspect guard: its picture comes from the service's data.
      {2, "![c](img-3)", {box("img-3", 100, 100, 400, 400, service_picture(40))}, square},
      // Rendered into the buffer page 0 left behind.
      {3, "![d](img-4)", {box("img-4", 50, 150, 950, 1250)}, small},
      // The larger render.
      {4, "![e](img-5)", {box("img-5", 200, 300, 1000, 1400)}, large},
      // The first picture is stored, the second box is inverted: the page
      // falls back, both pictures from the service's data.
      {5,
       "![f](img-6) ![g](img-7)",
       {box("img-6", 100, 100, 700, 900, service_picture(90)),
        box("img-7", 500, 500, 400, 400, service_picture(160))},
       large},
  };

  pdf::testing::LogCapture log;
  auto processed = pdf::process_ocr_pages({.conversion_id = "conversion-a",
                                           .temp_path = dir / "piped",
                                           .ebook_title = "Book",
                                           .ebook_author = std::nullopt,
                                           .source_pdf_path = file.string(),
                                           .start_page = 1,
                                           .end_page = 6,
                                           .pages = pages,
                                           .ocr_pdf_path = file,
                                           .cancel_token = std::stop_token{},
                                           .api_key = std::nullopt,
                                           .document_url = std::nullopt,
                                           .job_id = std::nullopt,
                                           .allow_managed_fallback = false});
  ASSERT_TRUE(processed.ok()) << processed.error().display();

  // Page by page, picture by picture: a page rendered ahead logs nothing
  // before the page in front of it is done.
  const std::string coordinator = "nimbrel::image_rebuild::coordinator: [CheckPoint] Page ";
  const std::string fallback = "warning nimbrel::image_rebuild::fallback: Fallback warning: Page ";
  const std::string failure = "error nimbrel::conversion::diagnostics: Page ";
  const std::vector<std::string> expected{
      "info " + coordinator + "[0] rendered in #ms (Target: 2000x2666, Rendered: 2000x2666)",
      "info " + coordinator +
          "[0] Image [img-0] (page-0000-img-0000.png) cropped in #ms, encoded PNG in #ms -> "
          "page-0000-img-0000.png",
      "info " + coordinator +
          "[0] Image [img-1] (page-0000-img-0001.png) cropped in #ms, encoded PNG in #ms -> "
          "page-0000-img-0001.png",
      "info " + coordinator + "[0] completed 2 images in #ms total",
      "info " + coordinator + "[1] has 0 images, skipping PDFium rasterization",
      failure +
          "[2] Reconstruction Failure | Stage: AspectRatioGuard | Reason: Processing error: Aspect "
          "Ratio Guard failed: Mistral aspect (1.0000) differs from PDF display aspect (0.7500) by "
          "25.00% > 0.50% threshold | Mistral: 1000x1000 | PDF Display: 300.0x400.0 | Aspect "
          "Error: 25.0000%",
      "warning " + coordinator +
          "[2] local rebuild failed (Processing error: Aspect Ratio Guard failed: Mistral aspect "
          "(1.0000) differs from PDF display aspect (0.7500) by 25.00% > 0.50% threshold); "
          "attempting page fallback...",
      fallback + "2 image img-3 recovered via Mistral Base64 (quality_degraded=true)",
      "info " + coordinator + "[3] rendered in #ms (Target: 2000x2666, Rendered: 2000x2666)",
      "info " + coordinator +
          "[3] Image [img-4] (page-0003-img-0000.png) cropped in #ms, encoded PNG in #ms -> "
          "page-0003-img-0000.png",
      "info " + coordinator + "[3] completed 1 images in #ms total",
      "info " + coordinator + "[4] rendered in #ms (Target: 2400x3200, Rendered: 2400x3200)",
      "info " + coordinator +
          "[4] Image [img-5] (page-0004-img-0000.png) cropped in #ms, encoded PNG in #ms -> "
          "page-0004-img-0000.png",
      "info " + coordinator + "[4] completed 1 images in #ms total",
      failure +
          "[5] Reconstruction Failure | Stage: MetadataValidation | Reason: Processing error: Page "
          "5 image img-7 has invalid bounding box: top_left=(500, 500), bottom_right=(400, 400) | "
          "Mistral: 1200x1600 | PDF Display: 0.0x0.0 | Aspect Error: 0.0000%",
      "info " + coordinator + "[5] rendered in #ms (Target: 2400x3200, Rendered: 2400x3200)",
      "info " + coordinator +
          "[5] Image [img-6] (page-0005-img-0000.png) cropped in #ms, encoded PNG in #ms -> "
          "page-0005-img-0000.png",
      "warning " + coordinator +
          "[5] local rebuild failed (Processing error: Mapped local bbox is zero or inverted: "
          "(994, 994) -> (806, 806)); attempting page fallback...",
      fallback + "5 image img-6 recovered via Mistral Base64 (quality_degraded=true)",
      fallback + "5 image img-7 recovered via Mistral Base64 (quality_degraded=true)",
  };
  EXPECT_EQ(rebuild_lines(log.text()), expected);

  // The pictures as one rebuild per page, each with a render of its own,
  // and the fallback where it fails, store them.
  const fs::path reference = dir / "alone" / "images";
  conversion::JobDiagnostics diagnostics = conversion::new_job_diagnostics("job", 6, 6);
  for (const auto& page : pages) {
    if (page.images.empty())
      continue;
    if (!rebuild_page_images(file, page, reference, diagnostics).ok()) {
      ASSERT_TRUE(recover_images_from_base64(page, reference).ok());
    }
  }
  const auto piped_files = files_in(dir / "piped" / "images");
  const auto alone_files = files_in(reference);
  EXPECT_EQ(piped_files.size(), 7u);
  ASSERT_EQ(piped_files.size(), alone_files.size());
  for (const auto& [name, bytes] : alone_files)
    EXPECT_TRUE(piped_files.at(name) == bytes) << name << " differs";
}

}  // namespace
}  // namespace nimbrel::image_rebuild
