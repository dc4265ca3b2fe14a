#pragma once
// The application's atomic writes: the EPUB writer package's write (a locked
// temporary beside the target, flushed and renamed over it) with the
// temporary named ".tmp" and six random letters and digits, and failures as
// the application's errors. On any failure the temporary file is removed and
// the target keeps its old content. Beside it, the one whole-file read that
// tells a failed read from an empty file.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

// The package's header, not this one (which a quoted name would find first).
#include <atomic_file.hpp>

#include "infrastructure/error.hpp"

namespace nimbrel {

// The step of a write that failed, for callers that report each in words of
// their own.
using AtomicWriteStep = brevane::AtomicWriteStep;

struct AtomicWriteOptions {
  // fsync the file before the rename (and the folder after it).
  bool sync = true;
  // With sync, the folder too; a caller that puts many files in one folder
  // flushes it once after the last of them instead.
  bool sync_folder = true;
  // Applied to the temporary file before it is renamed, e.g. 0600 for secrets.
  std::filesystem::perms permissions =
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
      std::filesystem::perms::group_read | std::filesystem::perms::others_read;
  // The text of the file error when the final rename fails: the target's file
  // name, then the system's message.
  std::string_view rename_error = "Failed to replace {}: {}";
  // When set, makes the error of every failed step from the step and the
  // system's message, in place of the errors described below.
  std::function<AppError(AtomicWriteStep step, const std::string& message)> describe_failure =
      nullptr;
};

// Writes `bytes` to `target` atomically. Failures: Internal when the target has
// no parent folder, Io for create/write/flush, File for the rename.
AppResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  const AtomicWriteOptions& options = {});

// Writes as write_file_atomic does, with the temporary's bytes written by
// `fill` into its open file (0, or the system's error number; a failure is
// the write step's).
using FillTemporary = brevane::FillTemporary;
AppResult<void> write_file_atomic_with(const std::filesystem::path& target,
                                       const FillTemporary& fill,
                                       const AtomicWriteOptions& options = {});

// Many files, each written as write_file_atomic writes one (the same steps,
// errors and end state), but flushed together: stage() writes a file's
// temporary file, commit() flushes all of them to disk side by side, renames
// them over their targets in the order they were staged and then makes the
// renames durable. One file after another, every flush waits for a disk
// cache flush of its own; side by side they share them. A staged temporary
// holds no lock until the commit: no clean-up of its folder may run meanwhile.
class AtomicWriteBatch {
 public:
  // What was staged and never committed leaves no temporary file.
  explicit AtomicWriteBatch(AtomicWriteOptions options = {});

  // Nothing is staged when it fails.
  AppResult<void> stage(const std::filesystem::path& target, std::string_view bytes);
  // Ends at the first file whose flush or rename fails, with that file's
  // error: the files staged before it are in place, its temporary file and
  // those of the files after it are removed. The batch is empty afterwards.
  AppResult<void> commit();
  std::size_t size() const { return batch_.size(); }

 private:
  AtomicWriteOptions options_;
  brevane::AtomicWriteBatch batch_;
};

// Flushes every file (data and metadata) to disk, side by side. One entry a
// file: 0 when it is flushed, else the system's error number.
using brevane::flush_files_to_disk;

// The pretty JSON form (two-space indent) of any record, written atomically.
// `trailing_newline` adds one line feed after the closing brace.
AppResult<void> write_json_atomic(const std::filesystem::path& target, std::string_view json_text,
                                  bool trailing_newline, const AtomicWriteOptions& options = {});

// The reason a path is refused before it is opened when it names something
// that is there but is not a regular file (links followed): a FIFO, a
// device, a socket, a folder. Opening or reading those can wait for ever or
// never end.
inline constexpr std::string_view kNotARegularFile = "not a regular file";
bool is_irregular_file(const std::filesystem::path& path);

// The whole content of a file. Unlike an istream read, a folder or a read that
// breaks off is an error (EISDIR, EIO, ...), never an empty or short text.
Result<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);

// The one way a file of the data folder (a record, a page, a picture, a
// cover) is read: never through a link, never waiting on a FIFO or a device
// put in its place, checked as a regular file on the open file itself and
// read up to `max_bytes`, the bound of its kind. ELOOP for a link, EINVAL
// for another kind of entry, EFBIG for a file too large
// (brevane::read_regular_file).
Result<std::string, std::error_code> read_own_file(const std::filesystem::path& path,
                                                   std::size_t max_bytes);
// The same for `relative` inside `folder` with no link at any of its parts
// below `folder` (brevane::read_regular_file_beneath).
Result<std::string, std::error_code> read_own_file_beneath(const std::filesystem::path& folder,
                                                           std::string_view relative,
                                                           std::size_t max_bytes);
// A folder below another, opened once (no link on the way, as
// read_own_file_beneath takes it) to read many of its files by name.
class OwnFolder {
 public:
  static Result<OwnFolder, std::error_code> open(const std::filesystem::path& folder,
                                                 std::string_view relative);
  OwnFolder(OwnFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnFolder& operator=(OwnFolder&&) = delete;
  OwnFolder(const OwnFolder&) = delete;
  ~OwnFolder();
  // read_own_file of the entry `name` of the folder.
  Result<std::string, std::error_code> read(const std::string& name, std::size_t max_bytes) const;

 private:
  explicit OwnFolder(int fd) : fd_(fd) {}
  int fd_;
};

// Whether a failed read_own_file met a link, a FIFO, a device or the like at
// the name, rather than no file at all.
bool is_foreign_file(const std::error_code& error);
// The reason to show for a failed read_own_file of `name`: "{name} is not a
// regular file of {owner}" for a foreign file, else the system's text.
std::string own_file_failure(const std::error_code& error, std::string_view name,
                             std::string_view owner);

// ".tmp" followed by six random characters of A-Z, a-z and 0-9.
std::string temporary_file_name();
// Whether `name` has the form temporary_file_name() gives.
bool is_temporary_file_name(std::string_view name);

// Removes the temporary files (regular files named as temporary_file_name()
// names them, links not followed) that writes cut off by a dying process left
// in `folder`: those no write holds locked, the unlocked ones of older
// versions included. Nothing else in it is touched, and a folder that is not
// there is fine.
void remove_abandoned_temporary_files(const std::filesystem::path& folder);

// Test seam: when set, called instead of rename(2).
using brevane::RenameHook;
using brevane::set_rename_hook_for_testing;

}  // namespace nimbrel
