// Runs in a process of its own: PDFium is nowhere to be found, and the
// binding's failure is kept for the rest of the process.

#include <gtest/gtest.h>
#include <unistd.h>

#include "pdf/pdfium_runtime.hpp"
#include "pdf/selected_pages.hpp"
#include "pdf/testing/test_pdf.hpp"

namespace nimbrel::pdf {
namespace {

namespace fs = std::filesystem;

TEST(PdfiumMissing, FirstUseFailsAndTheFailureIsKept) {
  testing::TempDir dir;
  const fs::path file = dir / "book.pdf";
  testing::write_file(file, testing::make_test_pdf(testing::numbered_pages(2)));
  // An empty resource folder, the test binary's folder and this working
  // folder: none holds libpdfium.so.
  resource_dir_cell().set(dir.path());
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);

  const std::string expected =
      "Internal Error: PDFium dynamic library missing: 'libpdfium.so' could not be loaded. Please "
      "ensure 'libpdfium.so' is bundled in the application directory or resources folder.";
  auto first = open_pdf_document(file);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().display(), expected);

  // The library appears in a searched folder later: the process keeps its
  // first answer and does not search again.
  fs::copy_file(testing::build_resource_dir() / "libpdfium.so", dir / "libpdfium.so");
  auto second = open_pdf_document(file);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().display(), expected);
  auto selected = prepare_selected_pages_pdf(file, 1, 1);
  ASSERT_FALSE(selected.ok());
  EXPECT_EQ(selected.error().display(), expected);
}

}  // namespace
}  // namespace nimbrel::pdf
