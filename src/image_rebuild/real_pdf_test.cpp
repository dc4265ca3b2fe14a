// A larger run on real PDFs from installed Debian documentation packages
// (scripts/packages/tools.txt): page counts agree between qpdf and PDFium,
// page ranges cut, and every page renders and rebuilds a picture.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "document/asset_audit.hpp"
#include "image_rebuild/coordinator.hpp"
#include "pdf/page_count.hpp"
#include "pdf/selected_pages.hpp"
#include "pdf/testing/test_pdf.hpp"

namespace nimbrel::image_rebuild {
namespace {

namespace fs = std::filesystem;

// Every PDF that the installed documentation packages ship in these folders.
const std::vector<fs::path>& real_pdfs() {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> found;
    for (const char* folder : {"/usr/share/doc/libtasn1-doc", "/usr/share/doc/shared-mime-info"}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".pdf")
          found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }();
  return files;
}

TEST(RealPdfs, CountCutRenderAndAudit) {
  pdf::testing::use_build_resources();
  std::size_t checked = 0;
  for (const auto& file : real_pdfs()) {
    if (!fs::exists(file))
      continue;
    ++checked;
    SCOPED_TRACE(file.string());
    auto declared = pdf::count_pdf_pages(file);
    ASSERT_TRUE(declared.ok()) << declared.error().display();
    auto document = pdf::open_pdf_document(file);
    ASSERT_TRUE(document.ok()) << document.error().display();
    const std::uint32_t pages = document->page_count();
    EXPECT_EQ(*declared, pages);
    ASSERT_GE(pages, 3u);

    auto selected = pdf::prepare_selected_pages_pdf(file, 2, 3);
    ASSERT_TRUE(selected.ok()) << selected.error().display();
    EXPECT_EQ(pdf::count_pdf_pages(selected->path()).value(), 2u);

    // Every page as an OCR page of one pixel per point, with one picture
    // box over its middle; rendered at 2x.
    pdf::testing::TempDir work;
    std::vector<pdf::MistralPage> ocr_pages;
    pdf::ImageAssets assets;
    auto diagnostics = conversion::new_job_diagnostics("job", pages, pages);
    for (std::uint32_t index = 0; index < pages; ++index) {
      auto page = pdf::load_pdf_page(*document, index);
      ASSERT_TRUE(page.ok());
      const auto w = static_cast<std::uint32_t>(std::lround(page->width_points()));
      const auto h = static_cast<std::uint32_t>(std::lround(page->height_points()));
      pdf::MistralPage ocr{index, "", {}, pdf::OcrPageDimensions{w, h, std::nullopt}};
      ocr.images.push_back(pdf::MistralImage{
          "img-" + std::to_string(index), static_cast<int>(w / 4), static_cast<int>(h / 4),
          static_cast<int>(w / 2), static_cast<int>(h / 2), std::nullopt});
      auto rebuilt = rebuild_page_images(file, ocr, work / "images", diagnostics);
      ASSERT_TRUE(rebuilt.ok()) << "page " << index << ": " << rebuilt.error().display();
      for (auto& image : *rebuilt)
        assets[{image.image_id, image.page_index}] = image;
      ocr_pages.push_back(std::move(ocr));
    }
    auto report = document::audit_image_assets(ocr_pages, assets);
    ASSERT_TRUE(report.ok()) << report.error().display();
    EXPECT_EQ(report->total, pages);
    EXPECT_EQ(report->local, pages);
  }
  if (checked == 0)
    FAIL() << "no documentation PDF installed (scripts/packages/tools.txt installs them)";
}

}  // namespace
}  // namespace nimbrel::image_rebuild
