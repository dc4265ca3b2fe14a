/*
 * Yields one stable identity per data folder: a stored file wins, then a copy found in the parent
 * folder, then a new random one. The first read takes no lock; a caller that finds nothing enters
 * the locked part, which reads again before it writes. The reader answers "none" for a missing,
 * unreadable or malformed file, so creation goes on to replace it, while a failure to create the
 * folder or to write the file is returned as an error.
 */
#include "infrastructure/device_fingerprint.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>

#include "infrastructure/atomic_file.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/paths.hpp"
#include "infrastructure/unicode_text.hpp"
#include "infrastructure/uuid.hpp"

namespace nimbrel {
namespace {

constexpr std::string_view kLogTarget = "nimbrel::infrastructure::device_fingerprint";

// Serialises creation so that two first calls end with one identity.
std::mutex g_create_mutex;
// Process-wide, so the prefix line appears once however many calls follow.
std::once_flag g_prefix_logged;

std::string prefix(const std::string& id) {
  return id.substr(0, 8);
}

// Both letter cases pass, but dashes do not: a UUID in its usual 36-character form already fails
// the length test.
bool is_device_id(std::string_view text) {
  if (text.size() != 32)
    return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex)
      return false;
  }
  return true;
}

// An advisory lock on the data folder, held while an identity is created.
class FolderLock {
 public:
  // flock belongs to the open file description, so a child process that inherited the descriptor
  // would keep the lock alive; O_CLOEXEC prevents that across exec.
  explicit FolderLock(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0)
      ::flock(fd_, LOCK_EX);
  }
  // Closing the only descriptor also releases the lock, so no separate unlock is needed.
  ~FolderLock() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  // A copy would close the same descriptor twice, and the first close would end the lock early.
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> read_device_id_file(const std::filesystem::path& path) {
  // The id is one line; a larger file is no id.
  constexpr std::size_t kMaxDeviceIdBytes = 64 << 10;
  auto bytes = read_own_file(path, kMaxDeviceIdBytes);
  if (!bytes) {
    // A missing file is the normal state before the first creation, so it is not worth a warning.
    if (bytes.error() != std::errc::no_such_file_or_directory) {
      logging::get(kLogTarget)
          ->warn("Failed to read device ID file at {}: {}", path.string(), bytes.error().message());
    }
    return std::nullopt;
  }
  const std::string text = std::move(bytes).value();
  const auto trimmed = unicode::trim(text);
  if (!is_device_id(trimmed)) {
    logging::get(kLogTarget)->warn("Ignoring invalid device ID file at {}", path.string());
    return std::nullopt;
  }
  // The digits keep the letter case they were stored in; callers must not expect lower case.
  return std::string(trimmed);
}

// Stores `id` exactly as given, with no check and no line feed; the caller must pass 32 hex digits
// or the next read will ignore the file.
AppResult<void> write_device_id_file(const std::filesystem::path& path, const std::string& id) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    return AppError::internal(
        fmt::format("Failed to create device ID directory: {}", ec.message()));
  AtomicWriteOptions options;
  options.permissions = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  if (auto written = write_file_atomic(path, id, options); !written) {
    return AppError::internal(
        fmt::format("Failed to write device ID: {}", written.error().message));
  }
  logging::get(kLogTarget)->info("Device ID saved to: {}", path.string());
  return {};
}

AppResult<std::string> get_or_create_device_id() {
  std::filesystem::path base;
  if (auto roaming = paths::roaming_app_data_dir()) {
    base = *roaming / "Tarnwick" / "Nimbrel";
  } else if (auto profile = paths::profile_dir()) {
    base = *profile / "AppData/Local/Tarnwick/Nimbrel";
  } else {
    return AppError::internal("Cannot determine application data directory");
  }
  std::error_code ec;
  if (!std::filesystem::exists(base, ec)) {
    std::filesystem::create_directories(base, ec);
    if (ec)
      return AppError::internal(fmt::format("Failed to create data directory: {}", ec.message()));
    // Only a folder created here is narrowed to its owner; an existing one keeps its mode.
    std::filesystem::permissions(base, std::filesystem::perms::owner_all, ec);
  }
  const auto current = base / ".device_id";
  const auto legacy = base.parent_path() / ".device_id";

  auto log = logging::get(kLogTarget);
  std::optional<std::string> id = read_device_id_file(current);
  if (id) {
    log->info("Loaded existing Nimbrel device ID: {}...", prefix(*id));
  } else {
    // Creation is serialised across threads and across processes (the folder
    // lock), so two first callers end with one identity.
    std::lock_guard lock(g_create_mutex);
    // Taken after the mutex, so threads of this process queue there and at most one of them waits
    // for the folder. Both are held until the write is done.
    FolderLock folder_lock(base);
    // Another caller may have created it while this one waited.
    id = read_device_id_file(current);
    if (!id) {
      // The old file is only read, so it stays in place for whatever else uses it.
      if (auto imported = read_device_id_file(legacy)) {
        if (auto w = write_device_id_file(current, *imported); !w)
          return std::move(w).error();
        log->info("Imported legacy Quorrel device ID: {}...", prefix(*imported));
        id = std::move(imported);
      } else {
        // Dropping the four dashes turns the 36 characters of a UUID into the 32 that is_device_id
        // demands.
        std::string fresh;
        for (char c : uuid::new_v4())
          if (c != '-')
            fresh += c;
        if (auto w = write_device_id_file(current, fresh); !w)
          return std::move(w).error();
        log->info("Generated new Nimbrel device ID: {}...", prefix(fresh));
        id = std::move(fresh);
      }
    }
  }
  // Every path to this point has filled `id`; the failing ones returned earlier.
  std::call_once(g_prefix_logged,
                 [&] { log->info("Current device ID prefix: {}...", prefix(*id)); });
  return std::move(*id);
}

}  // namespace nimbrel
