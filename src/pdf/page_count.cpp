#include "pdf/page_count.hpp"

#include <fmt/format.h>

// Opts in to qpdf's current pointer type (silences its transition warning).
#define POINTERHOLDER_TRANSITION 4

#include <exception>
#include <limits>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "infrastructure/atomic_file.hpp"
#include "infrastructure/logging.hpp"

namespace nimbrel::pdf {
namespace {

Result<std::uint32_t, std::string> read_declared_count(const std::filesystem::path& path) {
  // The reader would wait for ever on a FIFO and read a device without end.
  if (is_irregular_file(path))
    return fail(std::string(kNotARegularFile));
  try {
    QPDF pdf;
    // Warnings about damaged files would go to standard error; the count is
    // all that is wanted here.
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str());
    QPDFObjectHandle pages = pdf.getRoot().getKey("/Pages");
    if (!pages.isDictionary())
      return fail(std::string("the document catalog has no page tree"));
    QPDFObjectHandle count = pages.getKey("/Count");
    if (!count.isInteger())
      return fail(std::string("the page tree root has no page count"));
    const long long value = count.getIntValue();
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max())
      return fail(fmt::format("the page tree root declares an invalid page count {}", value));
    return static_cast<std::uint32_t>(value);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

}  // namespace

AppResult<std::uint32_t> count_pdf_pages(const std::filesystem::path& path) {
  auto count = read_declared_count(path);
  if (!count)
    return AppError::processing(fmt::format("读取 PDF 失败: {}", count.error()));
  return *count;
}

Result<std::uint32_t, std::string> get_pdf_page_count(const std::string& pdf_path) {
  logging::get("nimbrel")->info("Getting PDF page count from: {}", pdf_path);
  auto count = count_pdf_pages(pdf_path);
  if (!count)
    return fail(failed_to("Failed to get PDF page count", count.error()));
  return *count;
}

}  // namespace nimbrel::pdf
