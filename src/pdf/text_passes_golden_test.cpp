// The whole chain of text passes over a small OCR answer, compared with
// golden files. NIMBREL_UPDATE_GOLDEN=1 rewrites them (review the diff).

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <fstream>

#include "pdf/pdf.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::pdf {
namespace {

// With the variable set, the file is rewritten and then still compared, so such a run passes on
// whatever was produced. The temporary stream closes at the end of its statement, which flushes
// the text before it is read back.
void compare_with_golden(const std::string& actual, const std::filesystem::path& golden) {
  if (std::getenv("NIMBREL_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden, std::ios::binary) << actual;
  }
  // A failed ASSERT leaves this helper only; the calling test goes on to its next check.
  ASSERT_TRUE(std::filesystem::exists(golden)) << golden;
  EXPECT_EQ(actual, nimbrel::testing::read_file(golden)) << "golden file " << golden;
}

std::vector<MistralPage> fixture_pages() {
  // ASSERT needs a void function, so a parse failure is recorded with EXPECT and an empty list
  // returned.
  auto response = parse_ocr_response(nimbrel::testing::read_file("testdata/ocr_book.json"));
  EXPECT_TRUE(response.ok()) << response.error();
  return response.ok() ? response->pages : std::vector<MistralPage>{};
}

TEST(TextPassesGolden, AnOcrAnswerBecomesPageMarkedMarkdownWithPlaceholders) {
  auto result = run_text_passes(fixture_pages(), TextPassOptions{5, true, std::nullopt});
  ASSERT_TRUE(result.ok()) << result.error().display();
  compare_with_golden(result->markdown, "testdata/ocr_book.expected.md");
  compare_with_golden(json::to_pretty_text(result->formulas),
                      "testdata/ocr_book.expected_formulas.json");

  // These checks hold the output to its main points even when the golden files have just been
  // rewritten.
  const std::string& md = result->markdown;
  for (int page = 5; page <= 8; ++page) {
    EXPECT_NE(md.find("<!--NIMBREL_PAGE:" + std::to_string(page) + "-->"), std::string::npos);
  }
  EXPECT_EQ(md.find("A TREATISE ON NUMBERS"), std::string::npos);
  EXPECT_EQ(md.find("Printed in Testland"), std::string::npos);
  EXPECT_EQ(md.find("See the appendix"), std::string::npos);
  EXPECT_NE(md.find("# Chapter 1: Beginnings {.chapter-marker epub-type=\"chapter\"}"),
            std::string::npos);
  EXPECT_NE(md.find("## Section 2.1 {.chapter-marker epub-type=\"chapter\"}"), std::string::npos);
  EXPECT_NE(md.find("### Exercises {.unlisted}"), std::string::npos);
  // The backslash keeps Markdown from reading the line as a list item.
  EXPECT_NE(md.find("3\\. The third rule."), std::string::npos);

  // Every placeholder has the fixed shape and names a formula of the list.
  std::set<std::string> hashes;
  for (const auto& f : result->formulas)
    hashes.insert(formula_hash(f.latex));
  // The piece is a view into `md`, and each match moves its start past the placeholder, which ends
  // the loop. Only the 64 hex digits are captured.
  re2::StringPiece input(md);
  std::string hash;
  std::size_t placeholders = 0;
  const RE2 shape("__FORMULA_(?:BLOCK|INLINE)_([a-f0-9]{64})__");
  while (RE2::FindAndConsume(&input, shape, &hash)) {
    ++placeholders;
    EXPECT_TRUE(hashes.contains(hash)) << hash;
  }
  // Without a minimum, a text with no placeholders would pass the loop unchecked.
  EXPECT_GT(placeholders, 5u);
  EXPECT_EQ(md.find('$'), std::string::npos);
}

TEST(TextPassesGolden, NoChapterMarkersWithoutHeadingCorrection) {
  auto result = run_text_passes(fixture_pages(), TextPassOptions{5, false, std::nullopt});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->markdown.find("chapter-marker"), std::string::npos);
  EXPECT_EQ(result->markdown.find(".unlisted"), std::string::npos);
  // The line break right after the title proves that no attribute block follows it.
  EXPECT_NE(result->markdown.find("# Chapter 1: Beginnings\n"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::pdf
