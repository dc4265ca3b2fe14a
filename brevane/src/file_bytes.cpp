#include "file_bytes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace brevane {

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
