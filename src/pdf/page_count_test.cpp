#include "pdf/page_count.hpp"

#include <gtest/gtest.h>

#include "main/test_support.hpp"
#include "pdf/testing/test_pdf.hpp"

namespace nimbrel::pdf {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(CountPdfPages, ReadsTheDeclaredCount) {
  TempDir dir;
  testing::write_text_file(dir / "ten.pdf", testing::make_test_pdf(testing::numbered_pages(10)));
  // The root declares 7 pages over 3 real ones: the declared count is the answer.
  testing::write_text_file(dir / "wrong.pdf",
                           testing::make_test_pdf(testing::numbered_pages(3), 7));
  EXPECT_EQ(count_pdf_pages(dir / "ten.pdf").value(), 10u);
  EXPECT_EQ(count_pdf_pages(dir / "wrong.pdf").value(), 7u);
  EXPECT_EQ(get_pdf_page_count((dir / "ten.pdf").string()).value(), 10u);
}

TEST(CountPdfPages, FailuresNestThreeTexts) {
  TempDir dir;
  const std::string pdf = testing::make_test_pdf(testing::numbered_pages(2));
  testing::write_text_file(dir / "text.pdf", "hello, this is not a PDF\n");
  testing::write_text_file(dir / "negative.pdf",
                           testing::make_test_pdf(testing::numbered_pages(1), -4));
  const std::vector<fs::path> bad = {dir / "text.pdf", dir / "missing.pdf", dir / "negative.pdf",
                                     dir.path()};
  for (const auto& path : bad) {
    auto count = get_pdf_page_count(path.string());
    ASSERT_FALSE(count.ok()) << path;
    EXPECT_EQ(
        count.error().rfind("Failed to get PDF page count: Processing error: 读取 PDF 失败: ", 0),
        0u)
        << count.error();
    EXPECT_GT(
        count.error().size(),
        std::string("Failed to get PDF page count: Processing error: 读取 PDF 失败: ").size());
  }
}

TEST(GetPdfPageCountCommand, AnswersThroughTheDispatcher) {
  nimbrel::testing::TestApp app;
  TempDir dir;
  testing::write_text_file(dir / "four.pdf", testing::make_test_pdf(testing::numbered_pages(4)));
  auto answer = app.call("get_pdf_page_count",
                         json::to_compact(json::Json{{"pdfPath", (dir / "four.pdf").string()}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value(), json::Json(4));

  auto missing = app.call("get_pdf_page_count", "{}");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("pdfPath"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::pdf

namespace nimbrel::pdf {
namespace {

struct CommandRun {
  int status = -1;
  std::string output;
};

// Runs the command harness with a throw-away home; stdout and stderr apart.
CommandRun run_harness(const std::string& args_json, bool want_stderr) {
  const std::filesystem::path harness =
      testing::build_resource_dir().parent_path() / "src" / "main" / "nimbrel-cmd";
  nimbrel::testing::TempHome home;
  const std::string command = "'" + harness.string() + "' get_pdf_page_count '" + args_json + "'" +
                              (want_stderr ? " 2>&1 >/dev/null" : " 2>/dev/null");
  CommandRun run;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
      run.output += buffer;
    run.status = ::pclose(pipe);
  }
  return run;
}

TEST(GetPdfPageCountCommand, HarnessPrintsTheCountOrTheNestedText) {
  testing::TempDir dir;
  testing::write_text_file(dir / "six.pdf", testing::make_test_pdf(testing::numbered_pages(6)));
  testing::write_text_file(dir / "notes.pdf", "plain text\n");

  auto counted = run_harness(R"({"pdfPath":")" + (dir / "six.pdf").string() + R"("})", false);
  EXPECT_EQ(counted.status, 0);
  EXPECT_EQ(counted.output, "6\n");

  auto refused = run_harness(R"({"pdfPath":")" + (dir / "notes.pdf").string() + R"("})", true);
  EXPECT_NE(refused.status, 0);
  // The error text is the last line; start-up progress comes before it.
  const std::string prefix = "Failed to get PDF page count: Processing error: 读取 PDF 失败: " +
                             (dir / "notes.pdf").string() + ": ";
  EXPECT_NE(refused.output.find("\n" + prefix), std::string::npos) << refused.output;
}

}  // namespace
}  // namespace nimbrel::pdf
