/*
 * Sends one support message and turns each failure into a sentence for the user. The text is
 * trimmed and measured first, so a refused message never reaches the network; then a client is
 * built for this one call, the JSON is posted and the answer is read as a ContactResponse. The
 * second entry point only fills in the configured root.
 */
#include "services/contact.hpp"

#include <fmt/format.h>

#include "infrastructure/config.hpp"
#include "infrastructure/unicode_text.hpp"
#include "services/http_client.hpp"
#include "services/http_status.hpp"

namespace nimbrel::services {

Result<void, std::string> send_contact_message(std::string_view landing_root,
                                               std::string_view message,
                                               const std::optional<std::string>& website,
                                               std::stop_token stop) {
  const std::string_view trimmed = unicode::trim(message);
  // Counts code points, not bytes: 4000 emoji of four bytes each make 16000 bytes and still pass.
  const std::size_t characters = unicode::code_point_count(trimmed);
  if (characters < kContactMinCharacters || characters > kContactMaxCharacters)
    return fail(std::string("Message must be between 5 and 4000 characters"));

  auto client = http::HttpClient::build(http::ClientOptions{kContactTimeout});
  if (!client) {
    return fail(AppError::network(fmt::format("Failed to build HTTP client: {}", client.error()))
                    .display());
  }
  const ContactRequest body{std::string(trimmed), website};
  auto response =
      client->send(http::Request::post_json(landing_root_base(landing_root) + "/api/contact",
                                            json::to_compact(json::to_json(body))),
                   std::move(stop));
  if (!response) {
    // The answer had begun before the transfer broke, so the service was reached and its status
    // can be named.
    if (response.error().during_body()) {
      return fail(fmt::format("Support returned an invalid response (HTTP {})",
                              http::status_text(response.error().status)));
    }
    return fail(fmt::format("Could not reach support: {}", response.error().message));
  }

  const std::string status = http::status_text(response->status);
  // The body is read as bytes, not as text: a byte-order mark is not JSON.
  const std::string_view bytes = response->body;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
    return fail(fmt::format("Support returned an invalid response (HTTP {})", status));
  auto answer = json::from_text<ContactResponse>(bytes);
  if (!answer)
    return fail(fmt::format("Support returned an invalid response (HTTP {})", status));
  // Both must agree: a 500 whose body says success still falls through to the failure texts below.
  if (response->is_success() && answer->success)
    return {};
  // A present but empty error text is returned as it is; only an absent or null one leads to the
  // status text.
  if (answer->error)
    return fail(std::move(*answer->error));
  return fail(fmt::format("Support request failed (HTTP {})", status));
}

Result<void, std::string> submit_contact_message(const std::string& message,
                                                 const std::optional<std::string>& website,
                                                 std::stop_token stop) {
  return send_contact_message(get_config().auth.landing_root, message, website, std::move(stop));
}

}  // namespace nimbrel::services
