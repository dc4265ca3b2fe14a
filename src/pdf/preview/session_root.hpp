#pragma once
// Where the preview sessions live on disk, and the check for an interrupted
// preparation whose OCR checkpoint is still there.

#include <filesystem>
#include <string_view>

namespace nimbrel::preview {

// preview_sessions inside the data folder (roaming, else ~/.nimbrel, else the
// working folder, else "."). Never fails.
std::filesystem::path preview_sessions_root();

// True when `id` is a UUID and {root}/{id}/pending_conversion.json is an
// existing regular file (links followed).
bool has_pending_checkpoint(std::string_view id);

}  // namespace nimbrel::preview
