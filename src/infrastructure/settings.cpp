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
  auto text = read_file_bytes(path);
  if (text) {
    auto decoded = json::from_text<UserSettings>(*text);
    if (!decoded) {
      return AppError::parse(fmt::format("Failed to parse settings.json: {}", decoded.error()));
    }
    settings = std::move(decoded).value();
  } else if (text.error() == std::errc::no_such_file_or_directory) {
    if (auto saved = save_settings_file(path, settings); !saved)
      return std::move(saved).error();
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

PublicUserSettings public_settings(const UserSettingsState& state) {
  const UserSettings s = state.snapshot();
  return PublicUserSettings{s.http_port,
                            s.default_author,
                            s.output_format,
                            s.kindle_email,
                            s.sender_email,
                            s.auto_send_to_kindle,
                            s.output_directory,
                            s.open_folder_after_conversion,
                            s.keep_temp_files,
                            s.network_timeout,
                            s.enable_image_optimization,
                            s.enable_debug_mode};
}

Result<std::string, std::string> apply_public_settings(UserSettingsState& state,
                                                       const PublicUserSettings& p) {
  auto saved = state.update([&](UserSettings& s) {
    s.http_port = p.http_port;
    s.default_author = p.default_author;
    s.output_format = p.output_format;
    s.kindle_email = p.kindle_email;
    s.sender_email = p.sender_email;
    s.auto_send_to_kindle = p.auto_send_to_kindle;
    s.output_directory = p.output_directory;
    s.open_folder_after_conversion = p.open_folder_after_conversion;
    s.keep_temp_files = p.keep_temp_files;
    s.network_timeout = p.network_timeout;
    s.enable_image_optimization = p.enable_image_optimization;
    s.enable_debug_mode = p.enable_debug_mode;
  });
  if (!saved)
    return fail(failed_to("Failed to save settings", saved.error()));
  return std::string("Settings saved successfully");
}

PublicUserSettings get_user_settings(const UserSettingsState& state) {
  return public_settings(state);
}

Result<std::string, std::string> save_user_settings(UserSettingsState& state,
                                                    const PublicUserSettings& settings) {
  return apply_public_settings(state, settings);
}

}  // namespace nimbrel
