#include "infrastructure/settings.hpp"

#include <fmt/format.h>

#include "infrastructure/atomic_file.hpp"
#include "infrastructure/paths.hpp"

namespace nimbrel {
namespace {

constexpr auto kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

}  // namespace

UserSettings default_user_settings() {
  return UserSettings{};
}

UserSettings UserSettingsState::snapshot() const {
  std::shared_lock lock(lock_);
  return settings_;
}

AppResult<void> UserSettingsState::replace(UserSettings settings) {
  std::lock_guard writer(update_mutex_);
  return replace_locked(std::move(settings));
}

AppResult<void> UserSettingsState::replace_locked(UserSettings settings) {
  if (auto saved = save_settings_file(path_, settings); !saved)
    return saved;
  std::unique_lock lock(lock_);
  settings_ = std::move(settings);
  return {};
}

AppResult<void> save_settings_file(const std::filesystem::path& path,
                                   const UserSettings& settings) {
  if (!path.has_parent_path()) {
    return AppError::internal("Settings path has no parent directory");
  }
  AtomicWriteOptions options;
  options.permissions = kOwnerOnly;
  options.rename_error = "Failed to replace {}: {}";
  return write_json_atomic(path, json::to_pretty_text(settings), true, options);
}

// Far above any settings file, whose largest field is the protected key.
constexpr std::size_t kMaxSettingsBytes = std::size_t{16} << 20;

AppResult<std::shared_ptr<UserSettingsState>> init_user_settings() {
  auto dir = paths::app_data_dir();
  if (!dir)
    return AppError::internal("Unable to determine data directory for settings");
  return init_user_settings_at(*dir / "settings.json");
}

AppResult<std::shared_ptr<UserSettingsState>> init_user_settings_at(
    const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    return AppError::io(ec);
  // The folder also holds the device identity and the protected key.
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all, ec);

  UserSettings settings = default_user_settings();
  // Only a file that is not there is a first start; any other failure to read
  // it stops the start, so a file that exists is never replaced by defaults.
  auto text = read_own_file(path, kMaxSettingsBytes);
  if (text) {
    auto decoded = json::from_text<UserSettings>(*text);
    if (!decoded) {
      return AppError::parse(fmt::format("Failed to parse settings.json: {}", decoded.error()));
    }
    settings = std::move(decoded).value();
  } else if (text.error() == std::errc::no_such_file_or_directory) {
    if (auto saved = save_settings_file(path, settings); !saved)
      return std::move(saved).error();
  } else if (is_foreign_file(text.error())) {
    // A FIFO would stop the start for good, a device fill the memory.
    return AppError::io(own_file_failure(text.error(), "settings.json", "the data folder"));
  } else {
    return AppError::io(text.error());
  }
  return std::make_shared<UserSettingsState>(path, std::move(settings));
}

UserSettings settings_snapshot(const UserSettingsState& state) {
  return state.snapshot();
}

AppResult<void> replace_settings(UserSettingsState& state, UserSettings settings) {
  return state.replace(std::move(settings));
}

}  // namespace nimbrel
