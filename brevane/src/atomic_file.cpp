#include "atomic_file.hpp"

#include <fcntl.h>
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

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view data,
                               RenameFunction rename_file) {
  if (rename_file == nullptr) {
    rename_file = &std::rename;
  }
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // A hidden name beside the target, so the rename never crosses file systems.
  // Only the start of a long name is kept: the additions must not push a
  // name that fits the file system over its limit.
  std::string base = target.filename().string();
  if (base.size() > kMaxKeptNameBytes) {
    size_t cut = kMaxKeptNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) {
      --cut;  // not inside a UTF-8 sequence
    }
    base.resize(cut);
  }
  std::string temp_name(".");
  temp_name += base;
  temp_name += ".XXXXXX.tmp";
  const std::string pattern = (folder / temp_name).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemps(name.data(), 4);
  if (fd < 0) {
    return BookBuilderError::io(last_error());
  }
  std::error_code failure;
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
  if (!failure && rename_file(name.data(), target.c_str()) != 0) {
    failure = last_error();
  }
  if (failure) {
    ::unlink(name.data());
    return BookBuilderError::io(failure);
  }
  // Make the rename itself durable; a failure here no longer endangers data.
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace brevane
