#include "infrastructure/session_root.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_set>

#include "infrastructure/async_runtime.hpp"
#include "infrastructure/paths.hpp"
#include "infrastructure/uuid.hpp"

namespace nimbrel::preview {
namespace {

// The preparation checkpoint's name in a session folder.
constexpr std::string_view kCheckpointFileName = "pending_conversion.json";

}  // namespace

std::filesystem::path preview_sessions_root() {
  return paths::data_root() / "preview_sessions";
}

AppResult<std::filesystem::path> preview_session_dir(std::string_view id) {
  // Only a UUID names a session folder; anything else could step outside the root.
  if (!uuid::parse(id))
    return AppError::bad_request("Invalid preview session ID");
  return preview_sessions_root() / std::string(id);
}

AppResult<std::filesystem::path> pending_checkpoint_path(std::string_view id) {
  auto dir = preview_session_dir(id);
  if (!dir)
    return std::move(dir).error();
  return *dir / kCheckpointFileName;
}

AppResult<bool> preview_session_missing(std::string_view id) {
  auto dir = preview_session_dir(id);
  if (!dir)
    return std::move(dir).error();
  struct stat info {};
  return ::stat((*dir / "session.json").c_str(), &info) != 0;
}

bool has_pending_checkpoint(std::string_view id) {
  auto path = pending_checkpoint_path(id);
  if (!path)
    return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(*path, ec);
}

std::vector<bool> pending_checkpoints(const std::vector<std::string_view>& ids) {
  std::vector<bool> pending(ids.size(), false);
  const std::string root = preview_sessions_root().native();
  // A row whose id names no entry of the sessions folder has no checkpoint:
  // one read of the folder spares a lookup per row, and only the ids found
  // are looked at. When the folder cannot be read to its end, every id is.
  std::unordered_set<std::string> names;
  bool listed = false;
  if (DIR* dir = ::opendir(root.c_str())) {
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        listed = errno == 0;
        break;
      }
      names.emplace(entry->d_name);
    }
    ::closedir(dir);
  } else if (errno == ENOENT || errno == ENOTDIR) {
    return pending;
  }
  std::vector<std::size_t> to_check;
  for (std::size_t i = 0; i < ids.size(); ++i)
    // Only a UUID names a session folder (see preview_session_dir).
    if ((!listed || names.count(std::string(ids[i])) > 0) && uuid::parse(ids[i]))
      to_check.push_back(i);
  // Spread over the runtime's idle workers, the waits on the file system overlap.
  constexpr std::size_t kIdsPerJob = 256;
  constexpr std::size_t kHelpers = 7;
  std::vector<unsigned char> found(to_check.size(), 0);
  const std::string checkpoint = "/" + std::string(kCheckpointFileName);
  run_spread_in_batches(async_runtime(), to_check.size(), kIdsPerJob, kHelpers, [&](std::size_t k) {
    std::string path = root;
    path.append("/").append(ids[to_check[k]]).append(checkpoint);
    struct stat file {};
    found[k] = ::stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode) ? 1 : 0;
  });
  for (std::size_t k = 0; k < to_check.size(); ++k)
    pending[to_check[k]] = found[k] != 0;
  return pending;
}

}  // namespace nimbrel::preview
