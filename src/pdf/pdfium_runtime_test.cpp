/*
 * Runs the PDFium wrappers against generated PDFs written to temporary folders, and checks the
 * folder search and library choice on their own. The tests that open documents share a fixture
 * that selects the build's resource folder first, because the library is bound once per process,
 * on first use. From there each test follows the same path: write a file, open it as a document,
 * load pages from it, then compare sizes, error texts or counts. The last two tests cover
 * ownership and locking: a page that outlives its document object, and several threads opening the
 * same file.
 */
#include "pdf/pdfium_runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "pdf/testing/test_pdf.hpp"

namespace nimbrel::pdf {
namespace {

namespace fs = std::filesystem;
using testing::make_test_pdf;
using testing::TempDir;
using testing::TestPage;
using testing::write_file;

// SetUp has to run before anything that binds PDFium: a failed binding is kept for the rest of the
// process, so one early miss would fail the later tests too. GoogleTest builds a new fixture for
// each test, so `dir` is not shared between them.
class PdfiumRuntime : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_build_resources(); }
  TempDir dir;
};

TEST(PdfiumCandidateFolders, OrderAndNeighbourDeduplication) {
  struct Row {
    const char* name;
    std::optional<fs::path> resource;
    std::optional<fs::path> exe;
    fs::path cwd;
    std::vector<fs::path> expected;
  };
  // In the last row the list grows to /e, /e/resources, and the working folder /e/resources then
  // equals the entry right before it and is dropped. Its own subfolder /e/resources/resources is
  // still added.
  const std::vector<Row> rows = {
      {"all three",
       fs::path("/r"),
       fs::path("/e"),
       "/c",
       {"/r", "/r/resources", "/e", "/e/resources", "/c", "/c/resources"}},
      {"no resource folder",
       std::nullopt,
       fs::path("/e"),
       "/c",
       {"/e", "/e/resources", "/c", "/c/resources"}},
      {"empty resource folder is skipped",
       fs::path(""),
       fs::path("/e"),
       "/c",
       {"/e", "/e/resources", "/c", "/c/resources"}},
      {"no executable folder",
       fs::path("/r"),
       std::nullopt,
       ".",
       {"/r", "/r/resources", ".", "./resources"}},
      // Equal folders that are not neighbours both stay.
      {"resource folder is the executable's",
       fs::path("/e"),
       fs::path("/e"),
       "/c",
       {"/e", "/e/resources", "/e", "/e/resources", "/c", "/c/resources"}},
      // The executable's resources folder equals the working folder: neighbours.
      {"neighbours merged",
       std::nullopt,
       fs::path("/e"),
       "/e/resources",
       {"/e", "/e/resources", "/e/resources/resources"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(pdfium_candidate_folders(row.resource, row.exe, row.cwd), row.expected) << row.name;
  }
}

TEST(PdfiumLoader, PassesOverALibraryThatLacksFunctions) {
  const fs::path fake_dir = NIMBREL_FAKE_PDFIUM_DIR;
  // Without this check an absent file would also give "not found" below, and the test would pass
  // without a library ever being refused.
  ASSERT_TRUE(fs::exists(fake_dir / "libpdfium.so"));
  TempDir empty;

  EXPECT_FALSE(find_pdfium_in({fake_dir}).has_value());
  EXPECT_FALSE(find_pdfium_in({empty.path()}).has_value());
  // The folders are tried in order: the first has no file, the second has an incomplete library,
  // so the third must win.
  auto found = find_pdfium_in({empty.path(), fake_dir, testing::build_resource_dir()});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->file, testing::build_resource_dir() / "libpdfium.so");
}

TEST_F(PdfiumRuntime, OpensAPdfAndReadsItsPages) {
  const fs::path file = dir / "book.pdf";
  // The second page's 90 degrees must come back as one quarter turn.
  write_file(file, make_test_pdf({TestPage{300, 400, 0, {}}, TestPage{595.28, 841.89, 90, {}}}));
  auto document = open_pdf_document(file);
  ASSERT_TRUE(document.ok()) << document.error().display();
  EXPECT_EQ(document->page_count(), 2u);

  auto first = load_pdf_page(*document, 0);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_FLOAT_EQ(first->width_points(), 300.0F);
  EXPECT_FLOAT_EQ(first->height_points(), 400.0F);
  EXPECT_EQ(first->rotation_quarters(), 0);
  auto second = load_pdf_page(*document, 1);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->rotation_quarters(), 1);
  EXPECT_EQ(second->form(), nullptr);
}

// Two different failures are told apart here. Indexes above kMaxPageIndex (65535) are refused as
// out of range, while 65535 itself passes that check and fails only when the page is loaded, just
// like index 2, the first one past the end of a two-page file.
TEST_F(PdfiumRuntime, PageLoadErrors) {
  const fs::path file = dir / "two.pdf";
  write_file(file, make_test_pdf(testing::numbered_pages(2)));
  auto document = open_pdf_document(file);
  ASSERT_TRUE(document.ok());
  struct Row {
    std::uint32_t index;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {70000, "Processing error: Page index 70000 out of range"},
      {65536, "Processing error: Page index 65536 out of range"},
      {2, "Processing error: Failed to load page 2: page not found or content error"},
      {65535, "Processing error: Failed to load page 65535: page not found or content error"},
  };
  for (const auto& row : rows) {
    auto page = load_pdf_page(*document, row.index);
    ASSERT_FALSE(page.ok()) << row.index;
    EXPECT_EQ(page.error().display(), row.expected);
  }
}

TEST_F(PdfiumRuntime, BadFilesAreFileErrors) {
  const std::string good = make_test_pdf(testing::numbered_pages(3));
  write_file(dir / "text.pdf", "just some text, not a PDF\n");
  write_file(dir / "truncated.pdf", good.substr(0, 40));
  write_file(dir / "empty.pdf", "");
  struct Row {
    fs::path path;
    std::string cause;
  };
  // missing.pdf is deliberately never written. The other three exist, so they must report a format
  // error and not an open error.
  const std::vector<Row> rows = {
      {dir / "missing.pdf", "file not found or could not be opened"},
      {dir / "text.pdf", "file not in PDF format or corrupted"},
      {dir / "truncated.pdf", "file not in PDF format or corrupted"},
      {dir / "empty.pdf", "file not in PDF format or corrupted"},
  };
  for (const auto& row : rows) {
    auto document = open_pdf_document(row.path);
    ASSERT_FALSE(document.ok()) << row.path;
    EXPECT_EQ(document.error().kind, AppErrorKind::File);
    EXPECT_EQ(document.error().display(),
              "File operation error: Failed to open PDF document with PDFium " + row.path.string() +
                  ": " + row.cause);
  }
}

TEST_F(PdfiumRuntime, PagesKeepTheirDocumentOpen) {
  const fs::path file = dir / "one.pdf";
  write_file(file, make_test_pdf({TestPage{250, 100, 0, {}}}));
  std::optional<PdfPage> page;
  {
    auto document = open_pdf_document(file);
    ASSERT_TRUE(document.ok());
    auto loaded = load_pdf_page(*document, 0);
    ASSERT_TRUE(loaded.ok());
    // PdfPage can only be moved, so the page is moved into the outer optional. Its shared
    // ownership of the document state is then all that keeps the document open once the block
    // ends.
    page.emplace(std::move(loaded).value());
  }
  EXPECT_FLOAT_EQ(page->width_points(), 250.0F);
}

TEST_F(PdfiumRuntime, ConcurrentUsersShareOneBinding) {
  const fs::path file = dir / "three.pdf";
  write_file(file, make_test_pdf(testing::numbered_pages(3)));
  std::vector<std::thread> threads;
  // Results are counted in an atomic, and the main thread makes the one assertion after all rounds
  // are over.
  std::atomic<int> opened{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 10; ++round) {
        auto document = open_pdf_document(file);
        if (document.ok() && document->page_count() == 3 && load_pdf_page(*document, 2).ok())
          ++opened;
      }
    });
  }
  // Joining comes before the count is read and before the locals captured by reference go away;
  // destroying a thread that is still joinable would end the process. Six threads of ten rounds
  // give 60.
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(opened.load(), 60);
}

}  // namespace
}  // namespace nimbrel::pdf
