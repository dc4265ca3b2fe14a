#pragma once
// Turns a conversion's resolved, page-marked markdown into an editable
// session: one page file per page, one block per top-level element with its
// sanitized HTML and plain text, first chapters from headings that open a
// page, the manifest in status "ready" and the committed snapshot.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/error.hpp"
#include "pdf/pending_conversions.hpp"
#include "pdf/preview/page_files.hpp"
#include "pdf/preview/session_summary.hpp"

namespace nimbrel::preview {

// Writes the session of `resolved.conversion_id`, then removes the
// checkpoint and selected-pages.pdf. A failure leaves what was written.
AppResult<PreviewSessionSummary> create_preview_session(pdf::ResolvedConversion resolved,
                                                        const std::string& history_id);

struct PreviewPageText {
  std::uint32_t page_number = 0;
  std::string markdown;
};

// Pages at the markers, each trimmed; markdown without any marker is one page
// numbered `start_page`, unchanged.
std::vector<PreviewPageText> split_preview_pages(std::string_view markdown,
                                                 std::uint32_t start_page);

// The blocks of one page's markdown.
std::vector<PreviewBlock> build_page_blocks(std::string_view markdown, std::uint64_t page_index);

}  // namespace nimbrel::preview
