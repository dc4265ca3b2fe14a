/*
 * Checks which folder downloads_dir() picks from the environment, the user-dirs.dirs file and the
 * home folder, and that a blank export folder setting leads to the same one. Each row makes a
 * fresh TempHome before it writes the file or sets variables, since both depend on that home. The
 * loop never unsets a variable, so rows without an environment value rely on TempHome for a clean
 * start.
 */
#include "infrastructure/paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "infrastructure/output_file.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::paths {
namespace {

namespace fs = std::filesystem;

// {home} in a row stands for the test's home folder.
std::string in_home(std::string text, const fs::path& home) {
  // The 6 is the length of "{home}". The search restarts at the front after each replacement, so
  // the home path must not contain the marker itself.
  for (auto at = text.find("{home}"); at != std::string::npos; at = text.find("{home}"))
    text.replace(at, 6, home.string());
  return text;
}

TEST(DownloadsFolder, EnvironmentThenTheDesktopsUserDirsFileThenDownloads) {
  struct Row {
    const char* what;
    const char* user_dirs;    // the content of ~/.config/user-dirs.dirs, or none
    const char* environment;  // XDG_DOWNLOAD_DIR, or none
    const char* config_home;  // XDG_CONFIG_HOME, or none
    // May hold {home}, filled in by in_home because the home folder is only known once the row
    // runs.
    const char* expected;
  };
  // Where a line gives no usable value, the answer falls through to {home}/Downloads. "$HOMEward"
  // is not expanded, as neither '/' nor the end follows "$HOME", and the remaining text is
  // relative. In the escapes row, \" becomes a plain quote and the last slash is dropped. The
  // carriage returns of the two-line row fall after the closing quote and are ignored. The last
  // row writes its file under .config while XDG_CONFIG_HOME points elsewhere, so it must not be
  // read.
  const Row rows[] = {
      {"no file", nullptr, nullptr, nullptr, "{home}/Downloads"},
      {"a French desktop",
       "# This file is written by xdg-user-dirs-update\n"
       "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n"
       "XDG_MUSIC_DIR=\"$HOME/Musique\"\n",
       nullptr, nullptr, "{home}/Téléchargements"},
      {"an absolute path", "XDG_DOWNLOAD_DIR=\"/srv/books\"", nullptr, nullptr, "/srv/books"},
      {"the environment comes first", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       "/mnt/incoming", nullptr, "/mnt/incoming"},
      {"a relative environment value is ignored", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       "incoming", nullptr, "{home}/Téléchargements"},
      {"a relative value is ignored", "XDG_DOWNLOAD_DIR=\"Téléchargements\"\n", nullptr, nullptr,
       "{home}/Downloads"},
      {"$HOME must stand alone", "XDG_DOWNLOAD_DIR=\"$HOMEward\"\n", nullptr, nullptr,
       "{home}/Downloads"},
      {"$HOME alone is the home folder", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", nullptr, nullptr,
       "{home}"},
      {"comments and other keys are not the folder",
       "# XDG_DOWNLOAD_DIR=\"$HOME/Old\"\nXDG_DOWNLOAD_DIR_OLD=\"$HOME/Old\"\n", nullptr, nullptr,
       "{home}/Downloads"},
      {"blanks, escapes and a trailing slash",
       "  XDG_DOWNLOAD_DIR = \"$HOME/My \\\"Books\\\"/\"  \n", nullptr, nullptr,
       "{home}/My \"Books\""},
      {"an unclosed quote is no value", "XDG_DOWNLOAD_DIR=\"$HOME/Half\n", nullptr, nullptr,
       "{home}/Downloads"},
      {"the last line wins, as in the shell",
       "XDG_DOWNLOAD_DIR=\"$HOME/First\"\r\nXDG_DOWNLOAD_DIR=\"$HOME/Second\"\r\n", nullptr,
       nullptr, "{home}/Second"},
      {"XDG_CONFIG_HOME names the folder of the file", "XDG_DOWNLOAD_DIR=\"$HOME/Here\"\n", nullptr,
       "{home}/elsewhere", "{home}/Downloads"},
  };
  for (const Row& row : rows) {
    testing::TempHome home;
    if (row.user_dirs != nullptr)
      testing::write_file(home.root() / ".config" / "user-dirs.dirs", row.user_dirs);
    if (row.environment != nullptr)
      ::setenv("XDG_DOWNLOAD_DIR", row.environment, 1);
    // Goes through in_home because the variable needs an absolute path; a relative one would be
    // ignored.
    if (row.config_home != nullptr)
      ::setenv("XDG_CONFIG_HOME", in_home(row.config_home, home.root()).c_str(), 1);
    EXPECT_EQ(downloads_dir(), fs::path(in_home(row.expected, home.root()))) << row.what;
    // A blank export folder setting falls back to the same folder.
    EXPECT_EQ(export_folder(std::string("  ")), downloads_dir()) << row.what;
  }

  // The file under XDG_CONFIG_HOME is the one read.
  testing::TempHome home;
  testing::write_file(home.root() / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
  ::setenv("XDG_CONFIG_HOME", (home.root() / "cfg").c_str(), 1);
  // "$HOME" in the file still means the home folder, not the folder that holds the file.
  EXPECT_EQ(downloads_dir(), home.root() / "Dl");
}

}  // namespace
}  // namespace nimbrel::paths
