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
#include "pdf/preview/page_blocks.hpp"
#include "pdf/preview/session_summary.hpp"

namespace nimbrel::preview {

// Writes the session of `resolved.conversion_id`, then removes the
// checkpoint and selected-pages.pdf. A failure leaves what was written.
// A conversion and a recovery call it holding the session folder's write
// lock: the pages are staged unlocked until their commit, and only that lock
// keeps the start's sweep of leftovers off them.
AppResult<PreviewSessionSummary> create_preview_session(pdf::ResolvedConversion resolved,
                                                        const std::string& history_id);

}  // namespace nimbrel::preview
