#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brevane {

using RenameFunction = int (*)(const char* from, const char* to);

// Writes `data` to a temporary file beside `target`, flushes it to disk and
// renames it over `target`. On any failure the temporary is removed, an
// existing `target` stays as it was, and the system's message is returned;
// nothing is returned on success. `rename_file` is a seam for tests.
std::optional<std::string> write_file_atomic(const std::filesystem::path& target,
                                             std::string_view data,
                                             RenameFunction rename_file = nullptr);

}  // namespace brevane
