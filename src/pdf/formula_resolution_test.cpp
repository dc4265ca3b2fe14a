// Step 2 from the pending record to the resolved markdown, with a fake
// desktop or none at all.

#include "pdf/formula_resolution.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "pdf/testing/test_pdf.hpp"
#include "testing/fake_desktop.hpp"

namespace nimbrel::pdf {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::FakeDesktopApp;
using testing::LogCapture;
using testing::TempDir;

// Builds the marker that stands for a formula in the markdown: its kind, then the hash of its
// LaTeX. Resolution finds formulas by this text, so it has to match character for character.
std::string placeholder(const ExtractedFormula& f) {
  return fmt::format("__FORMULA_{}_{}__", f.is_block ? "BLOCK" : "INLINE", formula_hash(f.latex));
}

// One pending conversion, put into the shared map by the constructor under the given id. Each use
// needs its own id, since the record stays in the map until something takes it.
struct Step2 {
  TempDir work;
  // In the text the fraction comes last though it is second here, so a mix-up of list order and
  // text order would show.
  std::vector<ExtractedFormula> formulas = {{"x^2", false}, {"\\frac{a}{b}", true}, {"y", false}};
  PendingConversion pending;

  explicit Step2(const std::string& id) {
    pending.conversion_id = id;
    pending.temp_path = work.path();
    // The (12) alone on its line is an equation number, which goes or stays depending on whether
    // any formula was rendered.
    pending.markdown_content = "<!--NIMBREL_PAGE:1-->\nSee " + placeholder(formulas[0]) + " and " +
                               placeholder(formulas[2]) + ".\n\n" + placeholder(formulas[1]) +
                               "\n\n(12)\n\nEnd";
    pending.ebook_title = "Book";
    pending.ebook_author = "Author";
    pending.source_pdf_path = "/books/b.pdf";
    pending.start_page = 2;
    pending.end_page = 9;
    pending_conversions::insert(pending);
  }
};

class Step2Test : public ::testing::Test {
 protected:
  // Short time-outs, with a closing delay too long to fire during a test.
  void SetUp() override { services::set_renderer_waits({200ms, 300ms, 10min}); }
  void TearDown() override { services::set_renderer_waits({}); }
};

TEST_F(Step2Test, WithoutARenderedFormulaEveryPlaceholderComesBackAsLaTeX) {
  // The equation number is still there, since clearing it belongs to the path with pictures.
  const std::string restored =
      "<!--NIMBREL_PAGE:1-->\nSee $x^2$ and $y$.\n\n$$\\frac{a}{b}$$\n\n(12)\n\nEnd";
  struct Row {
    const char* what;
    bool with_desktop;
    bool render;
    // Progress events in order, written as state current/total; empty when the renderer is not
    // used.
    std::vector<std::string> progress;
    const char* log_line;
  };
  const std::vector<Row> rows = {
      {"render off",
       true,
       false,
       {},
       "Formula rendering disabled by user; restoring original "
       "LaTeX without rendering 3 formulas"},
      {"no desktop windows",
       false,
       true,
       {"failed 0/3"},
       "Failed to ensure renderer ready: Failed to create renderer window: no desktop windows in "
       "this process"},
  };
  for (const Row& row : rows) {
    FakeDesktopApp f;
    // Both apps exist in each row, but only the chosen one is passed on; the other must stay
    // silent, which the joined progress list below checks.
    nimbrel::testing::TestApp bare;
    const AppHandle& app = row.with_desktop ? f.app() : bare.app;
    Step2 s("off-" + std::string(row.what));
    // Has to be in place before the call, or its log lines would be missed.
    LogCapture logs;
    auto resolved = resume_pdf_conversion(app, s.pending.conversion_id, s.formulas, row.render);
    ASSERT_TRUE(resolved.ok()) << row.what << ": " << resolved.error().display();
    EXPECT_EQ(resolved->markdown_content, restored) << row.what;
    // The log says failed for all three even when rendering was switched off and none was tried.
    EXPECT_NE(logs.text().find("Restored 3 failed formulas to original LaTeX"), std::string::npos)
        << row.what;
    EXPECT_NE(logs.text().find(row.log_line), std::string::npos) << row.what << logs.text();
    EXPECT_FALSE(std::filesystem::exists(s.work / "math_images")) << row.what;
    EXPECT_FALSE(std::filesystem::exists(s.work / "formulas.json")) << row.what;
    EXPECT_TRUE(f.desktop->built.empty()) << row.what;
    std::vector<std::string> progress;
    for (const auto& e : bare.events->snapshot())
      progress.push_back(fmt::format("{} {}/{}", e.payload["state"].get<std::string>(),
                                     e.payload["current"].get<int>(),
                                     e.payload["total"].get<int>()));
    for (const auto& p : f.desktop->progress())
      progress.push_back(p);
    EXPECT_EQ(progress, row.progress) << row.what;
  }
}

TEST_F(Step2Test, RenderedFormulasArePlacedAndSavedAndTheRecordIsKept) {
  FakeDesktopApp f;
  // The default page is captured by value and answers all but one request.
  f.desktop->page = [rendering = nimbrel::testing::FakeDesktop::rendering_page()](
                        std::size_t n, const json::Json& request) {
    // The third formula fails on the page.
    if (n == 2)
      return std::vector<nimbrel::testing::FakeDesktop::Reply>{
          {fmt::format(R"({{"request_id":"{}","success":false,"error":"bad"}})",
                       request["request_id"].get<std::string>())}};
    return rendering(n, request);
  };
  Step2 s("rendered");
  LogCapture logs;
  auto resolved = resume_pdf_conversion(f.app(), "rendered", s.formulas, true);
  ASSERT_TRUE(resolved.ok()) << resolved.error().display();
  const std::string& md = resolved->markdown_content;
  EXPECT_NE(md.find("class=\"math-inline\""), std::string::npos) << md;
  EXPECT_NE(md.find("class=\"math-display"), std::string::npos) << md;
  EXPECT_NE(md.find("$y$"), std::string::npos) << "the failed formula comes back as LaTeX";
  // Pictures were placed, so the lone equation number is removed.
  EXPECT_EQ(md.find("(12)"), std::string::npos) << "equation number alone on its line";
  EXPECT_EQ(md.find("__FORMULA_"), std::string::npos);
  EXPECT_NE(logs.text().find("Formula rendering completed: 2 succeeded, 1 failed"),
            std::string::npos);
  // A fast batch averages well under a millisecond: still three decimals,
  // never "0.000143" or "1.43e-05".
  EXPECT_TRUE(std::regex_search(
      logs.text(),
      std::regex(
          R"(Batch render duration: \S+ \(avg [0-9]+\.[0-9]{3}s/formula, max 1 concurrent\))")))
      << logs.text();

  for (const auto& formula : {s.formulas[0], s.formulas[1]})
    EXPECT_TRUE(std::filesystem::is_regular_file(s.work / "math_images" /
                                                 formula_image_name(formula_hash(formula.latex))));
  // Reads the records back from disk: the failed formula has none, and as it was the last, index 1
  // is still the second formula of the list.
  auto saved = json::from_text<std::vector<FormulaData>>(
      nimbrel::testing::read_file(s.work / "formulas.json"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[1].latex, "\\frac{a}{b}");
  EXPECT_EQ((*saved)[1].hash, formula_hash("\\frac{a}{b}"));
  EXPECT_EQ(std::make_pair((*saved)[1].width, (*saved)[1].height), std::make_pair(30u, 21u));

  // Starts from the record as inserted and swaps in only the new markdown, so a change to another
  // compared field fails the test.
  PendingConversion expected = s.pending;
  expected.markdown_content = md;
  EXPECT_EQ(*resolved, expected) << "every field but the markdown is kept";
}

TEST_F(Step2Test, FailuresOfStep2Itself) {
  FakeDesktopApp f;
  // Unknown id: nothing else happens.
  auto unknown = resume_pdf_conversion(f.app(), "no-such-id", {{"x", false}}, true);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, AppErrorKind::Processing);
  EXPECT_EQ(unknown.error().message, "Conversion ID not found: no-such-id");
  EXPECT_TRUE(f.desktop->events().empty());
  EXPECT_TRUE(f.desktop->built.empty());

  // The record is taken out once: a second call finds nothing.
  Step2 twice("twice");
  // Rendering is off, so this needs no window and tests just the taking of the record.
  ASSERT_TRUE(resume_pdf_conversion(f.app(), "twice", twice.formulas, false).ok());
  auto again = resume_pdf_conversion(f.app(), "twice", twice.formulas, false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "Conversion ID not found: twice");

  // math_images cannot be made: a file stands in its place.
  Step2 blocked("blocked");
  // The folder is made only after at least one picture was rendered, so this case runs the whole
  // batch first.
  nimbrel::testing::write_file(blocked.work / "math_images", "not a folder");
  auto failed = resume_pdf_conversion(f.app(), "blocked", blocked.formulas, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, AppErrorKind::File);
  // A prefix check, as the system's own error text follows and differs by platform.
  EXPECT_EQ(failed.error().message.rfind("Failed to create math_images directory: ", 0), 0u)
      << failed.error().message;
  // The record was taken before the folder failed and is not put back, so a retry under this id
  // would find nothing.
  EXPECT_FALSE(pending_conversions::copy("blocked").has_value()) << "the record is gone";
}

}  // namespace
}  // namespace nimbrel::pdf
