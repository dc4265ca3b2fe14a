#pragma once
// Replacing a file in one step: the bytes are written to a temporary beside
// the target, flushed to disk and renamed over it, so a reader sees the old
// file or the new one and never half of one. The temporary is locked (flock)
// from its creation until it is renamed or removed, which tells a running
// write's temporary from one whose writer died.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "book_builder_error.hpp"

namespace brevane {

// How a write names its temporary in the target's folder.
enum class TemporaryName {
  // ".{name}.XXXXXX.tmp": tells whose temporary it is (a book's).
  after_target,
  // ".tmp" and six random letters and digits: tells nothing of the target.
  random,
  // "{name}.tmp", created or emptied: one temporary a target, which a failed
  // write may leave for the next write of that target to take over.
  target_tmp,
};

// The step of a write that failed.
enum class AtomicWriteStep { create_temp, write, sync, rename };

struct AtomicWriteOptions {
  TemporaryName temporary = TemporaryName::after_target;
  // fsync the temporary before the rename.
  bool flush_file = true;
  // fsync the folder after the rename, so that the rename itself is durable.
  bool flush_folder = true;
  // Given to the temporary before it is renamed (fchmod); none keeps the mode
  // it was created with (0600 for the exclusive names, 0644 less the umask
  // for target_tmp).
  std::optional<mode_t> permissions = 0644;
  // A failed write leaves its temporary where it is (target_tmp only makes
  // sense with it: a failed write's bytes stay there to be looked at).
  bool keep_temporary_on_failure = false;
};

// What went wrong: the step, the system's error, the target and the
// temporary (empty when none was made).
struct AtomicWriteFailure {
  AtomicWriteStep step;
  std::error_code error;
  std::filesystem::path target;
  std::filesystem::path temporary;
};

// Writes `data` to `target` atomically; none when it is in place. On failure
// the target keeps its old content and the temporary is removed (unless the
// options keep it).
std::optional<AtomicWriteFailure> replace_file(const std::filesystem::path& target,
                                               std::string_view data,
                                               const AtomicWriteOptions& options = {});

// What a write puts into its temporary when the bytes are not at hand (a
// copy of another file, say): it writes them to the open temporary `fd` and
// returns 0, or the system's error number of what failed.
using FillTemporary = std::function<int(int fd)>;

// Writes what `fill` writes as replace_file writes `data`: the same steps,
// failures and end state, a failure of `fill` as the write step's.
std::optional<AtomicWriteFailure> replace_file_with(const std::filesystem::path& target,
                                                    const FillTemporary& fill,
                                                    const AtomicWriteOptions& options = {});

// Many files, each written as replace_file writes one (the same steps,
// failures and end state), but flushed together: stage() writes a file's
// temporary, commit() flushes all of them side by side, renames them over
// their targets in the order they were staged and then flushes their folders.
// One file after another, every flush waits for a disk cache flush of its
// own; side by side they share them. A staged temporary is closed at once,
// so that a large batch holds no descriptors: until the commit it is not
// locked, and no clean-up of its folder may run meanwhile.
class AtomicWriteBatch {
 public:
  explicit AtomicWriteBatch(AtomicWriteOptions options = {});
  // Removes the temporaries of what was staged and never committed.
  ~AtomicWriteBatch();
  AtomicWriteBatch(const AtomicWriteBatch&) = delete;
  AtomicWriteBatch& operator=(const AtomicWriteBatch&) = delete;

  // Nothing is staged when it fails.
  std::optional<AtomicWriteFailure> stage(const std::filesystem::path& target,
                                          std::string_view data);
  // Ends at the first file whose flush or rename fails, with that file's
  // failure: the files staged before it are in place, its temporary and
  // those of the files after it are removed. The batch is empty afterwards.
  std::optional<AtomicWriteFailure> commit();
  std::size_t size() const { return staged_.size(); }

 private:
  struct Staged {
    std::filesystem::path target;
    std::filesystem::path temp;
  };
  AtomicWriteOptions options_;
  std::vector<Staged> staged_;
};

// Flushes every file (data and metadata) to disk, several side by side. One
// entry a file: 0 when it is flushed, else the system's error number.
std::vector<int> flush_files_to_disk(const std::vector<std::filesystem::path>& files);

// The book's write: replace_file with the defaults, a failure as an Io error.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view data);

// The names a new file may take in turn, from attempt 1; an empty name
// ends the list.
using NameForAttempt = std::function<std::string(unsigned attempt)>;
inline constexpr unsigned kMaxNameAttempts = 9999;

// Runs just before the complete, flushed temporary is renamed to `target`
// (again for each name tried): the last moment to note which book is about
// to appear, and where, and to make certain whatever must hold before it
// does. A failure stops the write; the temporary goes, unless
// `keep_refused_temporary` (when given) answers true then.
using BeforeRename = std::function<Result<void>(const std::filesystem::path& temporary,
                                                const std::filesystem::path& target)>;
using KeepRefusedTemporary = std::function<bool()>;

// Writes `data` as write_file_atomic does, but as a file that replaces no
// other: the book takes the first of name_for(1), name_for(2), ... (at most
// kMaxNameAttempts) that nothing in `folder` has, checked again by the
// rename itself, so a file that appears meanwhile (another process writing
// a book of the same name) moves it on to the next name. The one exception
// is `own_name`, the file an earlier write of this same book made: when it
// is one of the names, the book goes there and replaces it. Returns the
// path written; every name taken is an Io error "File exists".
Result<std::filesystem::path> write_new_file_atomic(const std::filesystem::path& folder,
                                                    std::string_view data,
                                                    const NameForAttempt& name_for,
                                                    std::string_view own_name = {},
                                                    const BeforeRename& before_rename = {},
                                                    const KeepRefusedTemporary& keep = {});

// rename(2) that fails with EEXIST instead of replacing a file: renameat2's
// RENAME_NOREPLACE, else link and unlink where the file system lacks it.
int rename_no_replace(const char* from, const char* to);

// ".tmp" followed by six random characters of A-Z, a-z and 0-9.
std::string random_temporary_name();
// Whether `name` has the form random_temporary_name() gives.
bool is_random_temporary_name(std::string_view name);

// Removes the temporaries that writes cut off by a dying process left in
// `folder`: regular files (links not followed) whose name is `kind`'s and
// that no write holds locked, those of older versions that never locked them
// included. A running write keeps its own; nothing else is touched, and a
// folder that is not there is fine. (target_tmp names are not swept.)
void remove_abandoned_temporaries(const std::filesystem::path& folder, TemporaryName kind);

// The temporaries of books, ".{name}.epub.XXXXXX.tmp".
void remove_abandoned_book_temporaries(const std::filesystem::path& folder);

// Test seam: when set, called in place of the rename every write makes
// (rename(2), or rename_no_replace for a new file's name).
using RenameHook = std::function<int(const char* from, const char* to)>;
void set_rename_hook_for_testing(RenameHook hook);

}  // namespace brevane
