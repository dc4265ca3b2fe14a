#pragma once
// Replacing a file in one step: the book is written beside its target,
// flushed to disk and renamed over it, so a reader sees the old book or the
// new one and never half of one.

#include <filesystem>
#include <string_view>

#include "book_builder_error.hpp"

namespace brevane {

using RenameFunction = int (*)(const char* from, const char* to);

// Writes `data` to a temporary file beside `target` (".{name}.XXXXXX.tmp"),
// flushes it to disk and renames it over `target`. On any failure the
// temporary is removed, an existing `target` stays as it was, and the
// system's error is returned (an Io error). The temporary is locked (flock)
// from its creation until it is renamed or removed, which tells it from one
// whose writer died. `rename_file` is a seam for tests.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view data,
                               RenameFunction rename_file = nullptr);

// Removes the temporaries of books, ".{name}.epub.XXXXXX.tmp" (regular files,
// links not followed), that writes cut off by a dying process left in
// `folder`. A temporary whose write still runs is locked and stays; nothing
// else in the folder is touched.
void remove_abandoned_book_temporaries(const std::filesystem::path& folder);

}  // namespace brevane
