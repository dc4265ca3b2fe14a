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
// Removes the stored key and its hint (the file is written even when none
// was stored).
AppResult<void> clear_mistral_api_key(UserSettingsState& state);

}  // namespace nimbrel
