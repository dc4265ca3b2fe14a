// Loaded into a program under test with LD_PRELOAD: where readdir would hand
// out the entry named by NIMBREL_TEST_UNREADABLE_ENTRY, it fails with EIO
// instead, as on a damaged directory block, and the next call goes on with
// the entry after it. Lets an end-to-end test give the real application a
// folder entry that cannot be read.
#include <dirent.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool is_unreadable(const char* name) {
  static const char* const unreadable = std::getenv("NIMBREL_TEST_UNREADABLE_ENTRY");
  return unreadable != nullptr && std::strcmp(name, unreadable) == 0;
}

template <typename Entry>
Entry* filtered(Entry* entry) {
  if (entry != nullptr && is_unreadable(entry->d_name)) {
    errno = EIO;
    return nullptr;
  }
  return entry;
}

}  // namespace

extern "C" dirent* readdir(DIR* dir) {
  static const auto next = reinterpret_cast<dirent* (*)(DIR*)>(dlsym(RTLD_NEXT, "readdir"));
  return filtered(next(dir));
}

extern "C" dirent64* readdir64(DIR* dir) {
  static const auto next = reinterpret_cast<dirent64* (*)(DIR*)>(dlsym(RTLD_NEXT, "readdir64"));
  return filtered(next(dir));
}
