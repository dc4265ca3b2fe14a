#pragma once
// A small file system of its own (tmpfs of a given size) mounted over a
// folder for a test's life: what a full disk does to a write is seen on a
// real file system. Mounting needs root; a test without it skips.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace nimbrel::testing {

class SmallDisk {
 public:
  // Mounts over `at` (created when missing; what it held is hidden).
  SmallDisk(const std::filesystem::path& at, const std::string& size) : at_(at) {
    std::filesystem::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_)
      ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Whether this machine lets a test mount one.
  static bool available() {
    const auto probe = std::filesystem::temp_directory_path() /
                       ("nimbrel-small-disk-" + std::to_string(::getpid()));
    bool mounted = false;
    {
      SmallDisk disk(probe, "64k");
      mounted = disk.mounted();
    }
    std::error_code ec;
    std::filesystem::remove(probe, ec);
    return mounted;
  }

  // Fills the file system up to `blocks` free blocks; false when fewer are free.
  bool leave_free(std::uint64_t blocks) {
    struct statvfs info {};
    if (::statvfs(at_.c_str(), &info) != 0 || info.f_bavail < blocks)
      return false;
    const int fd = ::open((at_ / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
      return false;
    const auto size = static_cast<off_t>((info.f_bavail - blocks) * info.f_frsize);
    const bool filled = size == 0 || ::posix_fallocate(fd, 0, size) == 0;
    ::close(fd);
    return filled;
  }
  void free_all() {
    std::error_code ec;
    std::filesystem::remove(at_ / "filler", ec);
  }
  // A new size, the files kept.
  bool resize(const std::string& size) {
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace nimbrel::testing
