#include "pdf/preview/session_snapshots.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <file_bytes.hpp>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "infrastructure/async_runtime.hpp"
#include "infrastructure/atomic_file.hpp"
#include "infrastructure/session_root.hpp"
#include "infrastructure/uuid.hpp"
#include "pdf/preview/ocr_checkpoint.hpp"
#include "pdf/preview/session_files.hpp"
#include "pdf/preview/session_manifest.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;

std::string_view kind_name(SnapshotKind kind) {
  return kind == SnapshotKind::draft ? "draft" : "committed";
}

// The transient folders' names: ".{kind}-next-{uuid}" and the others.
std::string staging_name(std::string_view kind, std::string_view role, std::string_view token) {
  return fmt::format(".{}-{}-{}", kind, role, token);
}

std::string errno_text() {
  return std::error_code(errno, std::generic_category()).message();
}

// An entry counts as there when its metadata can be read (links not followed).
bool can_inspect(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool is_plain_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

AppResult<fs::path> session_dir(std::string_view session_id) {
  return preview_session_dir(session_id);
}

// Swaps two existing entries in one step. Returns 0, or -1 with errno; where
// the file system cannot exchange, errno is EINVAL or ENOSYS.
int exchange_entries(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

bool exchange_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// A staged copy reaches the disk before it replaces anything: every file
// copied into it and every folder of it, flushed. (Flushing the whole file
// system instead waits for whatever else is being written on it.)
bool flush_staged_copy(const std::vector<fs::path>& files, const std::vector<fs::path>& folders) {
  const auto errors = flush_files_to_disk(files);
  if (const auto failed = std::find_if(errors.begin(), errors.end(), [](int e) { return e != 0; });
      failed != errors.end()) {
    errno = *failed;
    return false;
  }
  for (const auto& folder : folders) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      const int error = errno;
      if (fd >= 0)
        ::close(fd);
      errno = error;
      return false;
    }
    ::close(fd);
  }
  return true;
}

// A file as a copy knows it: its inode, size and modification and change
// times. No program can set a change time back, so a file that still has
// the four a copy recorded has not been written since, in place or not.
struct FileStamp {
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds since 1970
  std::int64_t changed = 0;
  bool operator==(const FileStamp&) const = default;
};

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileStamp file_stamp(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_size),
          nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

// A working file and the snapshot's file it was last copied to or from,
// each as it stood right after the copy: while both still stand so, they
// hold the same bytes.
struct CopiedPair {
  FileStamp working;
  FileStamp snapshot;
  bool operator==(const CopiedPair&) const = default;
};

// The pairs of the working copy by entry ("pages/page_00000.json"), kept in
// working_copies.txt beside the manifest, out of the snapshots: the line
// "nimbrel working copies 1", then a line a file, its eight numbers (working
// side first, each as inode, size, modification and change time) and its
// name, parted by single blanks. A cache: a missing, damaged or stale record
// costs copies, never a wrong page, since a pair counts only while both of
// its files still match it.
using CopyRecord = std::map<std::string, CopiedPair, std::less<>>;

constexpr std::string_view kCopiesFile = "working_copies.txt";
constexpr std::string_view kCopiesHeader = "nimbrel working copies 1";
// Some ninety bytes a file: far above any book's record.
constexpr std::size_t kMaxCopiesBytes = 16u << 20;

CopyRecord read_copy_record(const fs::path& session_folder) {
  auto bytes = read_own_file(session_folder / kCopiesFile, kMaxCopiesBytes);
  if (!bytes)
    return {};
  const std::string_view text = *bytes;
  const auto first = text.find('\n');
  if (first == std::string_view::npos || text.substr(0, first) != kCopiesHeader)
    return {};
  CopyRecord record;
  for (std::size_t start = first + 1; start < text.size();) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos)
      break;  // a last line cut off
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    CopiedPair pair;
    std::uint64_t* const unsigned_fields[] = {&pair.working.inode, &pair.working.size,
                                              &pair.snapshot.inode, &pair.snapshot.size};
    std::int64_t* const signed_fields[] = {&pair.working.modified, &pair.working.changed,
                                           &pair.snapshot.modified, &pair.snapshot.changed};
    const char* at = line.data();
    const char* const stop = line.data() + line.size();
    bool read = true;
    for (int field = 0; field < 8 && read; ++field) {
      const bool side_size = field % 4 < 2;
      const auto [next, error] =
          side_size ? std::from_chars(at, stop, *unsigned_fields[(field / 4) * 2 + field % 4])
                    : std::from_chars(at, stop, *signed_fields[(field / 4) * 2 + field % 4 - 2]);
      read = error == std::errc() && next < stop && *next == ' ';
      at = next + 1;
    }
    if (read && at < stop)
      record.insert_or_assign(record.end(), std::string(at, stop), pair);  // written in order
  }
  return record;
}

// Not flushed: a record that a power loss damages costs copies.
void write_copy_record(const fs::path& session_folder, const CopyRecord& record) {
  std::string text(kCopiesHeader);
  text += '\n';
  for (const auto& [name, pair] : record) {
    if (name.find('\n') != std::string::npos)
      continue;
    const auto& w = pair.working;
    const auto& n = pair.snapshot;
    text += fmt::format("{} {} {} {} {} {} {} {} {}\n", w.inode, w.size, w.modified, w.changed,
                        n.inode, n.size, n.modified, n.changed, name);
  }
  AtomicWriteOptions options;
  options.sync = false;
  (void)write_file_atomic(session_folder / kCopiesFile, text, options);
}

// A regular file (never a link) opened to be copied, as it stood then.
struct CopySource {
  int fd = -1;
  struct stat before {};
};

// Fails with errno: EINVAL for anything but a regular file.
std::optional<CopySource> open_copy_source(const fs::path& source) {
  // Without waiting: a FIFO at the name is refused, not waited on.
  CopySource in;
  in.fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in.fd < 0)
    return std::nullopt;
  int error = 0;
  if (::fstat(in.fd, &in.before) != 0)
    error = errno;
  else if (!S_ISREG(in.before.st_mode))
    error = EINVAL;
  if (error == 0)
    return in;
  ::close(in.fd);
  errno = error;
  return std::nullopt;
}

// Writes the source's bytes into the open file `out`: a clone sharing its
// blocks where the file system has them, else its bytes, with the source's
// modification time. A copy keeps its page's time, as the page itself: what
// the session knows of a page file by its size and time stays known in the
// copy. 0, or the system's error number.
int copy_bytes(const CopySource& in, int out) {
  if (::ioctl(out, FICLONE, in.fd) != 0) {
    bool ranged = true;
    while (ranged) {
      const auto moved = ::copy_file_range(in.fd, nullptr, out, nullptr, 1 << 30, 0);
      if (moved > 0)
        continue;
      if (moved == 0)
        break;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        return errno;
      ranged = false;  // a file system that copies no range: the bytes by hand
    }
    char buffer[65536];
    while (!ranged) {
      const auto got = ::read(in.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        return errno;
      if (got == 0)
        break;
      if (const int error = brevane::write_all(out, {buffer, static_cast<std::size_t>(got)}))
        return error;
    }
  }
  const struct timespec times[2] = {in.before.st_atim, in.before.st_mtim};
  ::futimens(out, times);
  return 0;
}

// The source as it was copied, and whether it did not change while it was
// read; closes it, failed or not. Fails with errno.
std::optional<std::pair<FileStamp, bool>> close_copy_source(CopySource& in) {
  struct stat after {};
  const int error = ::fstat(in.fd, &after) != 0 ? errno : 0;
  ::close(in.fd);
  in.fd = -1;
  if (error != 0) {
    errno = error;
    return std::nullopt;
  }
  const FileStamp stamp = file_stamp(in.before);
  return std::pair{stamp, stamp == file_stamp(after)};
}

// A copy of a regular file, open, with the source as it was read.
struct FileCopy {
  int fd = -1;
  FileStamp source;
  bool source_steady = false;  // the source did not change while it was read
};

// Copies the regular file `source` (never a link) to `destination`, a file
// of a staged copy, as copy_bytes copies. Fails with errno.
std::optional<FileCopy> copy_file_to(const fs::path& source, const fs::path& destination) {
  auto in = open_copy_source(source);
  if (!in)
    return std::nullopt;
  FileCopy copy;
  copy.fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int error = copy.fd < 0 ? errno : copy_bytes(*in, copy.fd);
  if (error == 0) {
    if (auto read = close_copy_source(*in)) {
      std::tie(copy.source, copy.source_steady) = *read;
      return copy;
    }
    error = errno;
  }
  if (in->fd >= 0)
    ::close(in->fd);
  if (copy.fd >= 0) {
    ::close(copy.fd);
    ::unlink(destination.c_str());
  }
  errno = error;
  return std::nullopt;
}

// "page 3 of the book" for a page file, else the entry's folder and name.
std::string describe_session_entry(const fs::path& path) {
  const std::string name = path.filename().string();
  std::uint64_t index = 0;
  if (path.parent_path().filename() == "pages" && name.size() == 15 && name.starts_with("page_") &&
      name.ends_with(".json") &&
      std::from_chars(name.data() + 5, name.data() + 10, index).ptr == name.data() + 10)
    return fmt::format("page {} of the book", index + 1);
  return (path.parent_path().filename() / name).string();
}

// What a copy made: the files and the folders, to be flushed, and the pair
// of every plain file copied, by its source's path.
struct CopiedTree {
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
  std::vector<std::pair<std::string, CopiedPair>> pairs;
};

AppResult<void> copy_tree(const fs::path& source, const fs::path& destination, CopiedTree* copied) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec)
    return AppError::file(fmt::format("Failed to create preview snapshot: {}", ec.message()));
  if (copied != nullptr)
    copied->folders.push_back(destination);
  fs::directory_iterator it(source, ec);
  if (ec)
    return AppError::file(fmt::format("Failed to read preview state: {}", ec.message()));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec)
      return AppError::file(fmt::format("Failed to inspect preview state: {}", ec.message()));
    const auto status = it->symlink_status(ec);
    if (ec)
      return AppError::file(fmt::format("Failed to inspect preview state: {}", ec.message()));
    const auto name = it->path().filename();
    // Only the session's own files and folders: a link or a device planted
    // among them would put something from outside into the copy.
    if (!fs::is_directory(status) && !fs::is_regular_file(status))
      return AppError::file(
          fmt::format("Failed to copy preview file: {} is not a regular file of the session",
                      describe_session_entry(it->path())));
    if (fs::is_directory(status)) {
      if (auto copied_folder = copy_tree(it->path(), destination / name, copied); !copied_folder)
        return copied_folder;
      continue;
    }
    // A write's temporary, cut off or still running, is no part of what the
    // session holds: copied into a snapshot, it would stay there, out of
    // reach of the opening's sweep, which leaves the pages folders alone.
    if (is_temporary_file_name(name.string()))
      continue;
    auto copy = copy_file_to(it->path(), destination / name);
    if (!copy)
      return AppError::file(fmt::format("Failed to copy preview file: {}", errno_text()));
    struct stat made {};
    const bool known = ::fstat(copy->fd, &made) == 0 && copy->source_steady;
    ::close(copy->fd);
    if (copied != nullptr) {
      copied->files.push_back(destination / name);
      if (known)
        copied->pairs.push_back({it->path().string(), {copy->source, file_stamp(made)}});
    }
  }
  if (ec)
    return AppError::file(fmt::format("Failed to inspect preview state: {}", ec.message()));
  return {};
}

// The renames inside `folder` made durable.
void flush_folder_entry(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// What remove_all does, with the files unlinked side by side: removing a
// snapshot's thousand flushed files one after the other waits for the file
// system's journal a thousand times. Links are removed, never followed.
std::error_code remove_all_side_by_side(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return errno == ENOENT ? std::error_code() : std::error_code(errno, std::generic_category());
  if (!S_ISDIR(info.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return {errno, std::generic_category()};
    return {};
  }
  // Folders in the order they are found, so that in reverse every folder
  // comes after the folders inside it.
  std::vector<fs::path> folders{path};
  std::vector<fs::path> files;
  std::error_code ec;
  for (std::size_t at = 0; at < folders.size(); ++at) {
    fs::directory_iterator it(folders[at], ec);
    if (ec)
      return ec;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec)
        return ec;
      const auto status = it->symlink_status(ec);
      if (ec)
        return ec;
      (fs::is_directory(status) ? folders : files).push_back(it->path());
    }
    if (ec)
      return ec;
  }
  std::vector<int> errors(files.size(), 0);
  run_spread(async_runtime(), files.size(), 8, [&](std::size_t i) {
    if (::unlink(files[i].c_str()) != 0 && errno != ENOENT)
      errors[i] = errno;
  });
  for (int error : errors) {
    if (error != 0)
      return {error, std::generic_category()};
  }
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    if (::rmdir(folder->c_str()) != 0 && errno != ENOENT)
      return {errno, std::generic_category()};
  }
  return {};
}

AppResult<void> remove_tree(const fs::path& path, std::string_view message) {
  if (const auto ec = remove_all_side_by_side(path))
    return AppError::file(fmt::format(fmt::runtime(message), ec.message()));
  return {};
}

// Moves a staged entry into the working copy's place in one step when an
// entry is already there (the old one then lies at `staged` until removed);
// file systems that cannot exchange get a removal and a rename.
AppResult<void> swap_into_place(const fs::path& staged, const fs::path& target,
                                std::string_view reset_error, std::string_view restore_error) {
  if (can_inspect(target)) {
    if (exchange_entries(staged, target) == 0)
      return {};
    if (!exchange_unsupported(errno))
      return AppError::file(fmt::format(fmt::runtime(restore_error), errno_text()));
    if (auto removed = remove_tree(target, reset_error); !removed)
      return removed;
  }
  if (::rename(staged.c_str(), target.c_str()) != 0)
    return AppError::file(fmt::format(fmt::runtime(restore_error), errno_text()));
  return {};
}

struct FolderEntry {
  std::string name;
  // The entry's inode as the folder's listing gives it: what tells two names
  // of one file, looked up on both sides the same way.
  ino_t inode = 0;
  // Its metadata, with the folder's device; where the listing was asked for
  // names and types only, the type and nothing else of it.
  struct stat info;
};

// A folder being listed: its open listing, its entries so far, and which of
// them still need their metadata looked up.
struct FolderListing {
  DIR* listing = nullptr;
  dev_t device = 0;
  std::vector<FolderEntry> entries;
  std::vector<std::size_t> to_look_up;
  int error = 0;
  FolderListing() = default;
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
  ~FolderListing() {
    if (listing != nullptr)
      ::closedir(listing);
  }
};

// Reads the names of a folder into `out`, each with its type where the
// listing gives it and `metadata` is not asked for; the rest are left for
// look_up_entries. False, with out.error set, when the folder or its
// listing cannot be read.
bool read_folder_names(const fs::path& folder, FolderListing& out, bool metadata) {
  out.listing = ::opendir(folder.c_str());
  if (out.listing == nullptr) {
    out.error = errno;
    return false;
  }
  struct stat folder_info {};
  if (::fstat(::dirfd(out.listing), &folder_info) != 0) {
    out.error = errno;
    return false;
  }
  out.device = folder_info.st_dev;
  for (;;) {
    errno = 0;
    const dirent* found = ::readdir(out.listing);
    if (found == nullptr) {
      out.error = errno;
      return out.error == 0;
    }
    const std::string_view name = found->d_name;
    if (name == "." || name == "..")
      continue;
    FolderEntry entry{std::string(name), found->d_ino, {}};
    if (metadata || found->d_type == DT_UNKNOWN) {
      out.to_look_up.push_back(out.entries.size());
    } else {
      entry.info.st_mode = DTTOIF(found->d_type);
    }
    out.entries.push_back(std::move(entry));
  }
}

// Looks up the metadata the listings left open, of all of them at once: a
// long book's two pages folders hold two thousand names, whose lookups run
// side by side on the runtime's idle workers in one hand-over. Each listing
// whose entry fails gets the error of its first such entry in listing
// order, as a walk one by one finds.
void look_up_entries(std::initializer_list<FolderListing*> listings) {
  struct Item {
    FolderListing* folder;
    std::size_t entry;
  };
  std::vector<Item> items;
  for (auto* folder : listings) {
    if (folder->error == 0) {
      for (const auto k : folder->to_look_up)
        items.push_back({folder, k});
    }
  }
  std::vector<int> errors(items.size(), 0);
  const auto look_up = [&](std::size_t k) {
    auto& entry = items[k].folder->entries[items[k].entry];
    if (::fstatat(::dirfd(items[k].folder->listing), entry.name.c_str(), &entry.info,
                  AT_SYMLINK_NOFOLLOW) != 0)
      errors[k] = errno;
  };
  constexpr std::size_t kPerJob = 128;
  constexpr std::size_t kHelpers = 7;
  if (items.size() < kPerJob) {
    for (std::size_t k = 0; k < items.size(); ++k)
      look_up(k);
  } else {
    run_spread_in_batches(async_runtime(), items.size(), kPerJob, kHelpers, look_up);
  }
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (errors[k] != 0 && items[k].folder->error == 0)
      items[k].folder->error = errors[k];
  }
  for (auto* folder : listings) {
    for (auto& entry : folder->entries)
      entry.info.st_dev = folder->device;
  }
}

// Puts a flushed copy of `source` (a snapshot's file) at `target` in one
// rename: never a second name of the snapshot's file, which a program
// writing the working page in place would change too. Returns the pair.
// A working file that still is a second name of the snapshot's (a session
// stored before copies were kept apart), `shared`, goes first: removing that
// name moves the snapshot file's change time, which the pair must hold.
AppResult<CopiedPair> place_snapshot_file(const fs::path& source, const fs::path& target,
                                          std::string_view restore_error, bool shared) {
  const auto fail = [&](int error, std::string_view message) {
    return AppError::file(fmt::format(fmt::runtime(message),
                                      std::error_code(error, std::generic_category()).message()));
  };
  // A file that cannot be copied is told as in a snapshot; the rename that
  // puts it in place, by what it restores.
  constexpr std::string_view kCopyError = "Failed to copy preview file: {}";
  if (shared && ::unlink(target.c_str()) != 0 && errno != ENOENT)
    return fail(errno, restore_error);
  auto in = open_copy_source(source);
  if (!in)
    return fail(errno, kCopyError);
  // The copy goes in as an atomic write does, its temporary locked against
  // a clean-up until the rename. The folder is flushed once for all of its
  // files, by the caller. The placed file's own descriptor, kept past the
  // rename, gives its times after it: the rename moves the change time.
  int placed_fd = -1;
  std::optional<std::pair<FileStamp, bool>> read;
  AtomicWriteOptions options;
  options.sync_folder = false;
  options.describe_failure = [&](AtomicWriteStep step, const std::string& message) {
    return AppError::file(fmt::format(
        fmt::runtime(step == AtomicWriteStep::rename ? restore_error : kCopyError), message));
  };
  auto written = write_file_atomic_with(
      target,
      [&](int fd) {
        if (const int error = copy_bytes(*in, fd))
          return error;
        read = close_copy_source(*in);
        if (!read)
          return errno;
        placed_fd = ::dup(fd);
        return placed_fd < 0 ? errno : 0;
      },
      options);
  if (in->fd >= 0)
    ::close(in->fd);
  struct stat placed {};
  const bool known = placed_fd >= 0 && ::fstat(placed_fd, &placed) == 0;
  if (placed_fd >= 0)
    ::close(placed_fd);
  if (!written)
    return std::move(written).error();
  CopiedPair pair;
  pair.snapshot = read->first;
  // A pair that will not match: the next restore copies again.
  pair.working = known && read->second ? file_stamp(placed) : FileStamp{};
  return pair;
}

// Makes the working folder `target` hold what the snapshot's folder `source`
// holds, file by file: a working file that the record pairs with the
// snapshot's file, both still as they were after the copy, stays; every
// other one is replaced by a copy, and what the snapshot lacks goes. The
// cost follows the pages saved since, not the book. A snapshot folder
// holding a folder of its own is put back whole, as a copy swapped into
// place. `record` holds the pairs by entry, "{prefix}/{name}", and is
// brought up to date; `record_changed` is set when it changed. `stamps`, when
// given, receives the size and time of every plain file put back, by name:
// what the working files now hold is the snapshot's.
AppResult<void> mirror_snapshot_folder(const fs::path& source, const fs::path& target,
                                       const fs::path& session_folder, std::string_view reset_error,
                                       std::string_view restore_error, CopyRecord& record,
                                       bool& record_changed, std::string_view prefix,
                                       PageFileStamps* stamps = nullptr) {
  // A pair's key, "{prefix}/{name}", built in one buffer: a long book looks
  // up a thousand of them at each opening.
  std::string key;
  const auto entry_key = [&](std::string_view name) -> const std::string& {
    key.assign(prefix);
    key += '/';
    key += name;
    return key;
  };
  // Every pair of this folder goes; those still true come back below.
  CopyRecord kept;
  const std::string folder_key = entry_key("");
  for (auto it = record.lower_bound(folder_key);
       it != record.end() && it->first.starts_with(folder_key);) {
    kept.insert(kept.end(), record.extract(it++));
  }
  // Whatever leaves `kept` unused, or is placed anew, changes the record.
  const auto note_record = [&](bool placed) { record_changed |= placed || !kept.empty(); };
  // Both folders are listed before either one's entries are looked up, so
  // that their lookups share one hand-over to the workers. The working
  // folder is listed here only where it already is a folder: anything else
  // is dealt with below, as before any listing of it.
  FolderListing snapshot_listing;
  FolderListing working_listing;
  struct stat target_info {};
  const bool target_found = ::lstat(target.c_str(), &target_info) == 0;
  const bool working_listed = target_found && S_ISDIR(target_info.st_mode);
  if (read_folder_names(source, snapshot_listing, true)) {
    if (working_listed)
      (void)read_folder_names(target, working_listing, true);
    look_up_entries({&snapshot_listing, &working_listing});
  }
  if (snapshot_listing.error != 0)
    return AppError::file(
        fmt::format("Failed to read preview state: {}",
                    std::error_code(snapshot_listing.error, std::generic_category()).message()));
  auto* const wanted = &snapshot_listing.entries;
  // What an atomic write cut off in the working folder left and a snapshot
  // copied is never put back; the working one goes with whatever else the
  // snapshot lacks.
  std::erase_if(*wanted, [](const FolderEntry& e) { return is_temporary_file_name(e.name); });
  const auto by_name = [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; };
  std::sort(wanted->begin(), wanted->end(), by_name);
  if (stamps != nullptr) {
    stamps->clear();
    for (const auto& entry : *wanted) {
      if (S_ISREG(entry.info.st_mode))
        stamps->push_back({entry.name, page_file_stamp(entry.info)});
    }
  }
  const bool nested = std::any_of(wanted->begin(), wanted->end(),
                                  [](const FolderEntry& e) { return S_ISDIR(e.info.st_mode); });
  if (nested) {
    note_record(false);
    const auto staging = session_folder / staging_name("working", "next", uuid::new_v4());
    CopiedTree copied;
    if (auto staged = copy_tree(source, staging, &copied); !staged)
      return staged;
    if (!flush_staged_copy(copied.files, copied.folders))
      return AppError::file(fmt::format("Failed to create preview snapshot: {}", errno_text()));
    if (auto swapped = swap_into_place(staging, target, reset_error, restore_error); !swapped)
      return swapped;
    return remove_tree(staging, "Failed to clean preview staging: {}");
  }
  const auto same_file = [](const FolderEntry& a, const FolderEntry& b) {
    return a.info.st_dev == b.info.st_dev && a.inode == b.inode;
  };
  // The pair that still holds for this working file and the snapshot's, or
  // kept.end().
  const auto still_paired = [&](const FolderEntry& working_file, const FolderEntry& snapshot_file) {
    const auto pair = kept.find(entry_key(working_file.name));
    const bool holds = pair != kept.end() &&
                       pair->second.working == file_stamp(working_file.info) &&
                       pair->second.snapshot == file_stamp(snapshot_file.info);
    return holds ? pair : kept.end();
  };
  // Links in a snapshot are neither copied nor followed.
  std::erase_if(*wanted, [](const FolderEntry& e) { return S_ISLNK(e.info.st_mode); });
  // Cut off part-way, the working folder would hold some of the snapshot's
  // files beside working ones that the snapshot does not have, under the
  // old manifest: it goes whole instead, and the next restore puts the
  // snapshot back.
  const auto give_up = [&](AppError failure) -> AppResult<void> {
    (void)remove_all_side_by_side(target);
    return failure;
  };
  if (target_found && !S_ISDIR(target_info.st_mode)) {
    if (auto removed = remove_tree(target, reset_error); !removed)
      return removed;
  }
  if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST)
    return AppError::file(fmt::format(fmt::runtime(restore_error), errno_text()));
  if (!working_listed) {
    // Made just now, or put in place of what stood there: listed on its own.
    if (read_folder_names(target, working_listing, true))
      look_up_entries({&working_listing});
  }
  if (working_listing.error != 0)
    return AppError::file(
        fmt::format(fmt::runtime(reset_error),
                    std::error_code(working_listing.error, std::generic_category()).message()));
  std::vector<FolderEntry> working = std::move(working_listing.entries);
  std::sort(working.begin(), working.end(), by_name);
  bool changed = false;
  std::vector<const std::string*> to_place;
  std::vector<char> shared;
  auto have = working.begin();
  for (const auto& entry : *wanted) {
    for (; have != working.end() && have->name < entry.name; ++have) {
      if (auto removed = remove_tree(target / have->name, reset_error); !removed)
        return give_up(std::move(removed).error());
      changed = true;
    }
    const bool there = have != working.end() && have->name == entry.name;
    if (there && S_ISREG(have->info.st_mode)) {
      if (const auto pair = still_paired(*have, entry); pair != kept.end()) {
        record.insert(kept.extract(pair));
        ++have;
        continue;
      }
    }
    if (there && S_ISDIR(have->info.st_mode)) {
      if (auto removed = remove_tree(target / have->name, reset_error); !removed)
        return give_up(std::move(removed).error());
    }
    shared.push_back(there && same_file(*have, entry));
    if (there)
      ++have;
    to_place.push_back(&entry.name);
  }
  for (; have != working.end(); ++have) {
    if (auto removed = remove_tree(target / have->name, reset_error); !removed)
      return give_up(std::move(removed).error());
    changed = true;
  }
  // Side by side, as the removals are: a whole book put back (the first
  // opening after a new copy) one rename after another waits for the file
  // system's journal a thousand times.
  std::vector<std::optional<AppError>> failures(to_place.size());
  std::vector<CopiedPair> pairs(to_place.size());
  run_spread(async_runtime(), to_place.size(), 8, [&](std::size_t i) {
    auto placed = place_snapshot_file(source / *to_place[i], target / *to_place[i], restore_error,
                                      shared[i] != 0);
    if (placed)
      pairs[i] = *placed;
    else
      failures[i] = std::move(placed).error();
  });
  for (std::size_t i = 0; i < to_place.size(); ++i) {
    if (!failures[i])
      record.insert_or_assign(entry_key(*to_place[i]), pairs[i]);
  }
  note_record(!to_place.empty());
  for (auto& failure : failures) {
    if (failure)
      return give_up(std::move(*failure));
  }
  changed = changed || !to_place.empty();
  if (changed)
    flush_folder_entry(target);
  return {};
}

AppResult<PreviewSessionManifest> rewrite_ready(std::string_view session_id, bool touch) {
  auto manifest = read_preview_manifest(session_id);
  if (!manifest)
    return std::move(manifest).error();
  manifest->status = PreviewSessionStatus::ready;
  if (touch)
    manifest->updated_at = unix_now();
  if (auto written = write_preview_manifest(*manifest); !written)
    return std::move(written).error();
  return std::move(manifest).value();
}

}  // namespace

AppResult<void> copy_preview_tree(const fs::path& source, const fs::path& destination) {
  return copy_tree(source, destination, nullptr);
}

namespace {

// The snapshot of the working copy; its session.json is `manifest` when
// given, else the working one as it stands.
AppResult<void> take_snapshot(const fs::path& folder, SnapshotKind kind,
                              const std::string* manifest) {
  const std::string kind_text(kind_name(kind));
  const auto target = folder / kind_text;
  const auto token = uuid::new_v4();
  const auto staging = folder / staging_name(kind_text, "next", token);
  const auto previous = folder / staging_name(kind_text, "previous", token);

  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec)
    return AppError::file(fmt::format("Failed to create preview state: {}", ec.message()));
  CopiedTree copied{{staging / "session.json"}, {staging}, {}};
  std::string working;
  if (manifest == nullptr) {
    // The session's own manifest: a link or a FIFO in its place is not
    // copied into the snapshot the next opening restores.
    auto bytes = read_own_file(folder / "session.json", kMaxManifestBytes);
    if (!bytes)
      return AppError::file(
          fmt::format("Failed to snapshot preview manifest: {}",
                      own_file_failure(bytes.error(), "session.json", "the session")));
    working = std::move(bytes).value();
    manifest = &working;
  }
  {
    // Flushed with the rest of the staged copy.
    AtomicWriteOptions options;
    options.sync = false;
    options.describe_failure = [](AtomicWriteStep, const std::string& message) {
      return AppError::file(fmt::format("Failed to snapshot preview manifest: {}", message));
    };
    if (auto written = write_file_atomic(staging / "session.json", *manifest, options); !written)
      return written;
  }
  if (auto pages = copy_tree(folder / "pages", staging / "pages", &copied); !pages)
    return pages;
  if (is_folder(folder / "cover")) {
    if (auto cover = copy_tree(folder / "cover", staging / "cover", &copied); !cover)
      return cover;
  }
  if (!flush_staged_copy(copied.files, copied.folders))
    return AppError::file(fmt::format("Failed to create preview state: {}", errno_text()));
  // Once the copy is in place, every working file pairs with its copy in it.
  const auto record_pairs = [&] {
    CopyRecord record;
    const std::size_t skip = folder.string().size() + 1;
    for (auto& [path, pair] : copied.pairs)
      record.insert_or_assign(path.substr(skip), pair);
    write_copy_record(folder, record);
  };

  if (can_inspect(target)) {
    // One step: the kind's folder is never missing, and the old snapshot
    // lies in the staging folder afterwards.
    if (exchange_entries(staging, target) == 0) {
      flush_folder_entry(folder);
      record_pairs();
      return remove_tree(staging, "Failed to clean previous preview snapshot: {}");
    }
    if (!exchange_unsupported(errno)) {
      const auto error = errno_text();
      fs::remove_all(staging, ec);
      return AppError::file(fmt::format("Failed to commit preview snapshot: {}", error));
    }
    if (::rename(target.c_str(), previous.c_str()) != 0)
      return AppError::file(fmt::format("Failed to rotate preview snapshot: {}", errno_text()));
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    const auto error = errno_text();
    if (can_inspect(previous))
      ::rename(previous.c_str(), target.c_str());
    fs::remove_all(staging, ec);
    return AppError::file(fmt::format("Failed to commit preview snapshot: {}", error));
  }
  flush_folder_entry(folder);
  record_pairs();
  if (can_inspect(previous))
    return remove_tree(previous, "Failed to clean previous preview snapshot: {}");
  return {};
}

}  // namespace

AppResult<void> snapshot_preview_state(std::string_view session_id, SnapshotKind kind) {
  auto dir = session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  return take_snapshot(*dir, kind, nullptr);
}

AppResult<RestoredSnapshot> restore_snapshot_files(std::string_view session_id, SnapshotKind kind) {
  auto dir = session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  const auto folder = *dir;
  const auto snapshot = folder / std::string(kind_name(kind));
  if (!is_plain_file(snapshot / "session.json") || !is_folder(snapshot / "pages"))
    return AppError::not_found("Preview snapshot was not found");

  RestoredSnapshot restored;
  auto manifest = read_own_file(snapshot / "session.json", kMaxManifestBytes);
  if (!manifest)
    return AppError::file(fmt::format(
        "Failed to restore preview manifest: {}",
        own_file_failure(manifest.error(), std::string(kind_name(kind)) + "/session.json",
                         "the session")));
  restored.manifest = std::move(manifest).value();
  // Sessions stored before the record have none: their pages are copied
  // once, which also parts them from the snapshot's files they shared.
  CopyRecord record = read_copy_record(folder);
  bool record_changed = false;
  if (auto mirrored = mirror_snapshot_folder(
          snapshot / "pages", folder / "pages", folder, "Failed to reset preview pages: {}",
          "Failed to restore preview pages: {}", record, record_changed, "pages", &restored.pages);
      !mirrored)
    return std::move(mirrored).error();
  if (is_folder(snapshot / "cover")) {
    if (auto mirrored = mirror_snapshot_folder(
            snapshot / "cover", folder / "cover", folder, "Failed to reset preview cover: {}",
            "Failed to restore preview cover: {}", record, record_changed, "cover");
        !mirrored)
      return std::move(mirrored).error();
  } else if (can_inspect(folder / "cover")) {
    if (auto removed = remove_tree(folder / "cover", "Failed to reset preview cover: {}"); !removed)
      return std::move(removed).error();
  }
  // Most openings copy nothing: the record stays as it was.
  if (record_changed)
    write_copy_record(folder, record);
  return restored;
}

AppResult<void> put_back_manifest(std::string_view session_id, std::string_view manifest) {
  auto dir = session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  // Flushed with its folder, as every session write is.
  return write_bytes_atomic(*dir / "session.json", manifest);
}

AppResult<void> restore_preview_snapshot(std::string_view session_id, SnapshotKind kind) {
  auto restored = restore_snapshot_files(session_id, kind);
  if (!restored)
    return std::move(restored).error();
  return put_back_manifest(session_id, restored->manifest);
}

AppResult<void> ensure_committed_snapshot(std::string_view session_id) {
  auto dir = session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  if (is_plain_file(*dir / "committed" / "session.json"))
    return {};
  return snapshot_preview_state(session_id, SnapshotKind::committed);
}

AppResult<PreviewSessionSummary> save_preview_draft(std::string_view session_id) {
  auto manifest = read_preview_manifest(session_id);
  if (!manifest)
    return std::move(manifest).error();
  if (manifest->status != PreviewSessionStatus::ready)
    return AppError::bad_request("Preview session is not editable");
  if (auto ensured = ensure_committed_snapshot(session_id); !ensured)
    return std::move(ensured).error();
  if (auto taken = snapshot_preview_state(session_id, SnapshotKind::draft); !taken)
    return std::move(taken).error();
  return summarize_preview_session(*manifest, true);
}

AppResult<void> discard_preview_working(std::string_view session_id) {
  if (auto ensured = ensure_committed_snapshot(session_id); !ensured)
    return ensured;
  auto dir = session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  const auto kind = is_plain_file(*dir / "draft" / "session.json") ? SnapshotKind::draft
                                                                   : SnapshotKind::committed;
  if (auto restored = restore_preview_snapshot(session_id, kind); !restored)
    return restored;
  if (auto ready = rewrite_ready(session_id, false); !ready)
    return std::move(ready).error();
  return {};
}

AppResult<PreviewSessionSummary> commit_exported_session(std::string_view session_id,
                                                         const CommitSeam& go_on) {
  auto dir = session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  auto manifest = read_preview_manifest(session_id);
  if (!manifest)
    return std::move(manifest).error();
  // The working copy says "ready" only once the committed snapshot holds the
  // exported state: until then it still says what the export wrote, and an
  // opening after a kill finishes the commit rather than put back an older
  // state. The committed copy holds status ready and the new time.
  manifest->status = PreviewSessionStatus::ready;
  manifest->updated_at = unix_now();
  const std::string ready = json::to_pretty_text(*manifest);
  if (auto taken = take_snapshot(*dir, SnapshotKind::committed, &ready); !taken)
    return std::move(taken).error();
  if (go_on && !go_on(CommitStep::committed_retaken))
    return AppError::internal(std::string(kCommitStopped));
  if (can_inspect(*dir / "draft")) {
    if (auto removed = remove_tree(*dir / "draft", "Failed to clear preview draft: {}"); !removed)
      return std::move(removed).error();
  }
  if (go_on && !go_on(CommitStep::draft_removed))
    return AppError::internal(std::string(kCommitStopped));
  if (auto written = write_preview_manifest(*manifest); !written)
    return std::move(written).error();
  return summarize_preview_session(*manifest, true);
}

AppResult<void> mark_session_ready(std::string_view session_id) {
  if (auto ready = rewrite_ready(session_id, true); !ready)
    return std::move(ready).error();
  return {};
}

AppResult<PreviewSessionManifest> discard_preview_session(std::string_view session_id) {
  auto dir = session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  auto manifest = read_preview_manifest(session_id);
  if (!manifest) {
    auto checkpoint = read_ocr_checkpoint(*dir, session_id);
    if (!checkpoint)
      return std::move(checkpoint).error();
    const auto& pending = checkpoint->pending;
    PreviewSessionManifest made;
    made.schema_version = 1;
    made.session_id = std::string(session_id);
    made.title = pending.ebook_title;
    made.author = pending.ebook_author;
    made.source_pdf_path = pending.source_pdf_path;
    made.start_page = pending.start_page;
    made.end_page = pending.end_page;
    made.page_count = static_cast<std::uint64_t>(pending.end_page) - pending.start_page + 1;
    made.created_at = checkpoint->created_at;
    made.updated_at = checkpoint->updated_at;
    made.status = PreviewSessionStatus::preparing;
    made.history_id = checkpoint->history_id;
    manifest = std::move(made);
  }
  if (auto removed = remove_tree(*dir, "Failed to discard preview draft: {}"); !removed)
    return std::move(removed).error();
  return std::move(manifest).value();
}

bool is_snapshot_staging_name(std::string_view name) {
  for (const std::string_view kind : {"draft", "committed", "working"}) {
    for (const std::string_view role : {"next", "previous"}) {
      if (kind == "working" && role == "previous")
        continue;
      const std::string head = staging_name(kind, role, "");
      if (!name.starts_with(head))
        continue;
      // The token as uuid::new_v4 writes it, and nothing else.
      const std::string_view token = name.substr(head.size());
      const auto parsed = uuid::parse(token);
      return parsed && *parsed == token;
    }
  }
  return false;
}

void remove_abandoned_snapshot_folders(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> abandoned;
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (is_snapshot_staging_name(it->path().filename().string()) &&
        it->symlink_status(type_ec).type() == fs::file_type::directory)
      abandoned.push_back(it->path());
  }
  for (const auto& path : abandoned)
    (void)remove_all_side_by_side(path);
}

}  // namespace nimbrel::preview
