#pragma once
// Pages for the editor: every picture of the session folder that a block
// shows is embedded as a data: URL, its reference kept beside it in
// data-export-src for the save. Also the two helpers that turn a reference
// from a page or the manifest into a session file, and a file into a data:
// URL. Reading never writes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/error.hpp"
#include "pdf/preview/page_files.hpp"

namespace nimbrel::preview {

// The stored page with its blocks' preview_html pictures inlined; any status.
AppResult<PreviewPage> inline_preview_images(std::string_view session_id, std::uint64_t page_index);

// A path inside `folder` for a relative reference to an existing regular
// file; nothing for absolute references, drive or share prefixes, roots and
// "..". Taken as written: no decoding, no query or fragment cut off.
std::optional<std::filesystem::path> resolve_session_file(const std::filesystem::path& folder,
                                                          std::string_view reference);

// "data:{mime};base64,{bytes}" for jpg, jpeg, png, gif, webp and svg files,
// read only where the file is a regular file (never through a link).
AppResult<std::string> preview_image_data_url(const std::filesystem::path& path);

// The same for a reference resolve_session_file takes (the same rules), read
// by the open that checks it: no part below `folder` may be a link.
AppResult<std::string> session_image_data_url(const std::filesystem::path& folder,
                                              std::string_view reference);

}  // namespace nimbrel::preview
