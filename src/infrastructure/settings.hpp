#pragma once
// The user's choices in settings.json, shared as UserSettingsState: the file
// is always written before the in-memory copy is swapped, and no file work
// happens under the lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "infrastructure/error.hpp"
#include "infrastructure/json_records.hpp"

namespace nimbrel {

// The stored, device-bound form of the user's own OCR key.
struct EncryptedSecret {
  std::uint8_t version = 1;
  std::string algorithm;
  std::string nonce_base64;
  std::string ciphertext_base64;
};

struct UserSettings {
  std::uint16_t http_port = 8765;
  std::string default_author = "Nimbrel User";
  std::optional<EncryptedSecret> mistral_api_key_encrypted;
  std::optional<std::string> mistral_api_key_hint;
  std::string output_format = "epub";
  std::optional<std::string> kindle_email;
  std::optional<std::string> sender_email;
  bool auto_send_to_kindle = false;
  std::optional<std::string> output_directory;
  bool open_folder_after_conversion = true;
  bool keep_temp_files = false;
  std::uint64_t network_timeout = 60;
  bool enable_image_optimization = true;
  bool enable_debug_mode = false;
};

// The twelve fields the user interface reads and writes.
struct PublicUserSettings {
  std::uint16_t http_port = 8765;
  std::string default_author;
  std::string output_format;
  std::optional<std::string> kindle_email;
  std::optional<std::string> sender_email;
  bool auto_send_to_kindle = false;
  std::optional<std::string> output_directory;
  bool open_folder_after_conversion = true;
  bool keep_temp_files = false;
  std::uint64_t network_timeout = 60;
  bool enable_image_optimization = true;
  bool enable_debug_mode = false;
};

UserSettings default_user_settings();

class UserSettingsState {
 public:
  UserSettingsState(std::filesystem::path path, UserSettings settings)
      : path_(std::move(path)), settings_(std::move(settings)) {}

  const std::filesystem::path& path() const { return path_; }

  // Copies the current record under the read lock.
  UserSettings snapshot() const;

  // Read, change, replace as one step: `change` edits a snapshot, which is then
  // written and swapped in. Updates are serialised so that two of them (a
  // settings save and a key store, say) cannot drop each other's change.
  template <class F>
  AppResult<void> update(F&& change) {
    std::lock_guard writer(update_mutex_);
    UserSettings next = snapshot();
    change(next);
    return replace_locked(std::move(next));
  }

  // Writes the file, then swaps the record in. A failure changes neither.
  AppResult<void> replace(UserSettings settings);

 private:
  AppResult<void> replace_locked(UserSettings settings);

  std::filesystem::path path_;
  mutable std::shared_mutex lock_;
  std::mutex update_mutex_;
  UserSettings settings_;
};

// The settings record of the file: pretty JSON, a final line feed, 0600.
AppResult<void> save_settings_file(const std::filesystem::path& path, const UserSettings& settings);

// Loads settings.json from the data folder, or writes the defaults when it is
// missing. A file that cannot be read or parsed is left alone and fails.
AppResult<std::shared_ptr<UserSettingsState>> init_user_settings();
AppResult<std::shared_ptr<UserSettingsState>> init_user_settings_at(
    const std::filesystem::path& path);

UserSettings settings_snapshot(const UserSettingsState& state);
AppResult<void> replace_settings(UserSettingsState& state, UserSettings settings);

}  // namespace nimbrel

template <>
struct nimbrel::json::Record<nimbrel::EncryptedSecret> {
  static constexpr std::string_view name = "EncryptedSecret";
  static constexpr auto fields = std::make_tuple(
      field("version", &EncryptedSecret::version), field("algorithm", &EncryptedSecret::algorithm),
      field("nonce_base64", &EncryptedSecret::nonce_base64),
      field("ciphertext_base64", &EncryptedSecret::ciphertext_base64));
};

template <>
struct nimbrel::json::Record<nimbrel::UserSettings> {
  using S = UserSettings;
  static constexpr std::string_view name = "UserSettings";
  static constexpr bool defaults_missing = true;
  static constexpr auto fields = std::make_tuple(
      field("http_port", &S::http_port), field("default_author", &S::default_author),
      field("mistral_api_key_encrypted", &S::mistral_api_key_encrypted),
      field("mistral_api_key_hint", &S::mistral_api_key_hint),
      field("output_format", &S::output_format), field("kindle_email", &S::kindle_email),
      field("sender_email", &S::sender_email),
      field("auto_send_to_kindle", &S::auto_send_to_kindle),
      field("output_directory", &S::output_directory),
      field("open_folder_after_conversion", &S::open_folder_after_conversion),
      field("keep_temp_files", &S::keep_temp_files), field("network_timeout", &S::network_timeout),
      field("enable_image_optimization", &S::enable_image_optimization),
      field("enable_debug_mode", &S::enable_debug_mode));
};

template <>
struct nimbrel::json::Record<nimbrel::PublicUserSettings> {
  using S = PublicUserSettings;
  static constexpr std::string_view name = "PublicUserSettings";
  static constexpr auto fields = std::make_tuple(
      field("http_port", &S::http_port), field("default_author", &S::default_author),
      field("output_format", &S::output_format), field("kindle_email", &S::kindle_email),
      field("sender_email", &S::sender_email),
      field("auto_send_to_kindle", &S::auto_send_to_kindle),
      field("output_directory", &S::output_directory),
      field("open_folder_after_conversion", &S::open_folder_after_conversion),
      field("keep_temp_files", &S::keep_temp_files), field("network_timeout", &S::network_timeout),
      field("enable_image_optimization", &S::enable_image_optimization),
      field("enable_debug_mode", &S::enable_debug_mode));
};
