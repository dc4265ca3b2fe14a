/*
 * Discards a session's working copy under its editing lock, returning the first failure as text.
 */
#include "pdf/preview/preview_commands.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "pdf/preview/session_snapshots.hpp"

namespace nimbrel::preview {

Result<void, std::string> discard_pdf_preview_working(const std::string& session_id) {
  // Kept in a local so that it lives until after the discard.
  const auto writing = lock_session_for_editing(session_id);
  if (!writing)
    return fail(writing.error().display());
  if (auto discarded = discard_preview_working(session_id); !discarded)
    return fail(discarded.error().display());
  return {};
}

}  // namespace nimbrel::preview
