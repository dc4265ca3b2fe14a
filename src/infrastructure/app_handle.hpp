#pragma once
// What commands may reach of the running application, as interfaces the
// desktop host implements (and tests replace): windows, events, the opener.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/json_records.hpp"
#include "infrastructure/result.hpp"

namespace nimbrel {

class ConcurrencyController;
class UserSettingsState;
namespace storage {
class DatabaseManager;
}

// Events from the back end to every window.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Fails with the framework's error text.
  virtual Result<void, std::string> emit(std::string_view event, const json::Json& payload) = 0;
};

// One window of the application, as a command sees its calling window.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual std::string label() const = 0;
  virtual Result<void, std::string> set_always_on_top(bool on_top) = 0;
  virtual Result<void, std::string> set_focus() = 0;
  virtual Result<void, std::string> show() = 0;
};

// Opens URLs and folders in the default application and reveals files.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<void, std::string> reveal_file(const std::filesystem::path& file) = 0;
  virtual Result<void, std::string> open_path(const std::filesystem::path& path) = 0;
  virtual Result<void, std::string> open_url(std::string_view url) = 0;
};

// Ends the running application and starts another executable in its place,
// once the host has let go of its windows and web profile, so two processes
// never share the profile. Returns at once; the end follows on the host's
// own thread.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual void relaunch(const std::filesystem::path& executable) = 0;
};

// Where updates come from and what they replace. Built into the product; only
// test binaries take other values.
struct UpdaterSettings {
  // The update manifest's URL; empty when no feed is configured.
  std::string endpoint;
  // The base64 text of the minisign public-key file packages are signed with.
  std::string public_key;
  // The application folder an update replaces (the running executable's).
  std::filesystem::path app_dir;
  // Test binaries talk to a loopback fake over plain http.
  bool allow_loopback_http = false;
};

// What the back end builds a window of its own from (the front end's windows
// are defined by the desktop host). Sizes are logical pixels.
struct WindowSettings {
  std::string label;
  std::string page;  // address of the embedded front end, "formula-renderer.html"
  std::string title;
  std::uint32_t width = 800;
  std::uint32_t height = 600;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;  // by the user; the back end and the page may always close it
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;  // a tool window
  bool centered = false;
  bool focus = true;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// The application's windows by label, as the back end reaches them from any
// thread; the desktop host carries every request out on its window thread.
class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  virtual bool exists(const std::string& label) = 0;
  // Fails with the framework's error text (a label in use, no page, ...).
  virtual Result<void, std::string> build(const WindowSettings& settings) = 0;
  // The whole monitor the window is on, and the window's size with its frame.
  virtual std::optional<PhysicalSize> monitor_size(const std::string& label) = 0;
  virtual std::optional<PhysicalSize> outer_size(const std::string& label) = 0;
  virtual Result<void, std::string> set_position(const std::string& label,
                                                 PhysicalPosition position) = 0;
  // Closes without asking the page or the user.
  virtual Result<void, std::string> close(const std::string& label) = 0;
  // `gone` runs once when the window `label` goes or its page's process ends.
  // The notice may come on any thread; it must not block.
  virtual std::uint64_t watch_gone(const std::string& label, std::function<void()> gone) = 0;
  virtual void unwatch_gone(std::uint64_t id) = 0;
};

// An event a page sent: its window's label and the payload as JSON text, for
// the strict record reader.
struct PageEvent {
  std::string name;
  std::string source;
  std::string payload_json;
};

// The back end's listeners for events that pages send. The desktop host
// delivers on its event dispatch; a listener must not block.
class EventListeners {
 public:
  using Listener = std::function<void(const PageEvent&)>;

  // `from` empty: events of any window; otherwise only those of that window.
  std::uint64_t listen(std::string event, std::string from, Listener listener);
  // Like listen, but removed before its first call.
  std::uint64_t once(std::string event, std::string from, Listener listener);
  void unlisten(std::uint64_t id);

  // Calls every matching listener, outside the registry's lock.
  void deliver(const PageEvent& event);

 private:
  struct Entry {
    std::string event;
    std::string from;
    bool once = false;
    std::shared_ptr<Listener> listener;
  };
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> entries_;
};

// The set-once cell that holds the application's resource folder.
class ResourceDirCell {
 public:
  // Keeps the first value; later ones are discarded.
  void set(std::filesystem::path dir);
  std::optional<std::filesystem::path> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> dir_;
};

ResourceDirCell& resource_dir_cell();

// The application handle and the shared states handed to commands.
struct AppHandle {
  std::shared_ptr<ConcurrencyController> concurrency_controller;
  std::shared_ptr<storage::DatabaseManager> database_manager;
  std::shared_ptr<UserSettingsState> user_settings;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<ProcessControl> process;
  UpdaterSettings updater;
  // Both absent in a process without desktop windows (nimbrel-cmd).
  std::shared_ptr<DesktopWindows> windows;
  std::shared_ptr<EventListeners> listeners;
};

}  // namespace nimbrel
