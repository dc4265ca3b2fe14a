#pragma once
// A small file system of its own (tmpfs of a given size) mounted over a
// folder for a test's life: what a full disk does to a write is seen on a
// real file system. Mounting needs root; without it a test runs itself
// again in a user and mount namespace of its own, where a tmpfs can be
// mounted (rerun_with_own_mounts), and skips only where no such namespace
// can be made.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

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

namespace detail {

// `unshare` run with `tail` after its options; the exit status, -1 when it
// cannot be started. Output into `output` (empty: thrown away).
inline int run_unshared(std::vector<std::string> tail, const std::filesystem::path& output) {
  std::vector<std::string> args{"unshare", "--user", "--map-root-user", "--mount"};
  args.insert(args.end(), tail.begin(), tail.end());
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings{"NIMBREL_TEST_OWN_MOUNTS=1"};
  for (char** e = environ; *e != nullptr; ++e)
    env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& entry : env_strings)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string to = output.empty() ? "/dev/null" : output.string();
  posix_spawn_file_actions_addopen(&actions, 1, to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "unshare", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace detail

// Where SmallDisk cannot mount (no root), runs the current test again, alone,
// in a user and mount namespace of its own, where it can: true when it did,
// its failures then failing this test (with the run's output); false where
// no such namespace can be made, or inside one already.
inline bool rerun_with_own_mounts() {
  if (std::getenv("NIMBREL_TEST_OWN_MOUNTS") != nullptr)
    return false;
  if (detail::run_unshared({"true"}, {}) != 0)
    return false;
  std::error_code ec;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::filesystem::path output =
      std::filesystem::temp_directory_path() /
      ("nimbrel-own-mounts-" + std::to_string(::getpid()) + "-" + test->name());
  const int status = detail::run_unshared(
      {std::filesystem::read_symlink("/proc/self/exe", ec).string(),
       std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
      output);
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(output, ec);
  EXPECT_EQ(status, 0) << "the run in a mount namespace of its own failed:\n" << text.str();
  return true;
}

}  // namespace nimbrel::testing
