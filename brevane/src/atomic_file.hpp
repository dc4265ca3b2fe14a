#pragma once
// Replacing a file in one step: the book is written beside its target,
// flushed to disk and renamed over it, so a reader sees the old book or the
// new one and never half of one.

#include <filesystem>
#include <functional>
#include <string>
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

// The names a new file may take in turn, from attempt 1; an empty name
// ends the list.
using NameForAttempt = std::function<std::string(unsigned attempt)>;
inline constexpr unsigned kMaxNameAttempts = 9999;

// Runs just before the complete, flushed temporary is renamed to `target`
// (again for each name tried): the last moment to note which book is about
// to appear, and where. A failure stops the write; the temporary goes.
using BeforeRename = std::function<Result<void>(const std::filesystem::path& temporary,
                                                const std::filesystem::path& target)>;

// Writes `data` as write_file_atomic does, but as a file that replaces no
// other: the book takes the first of name_for(1), name_for(2), ... (at most
// kMaxNameAttempts) that nothing in `folder` has, checked again by the
// rename itself, so a file that appears meanwhile (another process writing
// a book of the same name) moves it on to the next name. The one exception
// is `own_name`, the file an earlier write of this same book made: when it
// is one of the names, the book goes there and replaces it. Returns the
// path written; every name taken is an Io error "File exists".
// `rename_new` is a seam for tests (rename_no_replace's contract).
Result<std::filesystem::path> write_new_file_atomic(const std::filesystem::path& folder,
                                                    std::string_view data,
                                                    const NameForAttempt& name_for,
                                                    std::string_view own_name = {},
                                                    RenameFunction rename_new = nullptr,
                                                    const BeforeRename& before_rename = {});

// rename(2) that fails with EEXIST instead of replacing a file: renameat2's
// RENAME_NOREPLACE, else link and unlink where the file system lacks it.
int rename_no_replace(const char* from, const char* to);

// Removes the temporaries of books, ".{name}.epub.XXXXXX.tmp" (regular files,
// links not followed), that writes cut off by a dying process left in
// `folder`. A temporary whose write still runs is locked and stays; nothing
// else in the folder is touched.
void remove_abandoned_book_temporaries(const std::filesystem::path& folder);

}  // namespace brevane
