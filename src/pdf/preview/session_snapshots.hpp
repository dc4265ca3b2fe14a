#pragma once
// A session's working copy (session.json, pages, cover) and its two full
// snapshots: `committed`, the last prepared or exported state, and `draft`,
// the state last saved as a draft. A snapshot is staged in a folder of its
// own and swapped in whole, so that a snapshot is always complete. No
// working file is ever a second name of a snapshot's file: whatever writes a
// working page in place leaves the snapshots as they were. A restore puts
// the snapshot's files back file by file, each a copy in one rename, except
// a working file recorded as copied to or from the snapshot's file with both
// unchanged since (same inode, size, modification and change time), so
// opening a long book costs what changed since, not the book.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "infrastructure/error.hpp"
#include "pdf/preview/block_index.hpp"
#include "pdf/preview/session_manifest.hpp"
#include "pdf/preview/session_summary.hpp"

namespace nimbrel::preview {

enum class SnapshotKind { draft, committed };

// Copies files and folders; a link or any other kind of entry fails the
// copy, naming it, rather than be left out or followed.
AppResult<void> copy_preview_tree(const std::filesystem::path& source,
                                  const std::filesystem::path& destination);

AppResult<void> snapshot_preview_state(std::string_view session_id, SnapshotKind kind);
AppResult<void> restore_preview_snapshot(std::string_view session_id, SnapshotKind kind);

// The same restore in its two steps, for a caller that writes the manifest
// itself with changes of its own (the opening), once: first the pages and
// the cover, which give the snapshot's manifest as it stands and the stamps
// of the page files put back; then put_back_manifest, or the caller's own
// write of session.json. The manifest goes back last: a restore cut off
// before it leaves the working manifest, and the next opening restores again.
struct RestoredSnapshot {
  std::string manifest;  // the snapshot's session.json, byte for byte
  PageFileStamps pages;
};
AppResult<RestoredSnapshot> restore_snapshot_files(std::string_view session_id, SnapshotKind kind);
AppResult<void> put_back_manifest(std::string_view session_id, std::string_view manifest);
// Takes `committed` from the working copy unless it is there.
AppResult<void> ensure_committed_snapshot(std::string_view session_id);

// The working copy becomes the draft; the manifest is not rewritten.
AppResult<PreviewSessionSummary> save_preview_draft(std::string_view session_id);
// The working copy goes back to the draft, else to committed; status ready.
AppResult<void> discard_preview_working(std::string_view session_id);
// After an export: committed retaken, draft removed, then ready again.
// `go_on`, a seam for tests, answers whether the commit goes on after a
// step; a false answer stops it there as a kill would, and the commit fails
// with kCommitStopped.
enum class CommitStep { committed_retaken, draft_removed };
using CommitSeam = std::function<bool(CommitStep)>;
inline constexpr std::string_view kCommitStopped = "The commit was stopped";
AppResult<PreviewSessionSummary> commit_exported_session(std::string_view session_id,
                                                         const CommitSeam& go_on = {});
AppResult<void> mark_session_ready(std::string_view session_id);
// Removes the whole folder; returns the manifest read, or one made from the
// checkpoint when session.json cannot be read.
AppResult<PreviewSessionManifest> discard_preview_session(std::string_view session_id);

// Whether `name` is one a snapshot or a restore gives its transient folders:
// .{kind}-next-{uuid}, .{kind}-previous-{uuid} or .working-next-{uuid}.
bool is_snapshot_staging_name(std::string_view name);

// Removes the transient folders that a snapshot or a restore cut off by a
// dying process left in the session folder `folder` (full copies of the
// session). The caller makes sure that none runs; nothing else is touched.
void remove_abandoned_snapshot_folders(const std::filesystem::path& folder);

}  // namespace nimbrel::preview
