#include "infrastructure/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>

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

std::string temporary_file_name() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i)
    name += kAlphabet[pick(generator)];
  return name;
}

AppResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  const AtomicWriteOptions& options) {
  const auto folder = target.parent_path();
  if (target.filename().empty()) {
    return AppError::internal(fmt::format("{} has no parent directory", target.string()));
  }
  const auto dir = folder.empty() ? std::filesystem::path(".") : folder;

  auto step_error = [&](AtomicWriteStep step, std::error_code code) {
    return options.describe_failure ? options.describe_failure(step, code.message())
                                    : AppError::io(code);
  };

  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir / temporary_file_name();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
      return step_error(AtomicWriteStep::create_temp, last_error());
  }
  if (fd < 0)
    return step_error(AtomicWriteStep::create_temp, std::make_error_code(std::errc::file_exists));

  auto discard = [&](AppError error) -> AppResult<void> {
    if (fd >= 0)
      ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return error;
  };

  if (!write_all(fd, bytes))
    return discard(step_error(AtomicWriteStep::write, last_error()));
  if (options.sync && ::fsync(fd) != 0)
    return discard(step_error(AtomicWriteStep::sync, last_error()));
  if (::fchmod(fd, static_cast<mode_t>(options.permissions)) != 0)
    return discard(step_error(AtomicWriteStep::write, last_error()));
  if (::close(fd) != 0) {
    // A deferred write error surfaces here.
    fd = -1;
    return discard(
        step_error(options.sync ? AtomicWriteStep::sync : AtomicWriteStep::write, last_error()));
  }
  fd = -1;
  if (do_rename(temp.c_str(), target.c_str()) != 0) {
    const auto code = last_error();
    if (options.describe_failure)
      return discard(options.describe_failure(AtomicWriteStep::rename, code.message()));
    return discard(AppError::file(fmt::format(fmt::runtime(options.rename_error),
                                              target.filename().string(), code.message())));
  }
  if (options.sync) {
    // Make the rename itself durable.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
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
