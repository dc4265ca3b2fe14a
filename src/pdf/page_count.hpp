#pragma once
// The page count the Convert page offers before a conversion starts: the
// count the page-tree root declares, read with the PDF object reader (qpdf),
// without walking the pages and without PDFium.

#include <cstdint>
#include <filesystem>
#include <string>

#include "infrastructure/error.hpp"

namespace nimbrel::pdf {

// Processing error "读取 PDF 失败: {}" around the reader's own text.
AppResult<std::uint32_t> count_pdf_pages(const std::filesystem::path& path);

// Command `get_pdf_page_count`: "Failed to get PDF page count: {}" on failure.
Result<std::uint32_t, std::string> get_pdf_page_count(const std::string& pdf_path);

}  // namespace nimbrel::pdf
