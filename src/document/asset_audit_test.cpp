/*
 * Audits real PNG files in a temporary folder, first intact ones and then ones damaged in a single
 * way each. The fixture keeps the asset map next to the files, so a test can falsify the record,
 * the file or neither. Results are judged by the counters, the status, the log line and the start
 * of the error text.
 */
#include "document/asset_audit.hpp"

#include <gtest/gtest.h>

#include "pdf/page_renderer.hpp"
#include "pdf/testing/test_pdf.hpp"

namespace nimbrel::document {
namespace {

namespace fs = std::filesystem;
using pdf::testing::TempDir;

// Four bytes per pixel, all with the same value. Widening the width first keeps the product out of
// 32-bit arithmetic.
pdf::RgbaImage blank(std::uint32_t w, std::uint32_t h) {
  return pdf::RgbaImage{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 200)};
}

// The audit reads only the page index and the image ids; box and page size are filler.
pdf::MistralPage page_with(std::uint32_t index, std::vector<std::string> ids) {
  pdf::MistralPage page{index, "", {}, pdf::OcrPageDimensions{100, 100, std::nullopt}};
  for (auto& id : ids)
    page.images.push_back(pdf::MistralImage{std::move(id), 0, 0, 1, 1, std::nullopt});
  return page;
}

// Googletest builds a new fixture for each test, so folder and map start empty.
class AssetAudit : public ::testing::Test {
 protected:
  // Stores a real PNG and files it under (id, page).
  pdf::RebuiltImage store(const std::string& id, std::uint32_t page, std::uint64_t number,
                          std::uint32_t w, std::uint32_t h, bool degraded) {
    auto stored = pdf::write_png_asset(id, page, number, blank(w, h), dir / "images", degraded);
    EXPECT_TRUE(stored.ok());
    // The map gets its own copy, so a test can change the record while the returned one keeps the
    // true path.
    assets[{id, page}] = *stored;
    return *stored;
  }

  TempDir dir;
  pdf::ImageAssets assets;
};

TEST_F(AssetAudit, CountsLocalAndFallbackPictures) {
  store("a", 0, 0, 10, 10, false);
  store("b", 0, 1, 20, 5, true);
  store("a", 1, 0, 3, 3, false);  // the same id on another page is another picture
  pdf::testing::LogCapture log;
  auto report = audit_image_assets({page_with(0, {"a", "b"}), page_with(1, {"a"})}, assets);
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->total, 3u);
  EXPECT_EQ(report->local, 2u);
  EXPECT_EQ(report->fallback, 1u);
  EXPECT_EQ(report->status, AssetAuditStatus::CompletedWithWarning);
  EXPECT_NE(log.text().find(
                "Asset audit passed: status=CompletedWithWarning, total=3, local=2, fallback=1"),
            std::string::npos);

  // The degraded picture "b" is still in the map but no page names it, so it does not count and
  // the status returns to Success.
  auto local_only = audit_image_assets({page_with(0, {"a"}), page_with(1, {"a", "a"})}, assets);
  ASSERT_TRUE(local_only.ok());
  EXPECT_EQ(local_only->total, 3u);  // a repeated id is counted each time
  EXPECT_EQ(local_only->status, AssetAuditStatus::Success);

  // No pictures means nothing to look up, so an empty map passes.
  auto nothing = audit_image_assets({page_with(0, {}), page_with(1, {})}, {});
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(nothing->total, 0u);
  EXPECT_EQ(nothing->status, AssetAuditStatus::Success);
}

// The order of the checks decides which message a fault gets, so each asset here is spoiled in one
// respect only and passes the checks before it.
TEST_F(AssetAudit, FirstFaultIsTheError) {
  const auto deleted = store("gone", 0, 0, 4, 4, false);
  fs::remove(deleted.path);
  const auto resized = store("resized", 0, 1, 200, 100, false);
  // Only the record changes; the file stays 200 pixels wide.
  assets[{"resized", 0}].width = 201;
  const auto empty = store("empty", 0, 2, 4, 4, false);
  // Opening with trunc empties the file but leaves it in place, unlike the deleted one above.
  std::ofstream(empty.path, std::ios::trunc).close();
  const auto zero = store("zero", 0, 3, 4, 4, false);
  assets[{"zero", 0}].height = 0;
  const auto text = store("text", 0, 4, 4, 4, false);
  pdf::testing::write_file(text.path, "this is not a PNG file at all");
  const auto cut = store("cut", 0, 5, 4, 4, false);
  // The length is given because the data holds null bytes, at which a plain literal would end. The
  // file stops after the 8 signature bytes and 2 bytes of the first chunk, so the signature passes
  // and the read after it runs short.
  pdf::testing::write_file(cut.path, std::string("\x89PNG\r\n\x1a\n\0\0", 10));

  struct Row {
    const char* id;
    std::string expected;
  };
  // "missing" is never stored. The last two rows end at the colon, leaving the reason libpng gives
  // open.
  const std::vector<Row> rows = {
      {"missing",
       "Processing error: Asset audit failed: missing rebuilt asset for Page 0 Image missing"},
      {"gone", "File operation error: Asset audit failed: image file " + deleted.path.string() +
                   " not found: No such file or directory"},
      {"resized", "Processing error: Asset audit failed: PNG " + resized.path.string() +
                      " dimensions 200x100 do not match recorded 201x100"},
      {"empty",
       "Processing error: Asset audit failed: image file " + empty.path.string() + " is 0 bytes"},
      {"zero", "Processing error: Asset audit failed: image asset " + zero.path.string() +
                   " has 0 dimensions"},
      {"text", "Processing error: Asset audit failed: invalid PNG " + text.path.string() + ": "},
      {"cut", "Processing error: Asset audit failed: invalid PNG " + cut.path.string() + ": "},
  };
  for (const auto& row : rows) {
    // A good picture before the faulty one: the fault still ends the audit.
    store("fine", 0, 9, 2, 2, true);
    // The fault stands between two good pictures, so neither a good start nor a good end can hide
    // it.
    auto report = audit_image_assets({page_with(0, {"fine", row.id, "fine"})}, assets);
    ASSERT_FALSE(report.ok()) << row.id;
    // rfind from position 0 tests whether the message begins with the expected text.
    EXPECT_EQ(report.error().display().rfind(row.expected, 0), 0u)
        << row.id << ": " << report.error().display();
  }
}

// The names appear in the audit and summary log lines, so a changed name changes those too.
TEST(AssetAuditStatusName, VariantNames) {
  EXPECT_EQ(conversion::asset_audit_status_name(AssetAuditStatus::Success), "Success");
  EXPECT_EQ(conversion::asset_audit_status_name(AssetAuditStatus::CompletedWithWarning),
            "CompletedWithWarning");
  EXPECT_EQ(conversion::asset_audit_status_name(AssetAuditStatus::Failed), "Failed");
}

}  // namespace
}  // namespace nimbrel::document
