#include "file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace brevane {
namespace {

std::error_code system_error(int error) {
  return {error, std::generic_category()};
}

// 0 when the open `fd` is a regular file within the bound, made blocking
// again (it was opened without waiting, for the check); else the error.
int check_opened(int fd, size_t max_bytes, struct stat& info) {
  if (::fstat(fd, &info) != 0) {
    return errno;
  }
  if (!S_ISREG(info.st_mode)) {
    return EINVAL;
  }
  if (static_cast<uint64_t>(info.st_size) > max_bytes) {
    return EFBIG;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return errno;
  }
  return 0;
}

// Reads the open `fd` whole when it is a regular file within the bound; it
// is closed either way.
std::error_code read_opened(int fd, size_t max_bytes, std::string& out) {
  out.clear();
  struct stat info {};
  int error = check_opened(fd, max_bytes, info);
  if (error == 0) {
    // One byte past the size: a file that grew meanwhile is read to its end,
    // up to one byte past the limit.
    out.resize(std::min(static_cast<size_t>(info.st_size), max_bytes) + 1);
    size_t done = 0;
    while (done < out.size()) {
      const auto got = ::read(fd, out.data() + done, out.size() - done);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        error = errno;
        break;
      }
      if (got == 0) {
        break;
      }
      done += static_cast<size_t>(got);
      if (done == out.size() && done <= max_bytes) {
        out.resize(std::min(max_bytes + 1, done * 2));
      }
    }
    if (error == 0 && done > max_bytes) {
      error = EFBIG;
    }
    out.resize(error == 0 ? done : 0);
  }
  ::close(fd);
  return error == 0 ? std::error_code() : system_error(error);
}

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}  // namespace

std::error_code read_regular_file(const std::filesystem::path& path, size_t max_bytes,
                                  std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), kReadFlags);
  if (fd < 0) {
    return system_error(errno);
  }
  return read_opened(fd, max_bytes, out);
}

namespace {

// The parts of `relative` ("." and empty ones skipped); EPERM for a "..".
std::error_code split_parts(std::string_view relative, std::vector<std::string>& parts) {
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view part = relative.substr(start, end - start);
    start = end + 1;
    if (part == "..") {
      return system_error(EPERM);
    }
    if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
  }
  return {};
}

// Opens the folders of `parts` below `folder` one from the other, none
// through a link; `at` is the last one's, the caller's to close.
std::error_code open_parts(const std::filesystem::path& folder,
                           const std::vector<std::string>& parts, size_t count, int& at) {
  at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) {
    return system_error(errno);
  }
  for (size_t i = 0; i < count; ++i) {
    const int next =
        ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    struct stat info {};
    // A link in a folder's place is refused as ENOTDIR: told apart from a
    // file there (nothing below it), it is the link it is.
    if (next < 0 && error == ENOTDIR &&
        ::fstatat(at, parts[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      error = ELOOP;
    }
    ::close(at);
    at = next;
    if (next < 0) {
      return system_error(error);
    }
  }
  return {};
}

}  // namespace

std::error_code read_regular_file_beneath(const std::filesystem::path& folder,
                                          std::string_view relative, size_t max_bytes,
                                          std::string& out) {
  out.clear();
  std::vector<std::string> parts;
  if (const auto error = split_parts(relative, parts)) {
    return error;
  }
  if (parts.empty()) {
    return system_error(EINVAL);
  }
  int at = -1;
  if (const auto error = open_parts(folder, parts, parts.size() - 1, at)) {
    return error;
  }
  const auto read = read_regular_file_at(at, parts.back(), max_bytes, out);
  ::close(at);
  return read;
}

std::error_code open_folder_beneath(const std::filesystem::path& folder, std::string_view relative,
                                    int& fd) {
  std::vector<std::string> parts;
  if (const auto error = split_parts(relative, parts)) {
    return error;
  }
  return open_parts(folder, parts, parts.size(), fd);
}

std::error_code read_regular_file_at(int folder_fd, const std::string& name, size_t max_bytes,
                                     std::string& out) {
  out.clear();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return system_error(EPERM);
  }
  const int fd = ::openat(folder_fd, name.c_str(), kReadFlags);
  if (fd < 0) {
    return system_error(errno);
  }
  return read_opened(fd, max_bytes, out);
}

std::error_code open_regular_file(const std::filesystem::path& path, size_t max_bytes, int& fd) {
  fd = ::open(path.c_str(), kReadFlags);
  if (fd < 0) {
    return system_error(errno);
  }
  struct stat info {};
  if (const int error = check_opened(fd, max_bytes, info)) {
    ::close(fd);
    fd = -1;
    return system_error(error);
  }
  return {};
}

bool is_foreign_entry(const std::error_code& error) {
  return error.category() == std::generic_category() &&
         (error.value() == ELOOP || error.value() == EINVAL || error.value() == EPERM);
}

bool read_all(std::istream& stream, std::string& out) {
  out.clear();
  if (!stream) {
    return false;
  }
  std::array<char, 1 << 16> buffer;
  while (stream.read(buffer.data(), buffer.size()) || stream.gcount() > 0) {
    out.append(buffer.data(), static_cast<size_t>(stream.gcount()));
    if (stream.eof()) {
      break;
    }
  }
  return !stream.bad() && stream.eof();
}

std::error_code read_file_bytes(const std::filesystem::path& path, std::string& out) {
  out.clear();
  // Plain read: the reader itself, for files that are not the data folder's.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {errno, std::generic_category()};
  }
  std::array<char, 1 << 16> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const std::error_code error(errno, std::generic_category());
      ::close(fd);
      return error;
    }
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace brevane
