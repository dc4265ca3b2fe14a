#pragma once
// The main module's commands on the user's own OCR key: save, status, remove
// and a connection test against the service's file list. Storing, loading
// and clearing the protected key are infrastructure's (mistral_key.hpp);
// these turn its failures into the answers' texts.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "infrastructure/json_records.hpp"
#include "infrastructure/mistral_key.hpp"
#include "infrastructure/result.hpp"

namespace nimbrel {

struct MistralKeyStatus {
  bool configured = false;
  std::optional<std::string> hint;
};

// Failures answer the error's display text.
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
