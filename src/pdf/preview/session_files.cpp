#include "pdf/preview/session_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "infrastructure/atomic_file.hpp"

namespace nimbrel::preview {
namespace {

AtomicWriteOptions preview_write_options(bool is_json) {
  AtomicWriteOptions options;
  options.sync = true;
  options.describe_failure = [is_json](AtomicWriteStep step, const std::string& message) {
    switch (step) {
      case AtomicWriteStep::create_temp:
        return AppError::file(fmt::format("Failed to create preview temp file: {}", message));
      case AtomicWriteStep::write:
        return is_json ? AppError::internal(
                             fmt::format("Failed to serialize preview data: {}", message))
                       : AppError::file(fmt::format("Failed to write preview data: {}", message));
      case AtomicWriteStep::sync:
        return AppError::file(fmt::format("Failed to sync preview data: {}", message));
      case AtomicWriteStep::rename:
        break;
    }
    return AppError::file(fmt::format("Failed to persist preview data: {}", message));
  };
  return options;
}

// The target's folder, made when missing.
AppResult<void> prepare_folder(const std::filesystem::path& target) {
  const auto parent = target.parent_path();
  if (parent.empty() || target.filename().empty())
    return AppError::file("Invalid preview output path");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec)
    return AppError::file(fmt::format("Failed to create preview directory: {}", ec.message()));
  return {};
}

AppResult<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                             bool is_json) {
  if (auto folder = prepare_folder(target); !folder)
    return folder;
  return write_file_atomic(target, bytes, preview_write_options(is_json));
}

}  // namespace

AppResult<void> write_json_text_atomic(const std::filesystem::path& target,
                                       std::string_view json_text) {
  return write_atomic(target, json_text, true);
}

PreviewFileBatch::PreviewFileBatch() : batch_(preview_write_options(true)) {}

AppResult<void> PreviewFileBatch::stage_json_text(const std::filesystem::path& target,
                                                  std::string_view json_text) {
  if (auto folder = prepare_folder(target); !folder)
    return folder;
  return batch_.stage(target, json_text);
}

AppResult<void> PreviewFileBatch::commit() {
  return batch_.commit();
}

AppResult<void> write_bytes_atomic(const std::filesystem::path& target, std::string_view bytes) {
  return write_atomic(target, bytes, false);
}

Result<std::string, std::error_code> read_own_session_file(const std::filesystem::path& path,
                                                           std::size_t max_bytes) {
  const auto failure = [](int error) { return std::error_code(error, std::generic_category()); };
  // Not blocked by a FIFO planted at the name: opened without waiting.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return failure(errno);
  std::string bytes;
  int error = 0;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    error = EINVAL;
  } else if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    error = EFBIG;
  } else {
    // One byte past the size: a file that grew meanwhile is read to its end,
    // up to one byte past the limit.
    bytes.resize(std::min(static_cast<std::size_t>(info.st_size), max_bytes) + 1);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto got = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0) {
        error = errno;
        break;
      }
      if (got == 0)
        break;
      done += static_cast<std::size_t>(got);
      if (done == bytes.size() && done <= max_bytes)
        bytes.resize(std::min(max_bytes + 1, done * 2));
    }
    if (error == 0 && done > max_bytes)
      error = EFBIG;
    bytes.resize(done);
  }
  ::close(fd);
  if (error != 0)
    return failure(error);
  return bytes;
}

}  // namespace nimbrel::preview
