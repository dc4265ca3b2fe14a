#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

namespace brevane {
namespace {

// Of the usual 255-byte name limit, 12 go to the dot, the random part and ".tmp".
constexpr size_t kMaxKeptNameBytes = 200;

std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

// What mkstemps puts in place of XXXXXX.
bool is_random_part(std::string_view text) {
  if (text.size() != 6) {
    return false;
  }
  for (const char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) {
      return false;
    }
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The new temporary from `pattern`, locked, and still the file the name
// names: a clean-up may have removed it between its creation and the lock
// (it was not locked yet), and then another is made.
int create_locked_temporary(const std::string& pattern, std::vector<char>& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name.assign(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemps(name.data(), 4);
    if (fd < 0) {
      return -1;
    }
    int locked = 0;
    do {
      locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat opened {};
    struct stat named {};
    if (locked == 0 && ::fstat(fd, &opened) == 0 && ::stat(name.data(), &named) == 0 &&
        same_file(opened, named)) {
      return fd;
    }
    const int error = errno;
    ::close(fd);
    if (locked != 0) {
      ::unlink(name.data());
      errno = error;
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

// A temporary beside the book, written, flushed and locked.
struct Temporary {
  std::vector<char> name;
  int lock_fd = -1;
};

// Writes `data` to a new temporary named after `target_name` in `folder`.
// On failure nothing is left behind.
std::error_code write_temporary(const std::filesystem::path& folder, const std::string& target_name,
                                std::string_view data, Temporary& temp) {
  // A hidden name beside the target, so the rename never crosses file systems.
  // Only the start of a long name is kept, with its extension (which tells
  // an abandoned book's temporary): the additions must not push a name that
  // fits the file system over its limit.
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
  std::string temp_name(".");
  temp_name += base;
  temp_name += ".XXXXXX.tmp";
  const std::string pattern = (folder / temp_name).string();
  const int fd = create_locked_temporary(pattern, temp.name);
  if (fd < 0) {
    const std::error_code failure = last_error();
    temp.name.clear();  // nothing of ours to remove
    return failure;
  }
  // The lock lives in the open file, so a second descriptor of it keeps the
  // lock past the close below (which reports deferred write errors) until
  // the temporary is renamed or removed.
  temp.lock_fd = ::dup(fd);
  std::error_code failure;
  if (temp.lock_fd < 0) {
    failure = last_error();
  }
  const char* cursor = data.data();
  size_t left = data.size();
  while (left > 0 && !failure) {
    const ssize_t written = ::write(fd, cursor, left);
    if (written < 0) {
      if (errno != EINTR) {
        failure = last_error();
      }
      continue;
    }
    cursor += written;
    left -= static_cast<size_t>(written);
  }
  // mkstemps creates the file readable by its owner only; a book is an
  // ordinary document. (Reading the umask would mean changing it, which races
  // with other threads.)
  if (!failure && ::fchmod(fd, 0644) != 0) {
    failure = last_error();
  }
  if (!failure && ::fsync(fd) != 0) {
    failure = last_error();
  }
  if (::close(fd) != 0 && !failure) {
    failure = last_error();
  }
  return failure;
}

// Removes the temporary unless it was renamed, and drops its lock.
void release_temporary(Temporary& temp, bool renamed) {
  if (!renamed && !temp.name.empty()) {
    ::unlink(temp.name.data());
  }
  if (temp.lock_fd >= 0) {
    ::close(temp.lock_fd);
  }
}

// Makes a rename durable; a failure here no longer endangers data.
void sync_folder(const std::filesystem::path& folder) {
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view data,
                               RenameFunction rename_file) {
  if (rename_file == nullptr) {
    rename_file = &std::rename;
  }
  const std::filesystem::path folder = folder_of(target);
  Temporary temp;
  std::error_code failure = write_temporary(folder, target.filename().string(), data, temp);
  if (!failure && rename_file(temp.name.data(), target.c_str()) != 0) {
    failure = last_error();
  }
  release_temporary(temp, !failure);
  if (failure) {
    return BookBuilderError::io(failure);
  }
  sync_folder(folder);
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

Result<std::filesystem::path> write_new_file_atomic(
    const std::filesystem::path& folder, std::string_view data, const NameForAttempt& name_for,
    std::string_view own_name, RenameFunction rename_new, const BeforeRename& before_rename) {
  if (rename_new == nullptr) {
    rename_new = &rename_no_replace;
  }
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
  Temporary temp;
  std::error_code failure = write_temporary(folder, name_for(first), data, temp);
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
      if (auto noted = before_rename(std::filesystem::path(temp.name.data()), target); !noted) {
        release_temporary(temp, false);
        return std::move(noted).error();
      }
    }
    int renamed = 0;
    if (taken) {
      renamed = std::rename(temp.name.data(), target.c_str());
    } else {
      renamed = rename_new(temp.name.data(), target.c_str());
    }
    if (renamed == 0) {
      written = target;
    } else if (errno != EEXIST) {
      failure = last_error();
    }
  }
  release_temporary(temp, !failure);
  if (failure) {
    return BookBuilderError::io(failure);
  }
  sync_folder(folder);
  return written;
}

void remove_abandoned_book_temporaries(const std::filesystem::path& folder) {
  constexpr std::string_view kTail = ".tmp";
  constexpr std::string_view kBook = ".epub.";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "." + a name of at least one byte + ".epub." + six + ".tmp"
    if (name.size() < 1 + 1 + kBook.size() + 6 + kTail.size() || name.front() != '.' ||
        !name.ends_with(kTail)) {
      continue;
    }
    const std::string_view rest = std::string_view(name).substr(0, name.size() - kTail.size());
    if (!is_random_part(rest.substr(rest.size() - 6)) ||
        !rest.substr(0, rest.size() - 6).ends_with(kBook)) {
      continue;
    }
    const std::string path = it->path().string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    struct stat opened {};
    struct stat named {};
    // A running write holds the lock; a file that is no longer the one
    // opened (renamed away, another in its place) is not this one to remove.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
        S_ISREG(opened.st_mode) && ::lstat(path.c_str(), &named) == 0 && same_file(opened, named)) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
}

}  // namespace brevane
