#pragma once
// Where the preview sessions live on disk: the root folder, the folder of one
// session, and the check for an interrupted preparation whose OCR checkpoint
// is still there. Nothing here creates a folder; every path is computed anew.

#include <filesystem>
#include <string_view>
#include <vector>

#include "infrastructure/error.hpp"

namespace nimbrel::preview {

// preview_sessions inside the data folder (roaming, else ~/.nimbrel, else the
// working folder, else "."). Never fails.
std::filesystem::path preview_sessions_root();

// The root joined with `id` exactly as given, once `id` parses as a UUID in
// one of its four forms; otherwise "Invalid preview session ID", before any
// path is made, so a request can never name a folder outside the root.
AppResult<std::filesystem::path> preview_session_dir(std::string_view id);

// The session folder's pending_conversion.json.
AppResult<std::filesystem::path> pending_checkpoint_path(std::string_view id);

// True when the metadata of the session's session.json cannot be read.
AppResult<bool> preview_session_missing(std::string_view id);

// True when `id` is a UUID and {root}/{id}/pending_conversion.json is an
// existing regular file (links followed).
bool has_pending_checkpoint(std::string_view id);

// has_pending_checkpoint of each id, in their order: the sessions folder is
// worked out once and the files are looked at side by side.
std::vector<bool> pending_checkpoints(const std::vector<std::string_view>& ids);

}  // namespace nimbrel::preview
