/*
 * Answers the application-level commands: health, version, raising the window and showing a file
 * in its folder. Both window commands go through raise_window, and the second then emits a
 * navigation event. Failures come back as text for the caller.
 */
#include "main/app_commands.hpp"

#include <fmt/format.h>

#include "infrastructure/async_runtime.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/settings.hpp"
#include "infrastructure/unicode_text.hpp"

namespace nimbrel {
namespace {

constexpr auto kReleaseDelay = std::chrono::milliseconds(100);

// Returns as soon as the window is shown, while it is still on top; the flag is cleared later by a
// task on the async runtime. If the first step fails there is nothing to undo, so its error is
// returned directly.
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
  // The delayed task holds only a weak reference, so it does not keep a closed window alive and
  // does nothing once the window is gone.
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
  // Emitted only after the window has been raised. If this fails, the command reports an error
  // although the window is already in front, and the delayed release still runs.
  if (auto r = app.events->emit("navigate_to_page", page); !r) {
    return fail(fmt::format("Failed to emit navigation event: {}", r.error()));
  }
  return fmt::format("Window brought to front and navigated to page: {}", page);
}

Result<void, std::string> reveal_file_in_folder(Opener& opener, const std::string& file_path) {
  return reveal_in_folder(opener, file_path);
}

}  // namespace nimbrel
