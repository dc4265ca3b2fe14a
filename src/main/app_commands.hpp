#pragma once
// Application-level commands that keep no data of their own. The small
// services both export roads share (the output file name, the export result,
// showing the written file) are in infrastructure/output_file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/app_handle.hpp"
#include "infrastructure/app_version.hpp"
#include "infrastructure/error.hpp"
#include "infrastructure/json_records.hpp"
#include "infrastructure/output_file.hpp"

namespace nimbrel {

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

}  // namespace nimbrel
