#pragma once
// The user's own OCR key, kept in settings.json only in a device-bound form:
// AES-256-GCM under a key derived with HKDF-SHA256 from the device identity,
// so the stored value opens only on the device that stored it. Beside it the
// settings keep the key's last four characters as a hint, which is all of the
// key that ever leaves this module except through load_mistral_api_key.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "infrastructure/error.hpp"
#include "infrastructure/json_records.hpp"
#include "infrastructure/settings.hpp"

namespace nimbrel {

// Fixed program constant (not a secret): the HKDF info and the associated
// data of every encryption. Changing it makes every stored key undecryptable.
inline constexpr std::string_view kMistralKeyLabel = "nimbrel-mistral-api-key-v1-label";
static_assert(kMistralKeyLabel.size() == 32);

inline constexpr std::string_view kMistralKeyAlgorithm = "AES-256-GCM";

struct MistralKeyStatus {
  bool configured = false;
  std::optional<std::string> hint;
};

// Fills `out` with `length` bytes; false when the source fails.
using RandomSource = std::function<bool(unsigned char* out, std::size_t length)>;
// The operating system's secure random source (OpenSSL's RAND_bytes).
RandomSource system_random_source();

using DeviceKey = std::array<unsigned char, 32>;
AppResult<DeviceKey> derive_device_key(std::string_view device_id);

// Encrypts the trimmed key with a fresh nonce and stores it; returns the hint.
AppResult<std::string> store_mistral_api_key(UserSettingsState& state, std::string_view api_key,
                                             const RandomSource& random = system_random_source());
// The stored key, none when no key is stored. The device identity is read
// only when a key is stored.
AppResult<std::optional<std::string>> load_mistral_api_key(const UserSettingsState& state);
MistralKeyStatus mistral_key_status(const UserSettingsState& state);
Result<MistralKeyStatus, std::string> clear_mistral_api_key(UserSettingsState& state);

// Commands. Failures answer the error's display text.
Result<MistralKeyStatus, std::string> save_mistral_api_key(UserSettingsState& state,
                                                           const std::string& api_key);
MistralKeyStatus get_mistral_key_status(const UserSettingsState& state);
Result<MistralKeyStatus, std::string> remove_mistral_api_key(UserSettingsState& state);
// Asks the service's file list for one entry with the stored key; null on a
// 2xx answer. `api_root` defaults to the service's real root.
Result<void, std::string> test_mistral_api_key(const UserSettingsState& state,
                                               std::stop_token stop = {});
Result<void, std::string> test_mistral_api_key_at(const UserSettingsState& state,
                                                  std::string_view api_root,
                                                  std::stop_token stop = {});

}  // namespace nimbrel

template <>
struct nimbrel::json::Record<nimbrel::MistralKeyStatus> {
  static constexpr std::string_view name = "MistralKeyStatus";
  static constexpr auto fields = std::make_tuple(field("configured", &MistralKeyStatus::configured),
                                                 field("hint", &MistralKeyStatus::hint));
};
