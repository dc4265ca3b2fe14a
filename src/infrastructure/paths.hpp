#pragma once
// Where the application keeps its files. On Linux the roaming application-data
// folder is $XDG_DATA_HOME, else $HOME/.local/share; the home folder stands
// for the profile folder.

#include <filesystem>
#include <optional>

namespace nimbrel::paths {

std::optional<std::filesystem::path> roaming_app_data_dir();
std::optional<std::filesystem::path> profile_dir();
std::optional<std::filesystem::path> home_dir();
// $XDG_DOWNLOAD_DIR, else the XDG_DOWNLOAD_DIR line of the desktop's
// $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/user-dirs.dirs), else
// ~/Downloads. Relative values are ignored.
std::optional<std::filesystem::path> downloads_dir();

// roaming/Tarnwick/Nimbrel; none when the roaming folder is unknown.
std::optional<std::filesystem::path> app_data_dir();

// The data root of the database and the session folders: app_data_dir(),
// else home/.nimbrel, else the working folder, else ".".
std::filesystem::path data_root();

}  // namespace nimbrel::paths
