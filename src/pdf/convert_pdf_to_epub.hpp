#pragma once
// Command: one PDF to a finished EPUB in the library, without a preview
// session: the slot, a history row, Step 1, Step 2, content.md, the book, the
// managed job closed, the row marked and the library row added.

#include <string>

#include "infrastructure/app_handle.hpp"
#include "infrastructure/concurrency.hpp"
#include "infrastructure/output_file.hpp"

namespace nimbrel::pdf {

Result<ConversionResult, std::string> convert_pdf_to_epub(const AppHandle& app,
                                                          const PdfRequest& request);

}  // namespace nimbrel::pdf
