#pragma once
// The main module's commands on the user's settings and the device identity.
// The settings record, its file and UserSettingsState are infrastructure's
// (settings.hpp), as is the identity's file (device_fingerprint.hpp).

#include <string>

#include "infrastructure/result.hpp"
#include "infrastructure/settings.hpp"

namespace nimbrel {

// The twelve fields the user interface reads.
PublicUserSettings get_user_settings(const UserSettingsState& state);
// Replaces those fields and keeps the rest: "Settings saved successfully", or
// "Failed to save settings: {}".
Result<std::string, std::string> save_user_settings(UserSettingsState& state,
                                                    const PublicUserSettings& settings);

// The identity, or "Failed to read device ID: {}".
Result<std::string, std::string> get_device_id();

}  // namespace nimbrel
