#include "main/app_commands.hpp"

#include <fmt/format.h>

#include "infrastructure/async_runtime.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/settings.hpp"
#include "infrastructure/unicode_text.hpp"

namespace nimbrel {
namespace {

constexpr auto kReleaseDelay = std::chrono::milliseconds(100);

Result<void, std::string> raise_window(const std::shared_ptr<WindowHandle>& window) {
  if (auto r = window->set_always_on_top(true); !r) {
    return fail(fmt::format("Failed to set always on top: {}", r.error()));
  }
  // A window that cannot be focused or shown must not stay on top of everything.
  auto undo = [&](std::string text) {
    (void)window->set_always_on_top(false);
    return fail(std::move(text));
  };
  if (auto r = window->set_focus(); !r)
    return undo(fmt::format("Failed to focus window: {}", r.error()));
  if (auto r = window->show(); !r)
    return undo(fmt::format("Failed to show window: {}", r.error()));
  std::weak_ptr<WindowHandle> weak = window;
  async_runtime().spawn_after(kReleaseDelay, [weak](std::stop_token) {
    if (auto w = weak.lock())
      (void)w->set_always_on_top(false);
  });
  return {};
}

}  // namespace

std::string health_check() {
  return "Desktop app is running normally";
}

std::string get_app_version() {
  return std::string(kAppVersion);
}

Result<std::string, std::string> bring_window_to_front(
    AppHandle&, const std::shared_ptr<WindowHandle>& window) {
  if (auto r = raise_window(window); !r)
    return fail(std::move(r).error());
  return std::string("Window brought to front successfully");
}

Result<std::string, std::string> bring_window_to_front_and_navigate(
    AppHandle& app, const std::shared_ptr<WindowHandle>& window, const std::string& page) {
  if (auto r = raise_window(window); !r)
    return fail(std::move(r).error());
  if (auto r = app.events->emit("navigate_to_page", page); !r) {
    return fail(fmt::format("Failed to emit navigation event: {}", r.error()));
  }
  return fmt::format("Window brought to front and navigated to page: {}", page);
}

AppResult<std::filesystem::path> ensure_output_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec)
    return AppError::io(ec);
  if (!std::filesystem::is_regular_file(canonical, ec)) {
    return AppError::file(fmt::format("Generated output is not a file: {}", canonical.string()));
  }
  return canonical;
}

Result<void, std::string> reveal_in_folder(Opener& opener, const std::filesystem::path& path) {
  auto file = ensure_output_file(path);
  if (!file)
    return fail(std::string("FILE_NOT_FOUND"));
  if (auto r = opener.reveal_file(*file); !r) {
    return fail(fmt::format("Failed to reveal output file: {}", r.error()));
  }
  return {};
}

Result<void, std::string> reveal_file_in_folder(Opener& opener, const std::string& file_path) {
  return reveal_in_folder(opener, file_path);
}

void reveal_output_if_enabled(Opener& opener, const UserSettings& settings,
                              const std::filesystem::path& path) {
  if (!settings.open_folder_after_conversion)
    return;
  if (auto r = reveal_in_folder(opener, path); !r) {
    logging::get("nimbrel")->warn("Failed to reveal output file: {}", r.error());
  }
}

std::string sanitize_file_name(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (std::size_t pos = 0; pos < title.size();) {
    const char32_t c = unicode::next_code_point(title, pos);
    if (c == U' ' || c == U'-' || c == U'_' || unicode::is_alphanumeric(c)) {
      unicode::append_utf8(out, c);
    } else {
      out += '_';
    }
  }
  return std::string(unicode::trim(out));
}

}  // namespace nimbrel
