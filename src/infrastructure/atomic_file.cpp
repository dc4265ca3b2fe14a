#include "infrastructure/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>

#include "infrastructure/async_runtime.hpp"

namespace nimbrel {
namespace {

std::mutex g_hook_mutex;
RenameHook g_rename_hook;

int do_rename(const char* from, const char* to) {
  RenameHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_rename_hook;
  }
  return hook ? hook(from, to) : std::rename(from, to);
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool is_irregular_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

Result<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(last_error());
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0)
      break;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      const auto error = last_error();
      ::close(fd);
      return fail(error);
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

constexpr std::string_view kTemporaryPrefix = ".tmp";
constexpr std::size_t kTemporaryRandomLength = 6;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

std::string temporary_file_name() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name(kTemporaryPrefix);
  for (std::size_t i = 0; i < kTemporaryRandomLength; ++i)
    name += kAlphabet[pick(generator)];
  return name;
}

bool is_temporary_file_name(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + kTemporaryRandomLength ||
      !name.starts_with(kTemporaryPrefix))
    return false;
  name.remove_prefix(kTemporaryPrefix.size());
  return name.find_first_not_of(kAlphabet) == std::string_view::npos;
}

void remove_abandoned_temporary_files(const std::filesystem::path& folder) {
  // readdir itself: a session's pages folder holds thousands of names, and
  // only the few that start with ".tmp" need more than a look at the name.
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr)
    return;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temporary_file_name(entry->d_name))
      continue;
    struct stat info {};
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
      ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

namespace {

AppError step_error(const AtomicWriteOptions& options, AtomicWriteStep step, std::error_code code) {
  return options.describe_failure ? options.describe_failure(step, code.message())
                                  : AppError::io(code);
}

AppError rename_error(const AtomicWriteOptions& options, const std::filesystem::path& target,
                      std::error_code code) {
  if (options.describe_failure)
    return options.describe_failure(AtomicWriteStep::rename, code.message());
  return AppError::file(
      fmt::format(fmt::runtime(options.rename_error), target.filename().string(), code.message()));
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  const auto folder = target.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// The new, exclusively created temporary file beside `target`.
AppResult<int> create_temporary(const std::filesystem::path& target,
                                const AtomicWriteOptions& options, std::filesystem::path& temp) {
  if (target.filename().empty())
    return AppError::internal(fmt::format("{} has no parent directory", target.string()));
  const auto dir = folder_of(target);
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir / temporary_file_name();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
      return step_error(options, AtomicWriteStep::create_temp, last_error());
  }
  if (fd < 0)
    return step_error(options, AtomicWriteStep::create_temp,
                      std::make_error_code(std::errc::file_exists));
  return fd;
}

void sync_folder(const std::filesystem::path& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

AppResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  const AtomicWriteOptions& options) {
  std::filesystem::path temp;
  auto created = create_temporary(target, options, temp);
  if (!created)
    return std::move(created).error();
  int fd = *created;

  auto discard = [&](AppError error) -> AppResult<void> {
    if (fd >= 0)
      ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return error;
  };

  if (!write_all(fd, bytes))
    return discard(step_error(options, AtomicWriteStep::write, last_error()));
  if (options.sync && ::fsync(fd) != 0)
    return discard(step_error(options, AtomicWriteStep::sync, last_error()));
  if (::fchmod(fd, static_cast<mode_t>(options.permissions)) != 0)
    return discard(step_error(options, AtomicWriteStep::write, last_error()));
  if (::close(fd) != 0) {
    // A deferred write error surfaces here.
    fd = -1;
    return discard(step_error(
        options, options.sync ? AtomicWriteStep::sync : AtomicWriteStep::write, last_error()));
  }
  fd = -1;
  if (do_rename(temp.c_str(), target.c_str()) != 0)
    return discard(rename_error(options, target, last_error()));
  // Make the rename itself durable.
  if (options.sync)
    sync_folder(folder_of(target));
  return {};
}

std::vector<int> flush_files_to_disk(const std::vector<std::filesystem::path>& files) {
  // Flushes wait on the disk, not the processor: several at once let the
  // disk's cache flushes serve more than one file each.
  constexpr std::size_t kHelpers = 8;
  std::vector<int> errors(files.size(), 0);
  run_spread(async_runtime(), files.size(), kHelpers, [&](std::size_t i) {
    const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0)
      errors[i] = errno;
    if (fd >= 0)
      ::close(fd);
  });
  return errors;
}

AtomicWriteBatch::AtomicWriteBatch(AtomicWriteOptions options) : options_(std::move(options)) {}

AtomicWriteBatch::~AtomicWriteBatch() {
  std::error_code ignored;
  for (const Staged& staged : staged_)
    std::filesystem::remove(staged.temp, ignored);
}

AppResult<void> AtomicWriteBatch::stage(const std::filesystem::path& target,
                                        std::string_view bytes) {
  std::filesystem::path temp;
  auto created = create_temporary(target, options_, temp);
  if (!created)
    return std::move(created).error();
  const int fd = *created;
  auto discard = [&](AppError error) -> AppResult<void> {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return error;
  };
  if (!write_all(fd, bytes) || ::fchmod(fd, static_cast<mode_t>(options_.permissions)) != 0) {
    const auto code = last_error();
    ::close(fd);
    return discard(step_error(options_, AtomicWriteStep::write, code));
  }
  // Closed at once, so that a large batch holds no descriptors; the flush
  // opens the file again (a flush covers the file, whichever descriptor wrote it).
  if (::close(fd) != 0)
    return discard(step_error(options_, AtomicWriteStep::write, last_error()));
  staged_.push_back({target, std::move(temp)});
  return {};
}

AppResult<void> AtomicWriteBatch::commit() {
  std::vector<Staged> staged = std::move(staged_);
  staged_.clear();
  std::vector<int> flush_errors(staged.size(), 0);
  if (options_.sync) {
    std::vector<std::filesystem::path> temps;
    temps.reserve(staged.size());
    for (const Staged& file : staged)
      temps.push_back(file.temp);
    flush_errors = flush_files_to_disk(temps);
  }
  std::vector<std::filesystem::path> folders;
  AppResult<void> result;
  std::size_t placed = 0;
  for (; placed < staged.size(); ++placed) {
    const Staged& file = staged[placed];
    if (flush_errors[placed] != 0) {
      result = step_error(options_, AtomicWriteStep::sync,
                          std::error_code(flush_errors[placed], std::generic_category()));
      break;
    }
    if (do_rename(file.temp.c_str(), file.target.c_str()) != 0) {
      result = rename_error(options_, file.target, last_error());
      break;
    }
    if (auto folder = folder_of(file.target);
        std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(std::move(folder));
  }
  std::error_code ignored;
  for (std::size_t i = placed; i < staged.size(); ++i)
    std::filesystem::remove(staged[i].temp, ignored);
  if (options_.sync) {
    for (const auto& folder : folders)
      sync_folder(folder);
  }
  return result;
}

AppResult<void> write_json_atomic(const std::filesystem::path& target, std::string_view json_text,
                                  bool trailing_newline, const AtomicWriteOptions& options) {
  if (!trailing_newline)
    return write_file_atomic(target, json_text, options);
  std::string bytes(json_text);
  bytes += '\n';
  return write_file_atomic(target, bytes, options);
}

void set_rename_hook_for_testing(RenameHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_rename_hook = std::move(hook);
}

}  // namespace nimbrel
