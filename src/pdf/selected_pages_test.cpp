/*
 * Checks the page selection against small PDFs made on the spot, whose page widths tell which
 * source pages ended up in the result. The fixture points TMPDIR at an empty folder of its own, so
 * that counting its entries shows whether a call left something behind. The cases cover partial
 * and whole ranges, bad ranges, sources that do not open, a missing temporary folder, moves of the
 * result, and a PDF that declares more pages than it has.
 */
#include "pdf/selected_pages.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>

#include "pdf/pdfium_runtime.hpp"
#include "pdf/testing/test_pdf.hpp"

namespace nimbrel::pdf {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Points TMPDIR at a folder of the test's own, so the temporary folders that
// the selection creates can be counted.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const fs::path& dir) {
    if (const char* old = std::getenv("TMPDIR"))
      old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  // A variable that was not set before is unset again, not left as an empty string.
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> old_;
};

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// Returns what the command prints to standard output, joined from pieces of up to 255 characters;
// empty when the command could not be started.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
      out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// Each test starts with a ten-page ten.pdf and an empty tmp folder.
class SelectedPages : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_build_resources();
    fs::create_directories(tmp);
    testing::write_file(source, testing::make_test_pdf(testing::numbered_pages(10)));
  }

  // The widths of the pages (100 + source index) tell which pages are there.
  std::vector<int> page_numbers(const fs::path& file) {
    auto document = open_pdf_document(file);
    EXPECT_TRUE(document.ok());
    std::vector<int> numbers;
    // Index 2 is 102 points wide and gives 102 - 99 = 3, its 1-based number. EXPECT_TRUE does not
    // stop the function, so the loop tests the document again before using it.
    for (std::uint32_t i = 0; document.ok() && i < document->page_count(); ++i)
      numbers.push_back(static_cast<int>(std::lround(load_pdf_page(*document, i)->width_points())) -
                        99);
    return numbers;
  }

  // The order of these members matters: the paths are built from `dir`, which is itself created
  // under the old TMPDIR. `scoped` comes last and so is destroyed first, putting TMPDIR back
  // before the folder goes.
  TempDir dir;
  fs::path tmp = dir / "tmp";
  fs::path source = dir / "ten.pdf";
  ScopedTmpdir scoped{dir / "tmp"};
};

TEST_F(SelectedPages, PartialRangesBecomeANewPdf) {
  struct Row {
    std::uint32_t start, end;
    std::vector<int> pages;
  };
  // A range from the middle, the last page alone, and all but the last page, which is one short of
  // the shortcut for the whole document.
  const std::vector<Row> rows = {
      {3, 5, {3, 4, 5}}, {10, 10, {10}}, {1, 9, {1, 2, 3, 4, 5, 6, 7, 8, 9}}};
  for (const auto& row : rows) {
    auto selected = prepare_selected_pages_pdf(source, row.start, row.end);
    ASSERT_TRUE(selected.ok()) << selected.error().display();
    ASSERT_TRUE(selected->temp_dir().has_value());
    const fs::path folder = *selected->temp_dir();
    EXPECT_EQ(folder.parent_path(), tmp);
    EXPECT_EQ(folder.filename().string().rfind(".tmp", 0), 0u);
    // Four characters of ".tmp" and six random ones.
    EXPECT_EQ(folder.filename().string().size(), 10u);
    EXPECT_EQ(selected->path(), folder / "selected-pages.pdf");
    EXPECT_EQ(entries_in(folder), 1u);
    EXPECT_EQ(page_numbers(selected->path()), row.pages) << row.start << "-" << row.end;

    // The source is written as PDF 1.4, so this header shows that the version asked for in the
    // save took effect.
    std::ifstream in(selected->path(), std::ios::binary);
    std::string header(8, '\0');
    in.read(header.data(), 8);
    EXPECT_EQ(header, "%PDF-1.7");
    // qpdf counts the pages as a second reader, independent of PDFium; the test needs it on the
    // PATH.
    EXPECT_EQ(run("qpdf --show-npages '" + selected->path().string() + "'"),
              std::to_string(row.pages.size()) + "\n");
  }
  // Every result was released: its folder is gone.
  EXPECT_EQ(entries_in(tmp), 0u);
}

TEST_F(SelectedPages, WholeDocumentIsTheSourceItself) {
  auto selected = prepare_selected_pages_pdf(source, 1, 10);
  ASSERT_TRUE(selected.ok());
  EXPECT_EQ(selected->path(), source);
  EXPECT_FALSE(selected->temp_dir().has_value());
  EXPECT_EQ(entries_in(tmp), 0u);
}

TEST_F(SelectedPages, RangesOutsideTheDocumentAreBadRequests) {
  // In turn: an end past page 10, both ends past it, a start of 0, a reversed range, 0 at both
  // ends, and the largest 32-bit number, which must not wrap into a valid page.
  for (auto [start, end] :
       {std::pair{1u, 11u}, std::pair{11u, 11u}, std::pair{0u, 3u}, std::pair{5u, 3u},
        std::pair{0u, 0u}, std::pair{4294967295u, 4294967295u}}) {
    auto selected = prepare_selected_pages_pdf(source, start, end);
    ASSERT_FALSE(selected.ok()) << start << "-" << end;
    EXPECT_EQ(selected.error().kind, AppErrorKind::BadRequest);
    EXPECT_EQ(selected.error().message, "PDF page range is outside the source document");
  }
  EXPECT_EQ(entries_in(tmp), 0u);
}

TEST_F(SelectedPages, TheSourceMustOpen) {
  testing::write_file(dir / "notes.pdf", "plain text\n");
  auto selected = prepare_selected_pages_pdf(dir / "notes.pdf", 1, 1);
  ASSERT_FALSE(selected.ok());
  // The wording is that of open_pdf_document: the source already fails while its pages are being
  // counted, before the copy opens it.
  EXPECT_EQ(selected.error().display(),
            "File operation error: Failed to open PDF document with PDFium " +
                (dir / "notes.pdf").string() + ": file not in PDF format or corrupted");
}

// The second ScopedTmpdir overrides the fixture's until the test ends. The range is partial
// because the whole document would need no temporary folder.
TEST_F(SelectedPages, NoTemporaryFolderMeansNothingWritten) {
  ScopedTmpdir missing(dir / "does-not-exist");
  auto selected = prepare_selected_pages_pdf(source, 2, 3);
  ASSERT_FALSE(selected.ok());
  EXPECT_EQ(selected.error().display().rfind(
                "File operation error: Failed to create sample directory: ", 0),
            0u)
      << selected.error().display();
  EXPECT_FALSE(fs::exists(dir / "does-not-exist"));
}

TEST_F(SelectedPages, MovingKeepsOneOwner) {
  auto selected = prepare_selected_pages_pdf(source, 2, 2);
  ASSERT_TRUE(selected.ok());
  const fs::path folder = *selected->temp_dir();
  {
    // Ownership passes to `moved`, so the folder goes at the end of this block although `selected`
    // is still in scope.
    SelectedPdf moved = std::move(selected).value();
    EXPECT_TRUE(fs::exists(moved.path()));
  }
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace nimbrel::pdf

namespace nimbrel::pdf {
namespace {

namespace fs = std::filesystem;

TEST(SelectedPagesBadInput, WrongDeclaredCountNeverCrashes) {
  testing::use_build_resources();
  testing::TempDir dir;
  const auto file = dir / "wrong-count.pdf";
  // The root declares 7 pages over 3 real ones.
  testing::write_file(file, testing::make_test_pdf(testing::numbered_pages(3), 7));
  auto document = open_pdf_document(file);
  ASSERT_TRUE(document.ok());
  const std::uint32_t count = document->page_count();
  // Indexes 3 to 6 have no real page. Whether a load succeeds is left open; a failure must be an
  // ordinary processing error.
  for (std::uint32_t index = 0; index < 7; ++index) {
    auto page = load_pdf_page(*document, index);
    if (!page.ok()) {
      EXPECT_EQ(page.error().display().rfind("Processing error: Failed to load page ", 0), 0u);
    }
  }
  // PDFium believes the declared count too: the whole range is the source
  // itself, a range over the missing pages fails in the copy and leaves
  // nothing behind, a range over real pages works.
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(prepare_selected_pages_pdf(file, 1, 7)->path(), file);
  // Pages 2 and 3 exist but 4 to 6 do not, and one unreadable page fails the whole copy.
  auto missing = prepare_selected_pages_pdf(file, 2, 6);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "File operation error: Failed to copy selected PDF pages: a selected page could not be "
            "read from the source");
  // Three of seven declared pages make a partial range, so this goes through the copy, and the new
  // file's count is the true one.
  auto real = prepare_selected_pages_pdf(file, 1, 3);
  ASSERT_TRUE(real.ok()) << real.error().display();
  EXPECT_EQ(open_pdf_document(real->path())->page_count(), 3u);
}

}  // namespace
}  // namespace nimbrel::pdf
