// Loaded into a program under test with LD_PRELOAD: statvfs of a path inside
// the folder named by NIMBREL_TEST_FULL_DISK reports no space left for the
// caller, as on a full disk; every other call is the system's. Lets a test
// drive the disk check's failure without filling a file system.
#include <dlfcn.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <cstring>

namespace {

bool is_full(const char* path) {
  static const char* const folder = std::getenv("NIMBREL_TEST_FULL_DISK");
  if (folder == nullptr || path == nullptr)
    return false;
  const std::size_t length = std::strlen(folder);
  return std::strncmp(path, folder, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

template <typename Stats>
int reported(const char* path, Stats* stats, int result) {
  if (result == 0 && is_full(path)) {
    stats->f_bavail = 0;
    stats->f_favail = 0;
  }
  return result;
}

}  // namespace

extern "C" int statvfs(const char* path, struct statvfs* stats) {
  static const auto next =
      reinterpret_cast<int (*)(const char*, struct statvfs*)>(dlsym(RTLD_NEXT, "statvfs"));
  return reported(path, stats, next(path, stats));
}

extern "C" int statvfs64(const char* path, struct statvfs64* stats) {
  static const auto next =
      reinterpret_cast<int (*)(const char*, struct statvfs64*)>(dlsym(RTLD_NEXT, "statvfs64"));
  return reported(path, stats, next(path, stats));
}
