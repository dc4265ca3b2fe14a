#pragma once
// The preview commands as the dispatcher calls them: each answers its
// result, or the display text of its error with no prefix of its own.

#include <cstdint>
#include <string>
#include <vector>

#include "infrastructure/result.hpp"
#include "pdf/preview/page_files.hpp"
#include "pdf/preview/session_summary.hpp"

namespace nimbrel::preview {

// The working state of every editable session, newest first, no covers.
Result<std::vector<PreviewSessionSummary>, std::string> list_pdf_preview_sessions();

// One page with the session's pictures inlined as data: URLs.
Result<PreviewPage, std::string> get_pdf_preview_page(const std::string& session_id,
                                                      std::uint64_t page_index);

}  // namespace nimbrel::preview
