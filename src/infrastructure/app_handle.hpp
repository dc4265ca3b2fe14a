#pragma once
// What commands may reach of the running application, as interfaces the
// desktop host implements (and tests replace): windows, events, the opener.

#include <filesystem>
#include <functional>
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
};

}  // namespace nimbrel
