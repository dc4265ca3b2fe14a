#pragma once
// Advisory locks (flock(2)) on a file or a folder. A lock lives in an open
// descriptor: it ends with its FileLock, and the kernel drops it when the
// process dies, however it dies, so a lock that nobody holds means that no
// running work, in this process or any other, owns what it guards. Each
// FileLock opens a descriptor of its own, so two threads of one process
// exclude each other as two processes do.

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "infrastructure/result.hpp"

namespace nimbrel {

enum class LockMode { shared, exclusive };

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // An exclusive holder may remove the lock file as it lets go: nobody can be
  // waiting on that file for a reason of its own (see the callers).
  void remove_file_on_release() { remove_on_release_ = true; }

 private:
  friend Result<FileLock, std::error_code> wait_for_lock(const std::filesystem::path&, LockMode);
  friend std::optional<FileLock> try_lock(const std::filesystem::path&, LockMode, bool);
  friend Result<FileLock, std::error_code> wait_for_lock_at_most(const std::filesystem::path&,
                                                                 LockMode,
                                                                 std::chrono::milliseconds);
  FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void release();

  int fd_ = -1;
  std::filesystem::path path_;
  bool remove_on_release_ = false;
};

// Waits until the lock on `path` is granted. A missing file is created (its
// folder must exist); a folder is locked as it is.
Result<FileLock, std::error_code> wait_for_lock(const std::filesystem::path& path, LockMode mode);

// wait_for_lock that gives up after `limit`: then the error is
// std::errc::operation_would_block (someone else still holds the lock).
Result<FileLock, std::error_code> wait_for_lock_at_most(const std::filesystem::path& path,
                                                        LockMode mode,
                                                        std::chrono::milliseconds limit);

// The lock on `path` at once, or none: another holder has it, or the file
// cannot be opened (or, without `create`, is not there).
std::optional<FileLock> try_lock(const std::filesystem::path& path, LockMode mode,
                                 bool create = true);

// Whether some holder keeps a lock on `path`; a path that is not there is
// not locked. Creates nothing.
bool is_locked(const std::filesystem::path& path);

}  // namespace nimbrel
