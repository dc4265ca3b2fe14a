#include "atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "file_bytes.hpp"

namespace brevane {
namespace {

// Of the usual 255-byte name limit, 12 go to the dot, the random part and ".tmp".
constexpr size_t kMaxKeptNameBytes = 200;

constexpr std::string_view kRandomPrefix = ".tmp";
constexpr std::size_t kRandomLength = 6;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::mutex g_hook_mutex;
RenameHook g_rename_hook;

// The rename a write makes, or the test's in its place.
int do_rename(const char* from, const char* to, int (*rename_file)(const char*, const char*)) {
  RenameHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_rename_hook;
  }
  return hook ? hook(from, to) : rename_file(from, to);
}

std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

// What mkstemps puts in place of XXXXXX.
bool is_random_part(std::string_view text) {
  return text.size() == kRandomLength &&
         text.find_first_not_of(kAlphabet) == std::string_view::npos;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// ".{name}.XXXXXX.tmp" for `target_name`. Only the start of a long name is
// kept, with its extension (which tells an abandoned book's temporary): the
// additions must not push a name that fits the file system over its limit.
std::string after_target_pattern(const std::string& target_name) {
  std::string base = target_name;
  if (base.size() > kMaxKeptNameBytes) {
    const std::string extension = std::filesystem::path(base).extension().string();
    const bool keep_extension = extension.size() < kMaxKeptNameBytes / 2;
    size_t cut = kMaxKeptNameBytes - (keep_extension ? extension.size() : 0);
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) {
      --cut;  // not inside a UTF-8 sequence
    }
    base.resize(cut);
    if (keep_extension) {
      base += extension;
    }
  }
  return "." + base + ".XXXXXX.tmp";
}

// Opens the temporary `name` names the way `kind` creates it: exclusively
// (EEXIST when it is there), or created or taken over for target_tmp.
int open_temporary(TemporaryName kind, std::string& name) {
  switch (kind) {
    case TemporaryName::after_target: {
      std::vector<char> buffer(name.begin(), name.end());
      buffer.push_back('\0');
      const int fd = ::mkstemps(buffer.data(), 4);
      name.assign(buffer.data());
      return fd;
    }
    case TemporaryName::random: {
      const auto folder_end = name.size() - kRandomPrefix.size() - kRandomLength;
      name.replace(folder_end, std::string::npos, random_temporary_name());
      return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    case TemporaryName::target_tmp:
      return ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  }
  errno = EINVAL;
  return -1;
}

// The new temporary for `target`, locked, and still the file its name names:
// a clean-up may have removed it between its creation and the lock (it was
// not locked yet), and then another is made. A target_tmp temporary is
// emptied once it is locked, so that a second write of the same target
// never cuts into the bytes of a first that still runs.
int create_locked_temporary(const std::filesystem::path& target, TemporaryName kind,
                            std::filesystem::path& temp) {
  const std::filesystem::path folder = folder_of(target);
  const std::string file_name = target.filename().string();
  std::string pattern;
  switch (kind) {
    case TemporaryName::after_target:
      pattern = (folder / after_target_pattern(file_name)).string();
      break;
    case TemporaryName::random:
      pattern = (folder / std::string(kRandomPrefix.size() + kRandomLength, 'X')).string();
      break;
    case TemporaryName::target_tmp:
      pattern = (folder / (file_name + ".tmp")).string();
      break;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = pattern;
    const int fd = open_temporary(kind, name);
    if (fd < 0) {
      if (errno == EEXIST && kind == TemporaryName::random) {
        continue;
      }
      return -1;
    }
    int locked = 0;
    do {
      locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat opened {};
    struct stat named {};
    if (locked == 0 && ::fstat(fd, &opened) == 0 && ::stat(name.c_str(), &named) == 0 &&
        same_file(opened, named) &&
        (kind != TemporaryName::target_tmp || ::ftruncate(fd, 0) == 0)) {
      temp = name;
      return fd;
    }
    const int error = errno;
    ::close(fd);
    if (locked != 0) {
      ::unlink(name.c_str());
      errno = error;
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

// A temporary beside its target, written and (as the options ask) flushed,
// with a second descriptor that holds its lock.
struct Temporary {
  std::filesystem::path name;
  int lock_fd = -1;
};

// Writes what `fill` writes to a new temporary for `target`. On failure
// nothing is left behind, unless the options keep the temporary.
std::optional<AtomicWriteFailure> write_temporary(const std::filesystem::path& target,
                                                  const FillTemporary& fill,
                                                  const AtomicWriteOptions& options,
                                                  Temporary& temp) {
  const auto failed = [&](AtomicWriteStep step, std::error_code error) {
    return AtomicWriteFailure{step, error, target, temp.name};
  };
  if (target.filename().empty()) {
    return failed(AtomicWriteStep::create_temp, std::make_error_code(std::errc::is_a_directory));
  }
  const int fd = create_locked_temporary(target, options.temporary, temp.name);
  if (fd < 0) {
    return failed(AtomicWriteStep::create_temp, last_error());
  }
  // The lock lives in the open file, so a second descriptor of it keeps the
  // lock past the close below (which reports deferred write errors) until
  // the temporary is renamed or removed.
  temp.lock_fd = ::dup(fd);
  std::optional<AtomicWriteFailure> failure;
  if (temp.lock_fd < 0) {
    failure = failed(AtomicWriteStep::create_temp, last_error());
  }
  if (!failure) {
    if (const int error = fill(fd); error != 0) {
      failure = failed(AtomicWriteStep::write, std::error_code(error, std::system_category()));
    }
  }
  // The exclusive names are created readable by their owner only. (Reading
  // the umask would mean changing it, which races with other threads.)
  if (!failure && options.permissions && ::fchmod(fd, *options.permissions) != 0) {
    failure = failed(AtomicWriteStep::write, last_error());
  }
  if (!failure && options.flush_file && ::fsync(fd) != 0) {
    failure = failed(AtomicWriteStep::sync, last_error());
  }
  // A deferred write error surfaces here.
  if (::close(fd) != 0 && !failure) {
    failure =
        failed(options.flush_file ? AtomicWriteStep::sync : AtomicWriteStep::write, last_error());
  }
  return failure;
}

// The fill that writes `data` whole.
FillTemporary writing(std::string_view data) {
  return [data](int fd) { return write_all(fd, data); };
}

// Removes the temporary unless it was renamed (or is to be kept), and drops
// its lock.
void release_temporary(Temporary& temp, bool renamed, const AtomicWriteOptions& options) {
  if (!renamed && !temp.name.empty() && !options.keep_temporary_on_failure) {
    ::unlink(temp.name.c_str());
  }
  if (temp.lock_fd >= 0) {
    ::close(temp.lock_fd);
    temp.lock_fd = -1;
  }
}

// Makes a rename durable; a failure here no longer endangers data.
void sync_folder(const std::filesystem::path& folder) {
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

// Whether `name` is a book's temporary: "." + a name of at least one byte +
// ".epub." + six + ".tmp".
bool is_book_temporary_name(std::string_view name) {
  constexpr std::string_view kTail = ".tmp";
  constexpr std::string_view kBook = ".epub.";
  if (name.size() < 1 + 1 + kBook.size() + kRandomLength + kTail.size() || name.front() != '.' ||
      !name.ends_with(kTail)) {
    return false;
  }
  const std::string_view rest = name.substr(0, name.size() - kTail.size());
  return is_random_part(rest.substr(rest.size() - kRandomLength)) &&
         rest.substr(0, rest.size() - kRandomLength).ends_with(kBook);
}

void remove_abandoned(const std::filesystem::path& folder, bool (*is_temporary)(std::string_view)) {
  // readdir itself: a session's pages folder holds thousands of names, and
  // only the few temporaries need more than a look at the name.
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return;
  }
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temporary(entry->d_name)) {
      continue;
    }
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    struct stat opened {};
    struct stat named {};
    // A running write holds the lock; a file that is no longer the one
    // opened (renamed away, another in its place) is not this one to remove.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
        S_ISREG(opened.st_mode) &&
        ::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(opened, named)) {
      ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace

std::string random_temporary_name() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name(kRandomPrefix);
  for (std::size_t i = 0; i < kRandomLength; ++i) {
    name += kAlphabet[pick(generator)];
  }
  return name;
}

bool is_random_temporary_name(std::string_view name) {
  return name.starts_with(kRandomPrefix) && is_random_part(name.substr(kRandomPrefix.size()));
}

std::optional<AtomicWriteFailure> replace_file(const std::filesystem::path& target,
                                               std::string_view data,
                                               const AtomicWriteOptions& options) {
  return replace_file_with(target, writing(data), options);
}

std::optional<AtomicWriteFailure> replace_file_with(const std::filesystem::path& target,
                                                    const FillTemporary& fill,
                                                    const AtomicWriteOptions& options) {
  Temporary temp;
  std::optional<AtomicWriteFailure> failure = write_temporary(target, fill, options, temp);
  if (!failure && do_rename(temp.name.c_str(), target.c_str(), &std::rename) != 0) {
    failure = AtomicWriteFailure{AtomicWriteStep::rename, last_error(), target, temp.name};
  }
  release_temporary(temp, !failure, options);
  if (!failure && options.flush_folder) {
    sync_folder(folder_of(target));
  }
  return failure;
}

std::vector<int> flush_files_to_disk(const std::vector<std::filesystem::path>& files) {
  // Flushes wait on the disk, not the processor: several at once let the
  // disk's cache flushes serve more than one file each.
  constexpr std::size_t kHelpers = 8;
  std::vector<int> errors(files.size(), 0);
  std::atomic<std::size_t> next{0};
  const auto flush_some = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      // Plain read: nothing is read, the file this write made is opened to be flushed.
      const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0) {
        errors[i] = errno;
      }
      if (fd >= 0) {
        ::close(fd);
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < std::min(kHelpers, files.size()); ++i) {
      helpers.emplace_back(flush_some);
    }
    flush_some();
  }
  return errors;
}

AtomicWriteBatch::AtomicWriteBatch(AtomicWriteOptions options) : options_(options) {}

AtomicWriteBatch::~AtomicWriteBatch() {
  for (const Staged& staged : staged_) {
    ::unlink(staged.temp.c_str());
  }
}

std::optional<AtomicWriteFailure> AtomicWriteBatch::stage(const std::filesystem::path& target,
                                                          std::string_view data) {
  // The flush waits for the commit, where all of them go side by side.
  AtomicWriteOptions staging = options_;
  staging.flush_file = false;
  Temporary temp;
  std::optional<AtomicWriteFailure> failure = write_temporary(target, writing(data), staging, temp);
  release_temporary(temp, !failure, staging);
  if (!failure) {
    staged_.push_back({target, temp.name});
  }
  return failure;
}

std::optional<AtomicWriteFailure> AtomicWriteBatch::commit() {
  std::vector<Staged> staged = std::move(staged_);
  staged_.clear();
  std::vector<int> flush_errors(staged.size(), 0);
  if (options_.flush_file) {
    std::vector<std::filesystem::path> temps;
    temps.reserve(staged.size());
    for (const Staged& file : staged) {
      temps.push_back(file.temp);
    }
    flush_errors = flush_files_to_disk(temps);
  }
  std::vector<std::filesystem::path> folders;
  std::optional<AtomicWriteFailure> failure;
  std::size_t placed = 0;
  for (; placed < staged.size(); ++placed) {
    const Staged& file = staged[placed];
    if (flush_errors[placed] != 0) {
      failure = AtomicWriteFailure{AtomicWriteStep::sync,
                                   std::error_code(flush_errors[placed], std::system_category()),
                                   file.target, file.temp};
      break;
    }
    if (do_rename(file.temp.c_str(), file.target.c_str(), &std::rename) != 0) {
      failure = AtomicWriteFailure{AtomicWriteStep::rename, last_error(), file.target, file.temp};
      break;
    }
    if (auto folder = folder_of(file.target);
        std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(std::move(folder));
    }
  }
  if (!options_.keep_temporary_on_failure) {
    for (std::size_t i = placed; i < staged.size(); ++i) {
      ::unlink(staged[i].temp.c_str());
    }
  }
  if (options_.flush_folder) {
    for (const auto& folder : folders) {
      sync_folder(folder);
    }
  }
  return failure;
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view data) {
  if (const auto failure = replace_file(target, data)) {
    return BookBuilderError::io(failure->error);
  }
  return {};
}

int rename_no_replace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return -1;
  }
  // A file system without it: a hard link refuses a taken name as well.
  if (::link(from, to) == 0) {
    ::unlink(from);
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP) {
    return -1;
  }
  // Nor hard links (some network and foreign file systems): only the check
  // just before the rename is left.
  struct stat taken {};
  if (::lstat(to, &taken) == 0) {
    errno = EEXIST;
    return -1;
  }
  return std::rename(from, to);
}

Result<std::filesystem::path> write_new_file_atomic(const std::filesystem::path& folder,
                                                    std::string_view data,
                                                    const NameForAttempt& name_for,
                                                    std::string_view own_name,
                                                    const BeforeRename& before_rename,
                                                    const KeepRefusedTemporary& keep) {
  // The own file, when it is one of the names, keeps the book where it was.
  unsigned first = 1;
  if (!own_name.empty()) {
    for (unsigned attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
      const std::string name = name_for(attempt);
      if (name.empty()) {
        break;
      }
      if (name == own_name) {
        first = attempt;
        break;
      }
    }
  }
  const AtomicWriteOptions options;
  Temporary temp;
  std::error_code failure;
  if (const auto written =
          write_temporary(folder / name_for(first), writing(data), options, temp)) {
    failure = written->error;
  }
  std::filesystem::path written;
  for (unsigned attempt = first; !failure && written.empty(); ++attempt) {
    const std::string name = attempt <= kMaxNameAttempts ? name_for(attempt) : std::string();
    if (name.empty()) {
      failure = std::make_error_code(std::errc::file_exists);
      break;
    }
    const std::filesystem::path target = folder / name;
    struct stat there {};
    const bool taken = ::lstat(target.c_str(), &there) == 0;
    if (taken && name != own_name) {
      continue;
    }
    if (before_rename) {
      if (auto noted = before_rename(temp.name, target); !noted) {
        AtomicWriteOptions refused = options;
        refused.keep_temporary_on_failure = keep && keep();
        release_temporary(temp, false, refused);
        return std::move(noted).error();
      }
    }
    const int renamed =
        do_rename(temp.name.c_str(), target.c_str(), taken ? &std::rename : &rename_no_replace);
    if (renamed == 0) {
      written = target;
    } else if (errno != EEXIST) {
      failure = last_error();
    }
  }
  release_temporary(temp, !failure, options);
  if (failure) {
    return BookBuilderError::io(failure);
  }
  sync_folder(folder);
  return written;
}

void remove_abandoned_temporaries(const std::filesystem::path& folder, TemporaryName kind) {
  switch (kind) {
    case TemporaryName::after_target:
      // Only a book's name tells whose temporary it is.
      remove_abandoned(folder, &is_book_temporary_name);
      return;
    case TemporaryName::random:
      remove_abandoned(folder, &is_random_temporary_name);
      return;
    case TemporaryName::target_tmp:
      // A failed write leaves it on purpose: not swept.
      return;
  }
}

void remove_abandoned_book_temporaries(const std::filesystem::path& folder) {
  remove_abandoned_temporaries(folder, TemporaryName::after_target);
}

void set_rename_hook_for_testing(RenameHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_rename_hook = std::move(hook);
}

}  // namespace brevane
