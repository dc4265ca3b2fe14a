/*
 * Copies settings between the stored record and the smaller public one, and hands out the device
 * identity. Reading works on a snapshot and saving runs inside an update of the shared state. Both
 * name the public fields one by one, so a new field has to be added in both places.
 */
#include "main/settings_commands.hpp"

#include "infrastructure/device_fingerprint.hpp"

namespace nimbrel {

PublicUserSettings get_user_settings(const UserSettingsState& state) {
  const UserSettings s = state.snapshot();
  // The values are matched by position, so their order must follow the struct's declaration; two
  // swapped fields of one type would still compile.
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

Result<std::string, std::string> save_user_settings(UserSettingsState& state,
                                                    const PublicUserSettings& p) {
  // Fields not assigned here, such as the OCR key's hint, keep the value they have when the update
  // runs.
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

Result<std::string, std::string> get_device_id() {
  auto id = get_or_create_device_id();
  if (!id)
    return fail(failed_to("Failed to read device ID", id.error()));
  return std::move(id).value();
}

}  // namespace nimbrel
