/*
 * Builds the paths of a preview session from its ID and checks what exists there; every function
 * taking an ID goes through preview_session_dir, so a non-UUID never becomes part of a path.
 */
#include "pdf/preview/session_root.hpp"

#include <sys/stat.h>

#include <string>

#include "infrastructure/paths.hpp"
#include "infrastructure/uuid.hpp"

namespace nimbrel::preview {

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
  return *dir / "pending_conversion.json";
}

AppResult<bool> preview_session_missing(std::string_view id) {
  auto dir = preview_session_dir(id);
  if (!dir)
    return std::move(dir).error();
  struct stat info {};
  // Any stat failure counts as missing, so a dangling link or a folder without search permission
  // gives true, just as an absent file does.
  return ::stat((*dir / "session.json").c_str(), &info) != 0;
}

bool has_pending_checkpoint(std::string_view id) {
  auto path = pending_checkpoint_path(id);
  if (!path)
    return false;
  // With an error code passed, a failed lookup gives false instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(*path, ec);
}

}  // namespace nimbrel::preview
