#pragma once
// The two walks over the sessions folder: the working state of every session
// that can still be edited (for the Convert page), and every session by its
// committed state (for the Library's merged history list). A session that
// cannot be read is left out; only an unreadable sessions folder fails.

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "infrastructure/error.hpp"
#include "pdf/preview/session_summary.hpp"

namespace nimbrel::storage {
class DatabaseManager;
}

namespace nimbrel::preview {

// Working copies, newest updated_at first; "exported" left out, an export
// left in "finalizing" put back to "ready", checkpoints as "preparing". With
// `db`, an export cut off after its book appeared is filed and committed
// first, as the opening and the start do.
AppResult<std::vector<PreviewSessionSummary>> list_preview_sessions(
    storage::DatabaseManager* db = nullptr);

// Committed snapshots (made when missing), exported ones included, and
// checkpoints of sessions without session.json; newest first.
AppResult<std::vector<PreviewSessionSummary>> list_editable_books();

// Test seam: when set, called with the name of every entry read from the
// sessions folder; an error it returns makes the walks treat that entry as
// one whose reading failed.
using SessionEntryHook = std::function<std::error_code(const std::string& name)>;
void set_session_entry_hook_for_testing(SessionEntryHook hook);

// Installs list_editable_books and pending_checkpoints as the source of
// the library's merged history list.
void install_editable_book_source();

}  // namespace nimbrel::preview
