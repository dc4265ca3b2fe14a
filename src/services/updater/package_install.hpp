#pragma once
// Installing a package: a gzip tarball of the application folder (the
// executable and resources/libpdfium.so). It is unpacked into a new folder
// beside the application folder, checked, flushed to disk and swapped in by
// one atomic exchange; until that exchange the application folder is not
// touched, and a failure leaves no temporary behind.

#include <filesystem>
#include <string>
#include <string_view>

#include "infrastructure/result.hpp"

namespace nimbrel::updater {

// The executable a package must hold, at its top level.
inline constexpr std::string_view kExecutableName = "nimbrel";

// Unpacks `package` into a new folder beside `app_dir` and returns it.
// Only plain files and folders with relative names inside the package are
// taken; absolute names, "..", links and devices refuse the whole package.
Result<std::filesystem::path, std::string> unpack_package(const std::filesystem::path& package,
                                                          const std::filesystem::path& app_dir);

// Exchanges `staged` and `app_dir` atomically, flushes the parent folder and
// removes the old version. Before the exchange a failure removes `staged`.
Result<void, std::string> swap_in(const std::filesystem::path& staged,
                                  const std::filesystem::path& app_dir);

// Removes a file or folder tree; failures are logged, not reported.
void remove_quietly(const std::filesystem::path& path);

}  // namespace nimbrel::updater
