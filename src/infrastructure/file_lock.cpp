#include "infrastructure/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace nimbrel {
namespace {

// A folder is locked through a read-only descriptor of it, a file through a
// read-write one. O_NONBLOCK: a FIFO in the lock file's place must not make
// the open wait for a writer.
int open_lock_file(const std::filesystem::path& path, bool create) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0)
    return fd;
  if (errno != ENOTDIR && !(errno == ENOENT && create))
    return -1;
  return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0), 0644);
}

int lock_operation(LockMode mode) {
  return mode == LockMode::shared ? LOCK_SH : LOCK_EX;
}

}  // namespace

FileLock::~FileLock() {
  release();
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), remove_on_release_(other.remove_on_release_) {
  other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    remove_on_release_ = other.remove_on_release_;
    other.fd_ = -1;
  }
  return *this;
}

void FileLock::release() {
  if (fd_ < 0)
    return;
  // Removed while still held, so nobody locks the file between the two.
  if (remove_on_release_)
    ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

Result<FileLock, std::error_code> wait_for_lock(const std::filesystem::path& path, LockMode mode) {
  const int fd = open_lock_file(path, true);
  if (fd < 0)
    return fail(std::error_code(errno, std::generic_category()));
  while (::flock(fd, lock_operation(mode)) != 0) {
    if (errno == EINTR)
      continue;
    const std::error_code error(errno, std::generic_category());
    ::close(fd);
    return fail(error);
  }
  return FileLock(fd, path);
}

Result<FileLock, std::error_code> wait_for_lock_at_most(const std::filesystem::path& path,
                                                        LockMode mode,
                                                        std::chrono::milliseconds limit) {
  const int fd = open_lock_file(path, true);
  if (fd < 0)
    return fail(std::error_code(errno, std::generic_category()));
  // flock has no timeout of its own: asked again every few milliseconds,
  // which costs nothing next to the work a holder does.
  constexpr std::chrono::milliseconds kPoll{5};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::flock(fd, lock_operation(mode) | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR)
      continue;
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return fail(std::error_code(error, std::generic_category()));
    }
    std::this_thread::sleep_for(kPoll);
  }
  return FileLock(fd, path);
}

std::optional<FileLock> try_lock(const std::filesystem::path& path, LockMode mode, bool create) {
  const int fd = open_lock_file(path, create);
  if (fd < 0)
    return std::nullopt;
  while (::flock(fd, lock_operation(mode) | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    ::close(fd);
    return std::nullopt;
  }
  return FileLock(fd, path);
}

bool is_locked(const std::filesystem::path& path) {
  const int fd = open_lock_file(path, false);
  if (fd < 0)
    return false;
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  const bool held = result != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace nimbrel
