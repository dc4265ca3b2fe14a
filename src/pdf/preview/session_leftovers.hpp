#pragma once
// What writes cut off by a dying process leave in session folders, and the
// lock that tells a cut-off write from a running one. Every writer of a
// session folder (a conversion working in it, the editor's commands) holds
// the folder's lock shared while it works, and the export holds it
// exclusively; the clean-up takes it exclusively and only when nobody holds
// it, so it never removes a temporary that a running write still owns. The
// kernel drops the lock of a killed process.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "infrastructure/error.hpp"
#include "infrastructure/file_lock.hpp"

namespace nimbrel::storage {
class DatabaseManager;
}

namespace nimbrel::preview {

// The shared lock of a session folder; waits while a clean-up runs. None when
// the folder is not there or the id is no session id (the work then fails on
// its own, with its own words).
std::optional<FileLock> lock_session_for_writing(std::string_view session_id);
std::optional<FileLock> lock_session_folder_for_writing(const std::filesystem::path& folder);

// One writer a session while it is exported: the export holds the folder's
// lock exclusively from its first read to its commit, and the editor's
// writing commands (the opening and its restore, saves, drafts, settings, a
// second export) hold it shared. Each waits at most kExportWait for the
// other side and then answers kBeingExported, so a command never restores
// or rewrites the working copy under a running export, and an export never
// reads a half-made save. Both give no lock (and no error) when the folder
// is not there or the id is no session id, as lock_session_for_writing.
inline constexpr std::string_view kBeingExported = "Preview session is being exported";
inline constexpr std::chrono::milliseconds kExportWait{5000};
AppResult<std::optional<FileLock>> lock_session_for_editing(std::string_view session_id);
AppResult<std::optional<FileLock>> lock_session_for_export(std::string_view session_id);

// The exclusive lock of a session folder at once, or none while someone
// writes in it.
std::optional<FileLock> lock_idle_session(std::string_view session_id);

// Removes the temporary files of atomic writes (in the folder, its pages and
// cover and those of its snapshots) and the transient folders of snapshots
// and restores, unless a writer holds the folder's lock. Nothing else.
//
// `pages_too` false leaves the pages folders (the working one and the
// snapshots') alone: for the opening, whose restore reads the working pages
// and the snapshot's anyway, drops what the snapshot lacks from the working
// pages and never puts a temporary back. A long book's pages folders hold a
// thousand names each; the start's sweep over all sessions still reads them.
void remove_session_leftovers(std::string_view session_id, bool pages_too = true);

// remove_session_leftovers for every session folder of the sessions root.
void remove_leftovers_of_all_sessions();

// What the application's start does about work that killed processes left,
// in two steps. A history row still "processing" whose conversion no process
// runs (nobody holds its lock) becomes "failed" with kConversionInterrupted,
// unless its session folder holds an OCR checkpoint (the Convert page's
// recovery finishes those, and may be repeated).
inline constexpr std::string_view kConversionInterrupted = "Conversion was interrupted";
void fail_interrupted_conversions(storage::DatabaseManager& db);

// The start also removes the folders of rows that say "failed" and hold
// neither a session nor a checkpoint, whichever version left them.
//
// What a preparation that failed before its OCR answer was kept leaves: its
// folder goes (the chosen pages' copy and the lock). One that holds a
// checkpoint or a session stays for recovery. Called by the failing
// preparation itself, which still holds the folder's lock.
void remove_failed_preparation(std::string_view id);

// The temporaries and snapshot copies of cut-off writes leave the sessions
// folder, and the books' temporaries `export_folder`. Safe beside running
// writes (each folder's lock decides), so it need not hold up a start.
void remove_interrupted_leftovers(const std::filesystem::path& export_folder);

}  // namespace nimbrel::preview
