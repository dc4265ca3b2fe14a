#include "infrastructure/paths.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "infrastructure/atomic_file.hpp"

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

// $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> config_home_dir() {
  if (auto xdg = env_path("XDG_CONFIG_HOME"))
    return xdg;
  if (auto home = home_dir())
    return *home / ".config";
  return std::nullopt;
}

// One `KEY="value"` line of user-dirs.dirs as the desktop reads it: "$HOME" at
// the start stands for the home folder, a backslash keeps the character after
// it, and anything that is not then an absolute path is no answer.
std::optional<std::filesystem::path> user_dir_value(
    std::string_view line, std::string_view key, const std::optional<std::filesystem::path>& home) {
  auto skip_blanks = [&line] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
      line.remove_prefix(1);
  };
  skip_blanks();
  if (line.substr(0, key.size()) != key)
    return std::nullopt;
  line.remove_prefix(key.size());
  skip_blanks();
  if (line.empty() || line.front() != '=')
    return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (line.empty() || line.front() != '"')
    return std::nullopt;
  line.remove_prefix(1);
  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      value += line[++i];
    } else if (line[i] == '"') {
      closed = true;
      break;
    } else {
      value += line[i];
    }
  }
  if (!closed)
    return std::nullopt;
  constexpr std::string_view kHome = "$HOME";
  if (value.rfind(kHome, 0) == 0 && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
    if (!home)
      return std::nullopt;
    value = home->string() + value.substr(kHome.size());
  }
  while (value.size() > 1 && value.back() == '/')
    value.pop_back();
  std::filesystem::path path(value);
  if (!path.is_absolute())
    return std::nullopt;
  return path;
}

// The folder the desktop names for `key` in $XDG_CONFIG_HOME/user-dirs.dirs;
// the last usable line wins, as when the shell sources the file.
std::optional<std::filesystem::path> user_dir_from_file(std::string_view key) {
  const auto config = config_home_dir();
  if (!config)
    return std::nullopt;
  const auto file = *config / "user-dirs.dirs";
  // Only a regular file: opening a pipe left in its place would block.
  if (is_irregular_file(file))
    return std::nullopt;
  // Plain read: the desktop's user-dirs.dirs, checked as regular above.
  auto text = read_file_bytes(file);
  if (!text)
    return std::nullopt;
  const auto home = home_dir();
  std::optional<std::filesystem::path> found;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (auto value = user_dir_value(rest.substr(0, end), key, home))
      found = std::move(value);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return found;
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
  // Desktops keep it in the user-dirs file, not in the environment, and name it
  // in the user's language ("$HOME/Téléchargements").
  if (auto named = user_dir_from_file("XDG_DOWNLOAD_DIR"))
    return named;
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
