/*
 * Writes small PDFs into a temporary directory and checks the count read back from them at three
 * levels: the C++ functions, the command called through the test app, and the command run by the
 * harness with its output and exit code. Good files must give the declared number. Bad ones must
 * give an error in which each layer has put its own text in front of the reader's.
 */
#include "pdf/page_count.hpp"

#include <gtest/gtest.h>

#include "pdf/testing/test_pdf.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::pdf {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(CountPdfPages, ReadsTheDeclaredCount) {
  TempDir dir;
  testing::write_file(dir / "ten.pdf", testing::make_test_pdf(testing::numbered_pages(10)));
  // The root declares 7 pages over 3 real ones: the declared count is the answer.
  testing::write_file(dir / "wrong.pdf", testing::make_test_pdf(testing::numbered_pages(3), 7));
  EXPECT_EQ(count_pdf_pages(dir / "ten.pdf").value(), 10u);
  EXPECT_EQ(count_pdf_pages(dir / "wrong.pdf").value(), 7u);
  EXPECT_EQ(get_pdf_page_count((dir / "ten.pdf").string()).value(), 10u);
}

TEST(CountPdfPages, FailuresNestThreeTexts) {
  TempDir dir;
  const std::string pdf = testing::make_test_pdf(testing::numbered_pages(2));
  testing::write_file(dir / "text.pdf", "hello, this is not a PDF\n");
  // The count -4 is still an integer, so it passes the type check and is refused by the range
  // check.
  testing::write_file(dir / "negative.pdf", testing::make_test_pdf(testing::numbered_pages(1), -4));
  const std::vector<fs::path> bad = {dir / "text.pdf", dir / "missing.pdf", dir / "negative.pdf",
                                     dir.path()};
  for (const auto& path : bad) {
    auto count = get_pdf_page_count(path.string());
    ASSERT_FALSE(count.ok()) << path;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(
        count.error().rfind("Failed to get PDF page count: Processing error: 读取 PDF 失败: ", 0),
        0u)
        << count.error();
    // The prefix alone would pass the check above; a longer text shows that the reader's own
    // reason follows it.
    EXPECT_GT(
        count.error().size(),
        std::string("Failed to get PDF page count: Processing error: 读取 PDF 失败: ").size());
  }
}

TEST(GetPdfPageCountCommand, AnswersThroughTheDispatcher) {
  nimbrel::testing::TestApp app;
  TempDir dir;
  testing::write_file(dir / "four.pdf", testing::make_test_pdf(testing::numbered_pages(4)));
  auto answer = app.call("get_pdf_page_count",
                         json::to_compact(json::Json{{"pdfPath", (dir / "four.pdf").string()}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value(), json::Json(4));

  // Without the argument the error has to name the key the caller left out.
  auto missing = app.call("get_pdf_page_count", "{}");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("pdfPath"), std::string::npos);
}

TEST(GetPdfPageCountCommand, HarnessPrintsTheCountOrTheNestedText) {
  testing::TempDir dir;
  testing::write_file(dir / "six.pdf", testing::make_test_pdf(testing::numbered_pages(6)));
  testing::write_file(dir / "notes.pdf", "plain text\n");

  nimbrel::testing::TempHome home;
  auto counted = nimbrel::testing::run_nimbrel_cmd(
      home, "get_pdf_page_count", R"({"pdfPath":")" + (dir / "six.pdf").string() + R"("})");
  EXPECT_EQ(counted.exit_code, 0) << counted.err;
  // The exact match means that log lines must stay out of standard output.
  EXPECT_EQ(counted.out, "6\n");

  auto refused = nimbrel::testing::run_nimbrel_cmd(
      home, "get_pdf_page_count", R"({"pdfPath":")" + (dir / "notes.pdf").string() + R"("})");
  EXPECT_NE(refused.exit_code, 0);
  // The error text is the last line; start-up progress comes before it.
  const std::string prefix = "Failed to get PDF page count: Processing error: 读取 PDF 失败: " +
                             (dir / "notes.pdf").string() + ": ";
  // The leading newline ties the prefix to the start of a line.
  EXPECT_NE(refused.err.find("\n" + prefix), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace nimbrel::pdf
