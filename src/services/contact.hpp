#pragma once
// Support messages to the vendor's web service. The contact endpoint answers
// with a record of its own, so this module has its own client and reader
// instead of the notice calls' envelope.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "infrastructure/error.hpp"
#include "infrastructure/json_records.hpp"

namespace nimbrel::services {

inline constexpr std::size_t kContactMinCharacters = 5;
inline constexpr std::size_t kContactMaxCharacters = 4000;
inline constexpr auto kContactTimeout = std::chrono::seconds(20);

struct ContactRequest {
  std::string message;
  std::optional<std::string> website;
};

struct ContactResponse {
  bool success = false;
  std::optional<std::string> error;
};

// Trims and checks the message, then posts it to `landing_root` + "/api/contact".
// Failures are the complete texts the front end shows.
Result<void, std::string> send_contact_message(std::string_view landing_root,
                                               std::string_view message,
                                               const std::optional<std::string>& website,
                                               std::stop_token stop = {});

// Command: the same, to the configured `landing_root`.
Result<void, std::string> submit_contact_message(const std::string& message,
                                                 const std::optional<std::string>& website,
                                                 std::stop_token stop = {});

}  // namespace nimbrel::services

template <>
struct nimbrel::json::Record<nimbrel::services::ContactRequest> {
  using R = nimbrel::services::ContactRequest;
  static constexpr std::string_view name = "ContactRequest";
  static constexpr auto fields =
      std::make_tuple(field("message", &R::message), field("website", &R::website));
};

template <>
struct nimbrel::json::Record<nimbrel::services::ContactResponse> {
  using R = nimbrel::services::ContactResponse;
  static constexpr std::string_view name = "ContactResponse";
  static constexpr auto fields =
      std::make_tuple(field("success", &R::success), field("error", &R::error));
};
