#include "infrastructure/paths.hpp"

#include <cstdlib>

namespace nimbrel::paths {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  std::filesystem::path path(value);
  // Relative values are invalid for XDG variables and would move with the working folder.
  if (!path.is_absolute())
    return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_dir() {
  if (auto xdg = env_path("XDG_DATA_HOME"))
    return xdg;
  if (auto home = home_dir())
    return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> profile_dir() {
  return home_dir();
}

std::optional<std::filesystem::path> home_dir() {
  return env_path("HOME");
}

std::optional<std::filesystem::path> downloads_dir() {
  if (auto xdg = env_path("XDG_DOWNLOAD_DIR"))
    return xdg;
  if (auto home = home_dir())
    return *home / "Downloads";
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() {
  if (auto roaming = roaming_app_data_dir())
    return *roaming / "Tarnwick" / "Nimbrel";
  return std::nullopt;
}

std::filesystem::path data_root() {
  if (auto dir = app_data_dir())
    return *dir;
  if (auto home = home_dir())
    return *home / ".nimbrel";
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec)
    return cwd;
  return ".";
}

}  // namespace nimbrel::paths
