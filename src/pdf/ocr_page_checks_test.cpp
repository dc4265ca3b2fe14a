/*
 * Exercises the geometry check on a page reported by the OCR service and the debug copies kept of
 * its response and markdown. The geometry cases run through one table and compare the whole error
 * text, so rewording a message breaks them. Tests that write copies create a TempHome first,
 * because the debug folder is resolved beneath its data directory, then read back what landed on
 * disk.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>

#include "infrastructure/unicode_text.hpp"
#include "pdf/ocr_debug_copies.hpp"
#include "pdf/ocr_page_validation.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::pdf {
namespace {

MistralPage page_with(std::optional<OcrPageDimensions> dimensions,
                      std::vector<MistralImage> images) {
  MistralPage page;
  // Fixed, so the expected messages can all open with "Page 3"; the index is printed as stored,
  // with nothing added.
  page.index = 3;
  page.dimensions = dimensions;
  page.images = std::move(images);
  return page;
}

MistralImage box(std::string id, int x0, int y0, int x1, int y1) {
  return MistralImage{std::move(id), x0, y0, x1, y1, std::nullopt};
}

TEST(OcrPageValidation, ReportsTheFirstFaultInOrder) {
  const OcrPageDimensions page{1000, 2000, std::nullopt};
  struct Case {
    MistralPage page;
    std::string error;  // empty: valid
  };
  // Several cases carry two faults to pin which one wins. 0x30000 is both zero and too large, and
  // reports the zero. Corner (0, -4) is reported before the far corner at 5000. Box "b" ends the
  // search before the negative "c". The far corner -1 counts as beyond the page, not as an empty
  // box. A side of exactly 20000 and a box filling the page both pass.
  const std::vector<Case> cases = {
      {page_with(std::nullopt, {box("a", 0, 0, 1, 1)}),
       "Page 3 is missing dimensions in Mistral OCR response"},
      {page_with(OcrPageDimensions{0, 30000, std::nullopt}, {}),
       "Page 3 has invalid dimensions: 0x30000"},
      {page_with(OcrPageDimensions{20001, 10, std::nullopt}, {}),
       "Page 3 dimensions exceed safe threshold: 20001x10"},
      {page_with(OcrPageDimensions{10, 20001, std::nullopt}, {}),
       "Page 3 dimensions exceed safe threshold: 10x20001"},
      {page_with(OcrPageDimensions{20000, 20000, 300}, {}), ""},
      {page_with(page, {}), ""},
      {page_with(page, {box("a", 0, 0, 1000, 2000)}), ""},
      {page_with(page, {box("a", 5, 5, 5, 10)}),
       "Page 3 image a has invalid bounding box: top_left=(5, 5), bottom_right=(5, 10)"},
      {page_with(page, {box("a", 0, 0, -1, 10)}),
       "Page 3 image a bottom_right coordinate exceeds page boundary: (-1, 10) > (1000x2000)"},
      {page_with(page, {box("a", 0, -4, 5000, 5000)}),
       "Page 3 image a top_left coordinate is negative: (0, -4)"},
      {page_with(page, {box("ok", 0, 0, 10, 10), box("b", 0, 0, 1001, 10), box("c", -1, 0, 1, 1)}),
       "Page 3 image b bottom_right coordinate exceeds page boundary: (1001, 10) > (1000x2000)"},
  };
  for (const auto& c : cases) {
    const auto result = validate_ocr_page(c.page);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error().display();
    } else {
      // Must be fatal, since the next lines read an error that a valid result does not carry.
      ASSERT_FALSE(result.ok()) << c.error;
      EXPECT_EQ(result.error().kind, AppErrorKind::Processing);
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

TEST(OcrDebugCopies, NamesKeepLettersDigitsAndHyphens) {
  // Characters are replaced one for one, with runs kept: ": " gives two underscores and "../"
  // three. Letters and digits of other scripts survive, as U+0663 and U+2167 show.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Linear Algebra: 2nd ed.", "Linear_Algebra__2nd_ed_"},
      {"../etc/passwd", "___etc_passwd"},
      {"a\\b_c-d", "a_b_c-d"},
      {"Ελληνικά 数学 \u0663\u2167", "Ελληνικά_数学_\u0663\u2167"},
      {"", ""},
  };
  for (const auto& [title, expected] : cases)
    EXPECT_EQ(sanitize_debug_name(title), expected);
}

TEST(OcrDebugCopies, CopiesLandInTheDebugFolderWithTheirExactContent) {
  testing::TempHome home;
  const auto folder = home.data_dir() / "debug" / "mistral_ocr";
  EXPECT_EQ(ocr_debug_dir(), folder);
  // Asking for the path must not create the folder; that is left to the first dump.
  EXPECT_FALSE(std::filesystem::exists(folder));

  MistralOcrResponse response;
  response.pages.push_back(MistralPage{0, "# T\n\"q\" é", {}, std::nullopt});
  const auto json_copy = dump_ocr_response(response, "My Book: 1");
  ASSERT_TRUE(json_copy.ok()) << json_copy.error().display();
  EXPECT_EQ(json_copy->parent_path(), folder);
  // The stamp depends on the clock, so the name is matched by pattern.
  EXPECT_TRUE(RE2::FullMatch(json_copy->filename().string(),
                             R"(My_Book__1_[0-9]{8}_[0-9]{6}_response\.json)"));
  EXPECT_EQ(nimbrel::testing::read_file(*json_copy), write_ocr_response(response));

  const auto md_copy = dump_ocr_markdown("<!--NIMBREL_PAGE:1-->\ntext", "");
  ASSERT_TRUE(md_copy.ok());
  // An empty title leaves an empty stem, and the name starts at the stamp's underscore.
  EXPECT_TRUE(RE2::FullMatch(md_copy->filename().string(), R"(_[0-9]{8}_[0-9]{6}\.md)"));
  EXPECT_EQ(nimbrel::testing::read_file(*md_copy), "<!--NIMBREL_PAGE:1-->\ntext");
}

TEST(OcrDebugCopies, CopiesOfALongTitleFitTheFileSystemAndShareTheirStem) {
  testing::TempHome home;
  MistralOcrResponse response;
  response.pages.push_back(MistralPage{0, "text", {}, std::nullopt});
  for (const auto& [what, title] : nimbrel::testing::long_titles()) {
    SCOPED_TRACE(what);
    const auto json_copy = dump_ocr_response(response, title);
    ASSERT_TRUE(json_copy.ok()) << json_copy.error().display();
    const auto md_copy = dump_ocr_markdown("text", title);
    ASSERT_TRUE(md_copy.ok()) << md_copy.error().display();
    const std::string json_name = json_copy->filename().string();
    const std::string md_name = md_copy->filename().string();
    // Common file systems limit a name to 255 bytes, and size() counts bytes, not characters. The
    // cut must therefore also fall between characters, which the UTF-8 checks confirm.
    EXPECT_LE(json_name.size(), 255u);
    EXPECT_TRUE(unicode::is_valid_utf8(json_name));
    EXPECT_TRUE(unicode::is_valid_utf8(md_name));
    // The stem ends where the time stamp starts: "_YYYYmmdd_HHMMSS".
    const std::string stem = json_name.substr(0, json_name.size() - 30);
    // The 30 bytes removed are 16 of stamp and 14 of "_response.json".
    EXPECT_TRUE(sanitize_debug_name(title).starts_with(stem));
    // Only the stem is compared, as the clock may tick between the two dumps.
    EXPECT_TRUE(md_name.starts_with(stem + "_"));
    // Guards against cutting far more than needed: 255 - 30 leaves room for 225 bytes.
    EXPECT_GT(stem.size(), 200u);
  }
}

TEST(OcrDebugCopies, AFolderThatCannotBeMadeFailsWithTheFileError) {
  testing::TempHome home;
  // The stream below does not create missing parent folders, so without this the blocking file
  // would not exist.
  std::filesystem::create_directories(home.data_dir());
  {
    std::ofstream blocker(home.data_dir() / "debug");  // a file where the folder should be
  }
  const auto result = dump_ocr_markdown("x", "t");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, AppErrorKind::File);
  EXPECT_TRUE(result.error().message.starts_with("Failed to create debug directory: "));
}

}  // namespace
}  // namespace nimbrel::pdf
