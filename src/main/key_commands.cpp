/*
 * Saves, reports, removes and tries out the user's Mistral API key. The first three work on the
 * settings state and answer with a status that holds a flag and a hint, not the key. The test
 * loads the stored key, sends one small authorized request and judges the key by the HTTP status.
 * Errors leave as display text, ready for the dispatcher.
 */
#include "main/key_commands.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <chrono>

#include "infrastructure/unicode_text.hpp"
#include "services/http_client.hpp"
#include "services/mistral_files.hpp"

namespace nimbrel {
namespace {

constexpr auto kTestTimeout = std::chrono::seconds(30);

}  // namespace

Result<MistralKeyStatus, std::string> save_mistral_api_key(UserSettingsState& state,
                                                           const std::string& api_key) {
  auto hint = store_mistral_api_key(state, api_key);
  if (!hint)
    return fail(hint.error().display());
  return MistralKeyStatus{true, std::move(hint).value()};
}

MistralKeyStatus get_mistral_key_status(const UserSettingsState& state) {
  // Both fields are read from one snapshot, so the flag and the hint belong to the same state. The
  // flag says that an encrypted key is stored, not that it can be decrypted or is accepted.
  const UserSettings settings = state.snapshot();
  return MistralKeyStatus{settings.mistral_api_key_encrypted.has_value(),
                          settings.mistral_api_key_hint};
}

Result<MistralKeyStatus, std::string> remove_mistral_api_key(UserSettingsState& state) {
  auto cleared = clear_mistral_api_key(state);
  if (!cleared)
    return fail(cleared.error().display());
  return MistralKeyStatus{false, std::nullopt};
}

Result<void, std::string> test_mistral_api_key(const UserSettingsState& state,
                                               std::stop_token stop) {
  return test_mistral_api_key_at(state, services::mistral_api_root(), std::move(stop));
}

Result<void, std::string> test_mistral_api_key_at(const UserSettingsState& state,
                                                  std::string_view api_root, std::stop_token stop) {
  // Two different misses: a failed result means the key could not be loaded, an empty optional
  // that none is stored.
  auto key = load_mistral_api_key(state);
  if (!key)
    return fail(key.error().display());
  if (!key->has_value())
    return fail(std::string("Add your Mistral API key first"));

  auto client = http::HttpClient::build(http::ClientOptions{kTestTimeout});
  if (!client)
    return fail(AppError::network(fmt::format("Failed to build HTTP client: {}", client.error()))
                    .display());

  auto request = http::Request::get(fmt::format("{}/v1/files?page_size=1", api_root));
  request.header("Authorization", fmt::format("Bearer {}", unicode::trim(std::string_view(**key))));
  // Wipes the loaded key once the header has been built from it; any earlier and the header would
  // carry zeros.
  OPENSSL_cleanse((*key)->data(), (*key)->size());
  auto response = client->send(request, std::move(stop));
  // Relies on Authorization being the last header added. A header appended after it would be wiped
  // in its place.
  OPENSSL_cleanse(request.headers.back().second.data(), request.headers.back().second.size());
  // The answer's status decides; its body is of no interest, so a body cut
  // off after the status arrived does not matter.
  std::uint16_t status = 0;
  if (response) {
    status = response->status;
  } else if (response.error().during_body()) {
    status = response.error().status;
  } else {
    return fail(
        AppError::network(fmt::format("Could not reach Mistral: {}", response.error().message))
            .display());
  }
  if (status >= 200 && status <= 299)
    return {};
  return fail(services::describe_mistral_http_error("connection test", status).display());
}

}  // namespace nimbrel
