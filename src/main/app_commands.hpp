#pragma once
// Application-level commands that keep no data of their own, and the small
// services both export roads share: the output file name, the export result
// and showing the written file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/app_handle.hpp"
#include "infrastructure/error.hpp"
#include "infrastructure/json_records.hpp"

namespace nimbrel {

struct UserSettings;

struct ConversionResult {
  bool success = false;
  std::string message;
  std::optional<std::string> file_path;
  std::optional<std::string> filename;
};

inline constexpr std::string_view kAppVersion = "1.0.0";

std::string health_check();
std::string get_app_version();

// Raises the calling window: always on top, focus, show; the flag is released
// 100 ms later. A failed step clears the flag again before it answers.
Result<std::string, std::string> bring_window_to_front(AppHandle& app,
                                                       const std::shared_ptr<WindowHandle>& window);
Result<std::string, std::string> bring_window_to_front_and_navigate(
    AppHandle& app, const std::shared_ptr<WindowHandle>& window, const std::string& page);

// The command: "FILE_NOT_FOUND" unless the path names an existing regular file.
Result<void, std::string> reveal_file_in_folder(Opener& opener, const std::string& file_path);
Result<void, std::string> reveal_in_folder(Opener& opener, const std::filesystem::path& path);

// The canonical path of an existing regular file.
AppResult<std::filesystem::path> ensure_output_file(const std::filesystem::path& path);

// Shows the exported file when the settings ask for it; failures are only logged.
void reveal_output_if_enabled(Opener& opener, const UserSettings& settings,
                              const std::filesystem::path& path);

// A book title as the stem of its EPUB file name: every character that is not
// a Unicode letter or number, a space, '-' or '_' becomes '_', then trimmed.
std::string sanitize_file_name(std::string_view title);

}  // namespace nimbrel

template <>
struct nimbrel::json::Record<nimbrel::ConversionResult> {
  static constexpr std::string_view name = "ConversionResult";
  static constexpr auto fields = std::make_tuple(field("success", &ConversionResult::success),
                                                 field("message", &ConversionResult::message),
                                                 field("file_path", &ConversionResult::file_path),
                                                 field("filename", &ConversionResult::filename));
};
