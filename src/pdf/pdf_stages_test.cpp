// The log lines of the text stages, which the pipeline's readers rely on.

#include <gtest/gtest.h>

#include <sstream>

#include "pdf/pdf.hpp"
#include "pdf/testing/test_pdf.hpp"

namespace nimbrel::pdf {
namespace {

// The stages' own debug lines are checked too.
class LogCapture : public testing::LogCapture {
 public:
  // Only these two loggers are captured, so a line logged under another name would not be found by
  // the checks below.
  LogCapture() : testing::LogCapture({"nimbrel::pdf::pdf", "nimbrel::pdf::preprocessor"}) {}
};

// Sets just the index and the text; the pictures and dimensions keep their defaults.
MistralPage page_of(std::uint32_t index, std::string markdown) {
  MistralPage page;
  page.index = index;
  page.markdown = std::move(markdown);
  return page;
}

TEST(PdfStages, PreprocessingReportsPagesAndRepeatedLines) {
  LogCapture log;
  // HEAD opens all three pages and so counts as a repeated line, while the heading under it on
  // page 0 stays. No evidence from a text layer is passed, so the text alone decides.
  const auto pages = preprocess_stage(
      {page_of(0, "HEAD\n# A\ntext"), page_of(1, "HEAD\nmore"), page_of(2, "HEAD\nend")});
  EXPECT_EQ(pages[0].markdown, "# A\ntext");
  EXPECT_NE(log.text().find("info nimbrel::pdf::pdf: Preprocessing OCR pages (pages: 3)"),
            std::string::npos);
  EXPECT_NE(log.text().find("info nimbrel::pdf::preprocessor: Detected 1 header line(s) and 1 "
                            "footer line(s) to remove"),
            std::string::npos);
}

TEST(PdfStages, ChapterStageLogsEachOfItsThreeOutcomes) {
  const std::vector<MistralPage> with_heading = {page_of(0, "# A\ntext"), page_of(1, "plain")};
  // Neither page qualifies: one starts with plain text, the other with a heading of level 4, below
  // the H1 to H3 that count.
  const std::vector<MistralPage> without = {page_of(0, "plain"), page_of(1, "#### deep")};
  const std::string text = "<!--NIMBREL_PAGE:1-->\n# A\ntext";
  {
    // Each outcome has a capture of its own, so a line logged by one case cannot satisfy the check
    // of the next.
    LogCapture log;
    EXPECT_EQ(chapter_marker_stage(text, with_heading, true),
              "<!--NIMBREL_PAGE:1-->\n# A {.chapter-marker epub-type=\"chapter\"}\ntext");
    EXPECT_NE(log.text().find("info nimbrel::pdf::pdf: Injecting chapter markers for 1 "
                              "page-first headings"),
              std::string::npos);
  }
  {
    LogCapture log;
    EXPECT_EQ(chapter_marker_stage(text, without, true), text);
    EXPECT_NE(
        log.text().find("warning nimbrel::pdf::pdf: No page-first H1-H3 headings found; skipping "
                        "chapter markers"),
        std::string::npos);
  }
  {
    LogCapture log;
    // The same input as in the first case, so the flag alone makes the difference: the text comes
    // back without a marker.
    EXPECT_EQ(chapter_marker_stage(text, with_heading, false), text);
    EXPECT_NE(log.text().find("debug nimbrel::pdf::pdf: Heading correction disabled in "
                              "configuration; skipping chapter markers"),
              std::string::npos);
  }
}

TEST(PdfStages, LeftoverImagesTimelineAndFormulaSummary) {
  LogCapture log;
  // Of the three references only the two bare names are reported; the one under images/ counts as
  // replaced.
  report_unreplaced_images("![a](img-0.jpeg) ![b](images/x.png) ![c](img-1.jpeg)");
  // The start is taken at the call itself, so the elapsed time prints as 0.00 seconds.
  log_pdf_timeline(std::chrono::steady_clock::now(), "Preprocessed OCR pages");
  auto extracted = formula_stage("no formulas");
  ASSERT_TRUE(extracted.ok());
  const std::string text = log.text();
  EXPECT_NE(text.find("warning nimbrel::pdf::pdf: Unreplaced image references in markdown: "
                      "[\"img-0.jpeg\", \"img-1.jpeg\"]"),
            std::string::npos);
  EXPECT_NE(text.find("info nimbrel::pdf::pdf: Markdown processing completed"), std::string::npos);
  EXPECT_NE(text.find("info nimbrel::pdf::pdf: PDF timeline +0.00s: Preprocessed OCR pages"),
            std::string::npos);
  EXPECT_NE(text.find("info nimbrel::pdf::pdf: Extracted 0 formulas (0 block, 0 inline)"),
            std::string::npos);
}

TEST(PdfStages, LatexStageRunsItsThreePassesInOrder) {
  // The brackets become a $$ block, and the tag leaves the formula to appear as (1) in a block of
  // its own below it.
  EXPECT_EQ(latex_stage("\\[a \\tag{1}\\]"),
            "\n\n$$ \na $$\n<div class=\"equation-numbers\" style=\"text-align: center; "
            "margin-top: 0.5em;\">(1)</div>\n\n\n");
}

}  // namespace
}  // namespace nimbrel::pdf
