#pragma once
// The client of the vendor's web service for the in-app notices: a client
// built afresh for every call, the service's JSON envelope, and the request
// routine that turns every outcome into the envelope's data or an AppError.
// Calls never retry and never log.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "infrastructure/error.hpp"
#include "infrastructure/json_records.hpp"
#include "services/http_client.hpp"
#include "services/http_status.hpp"

namespace nimbrel::services {

// What one call needs; owned by the call that built it, never shared.
struct VendorApiClient {
  // landing_root with all trailing "/" removed.
  std::string base_url;
  http::HttpClient http_client;

  // From `landing_root` of the loaded configuration.
  static AppResult<VendorApiClient> create();
  static AppResult<VendorApiClient> create(std::string_view landing_root);
};

// False when `landing_root`'s host lies under the reserved ".example" domain,
// as the default configuration's placeholder does: no service is named, so
// nothing may be looked up or sent. A root that does not parse names one; its
// calls then fail as any broken address does.
bool names_vendor_service(std::string_view landing_root);

inline constexpr auto kVendorApiTimeout = std::chrono::seconds(30);

// The envelope of every answer of the service; null members count as absent.
template <class T>
struct ApiResponse {
  bool success = false;
  std::optional<T> data;
  std::optional<std::string> error;
  std::optional<std::string> message;
};

// The status and the body decoded to text, of any status.
struct VendorAnswer {
  std::uint16_t status = 0;
  std::string text;
};

// Sends one request without a body or a header of the application's own.
AppResult<VendorAnswer> send_vendor_request(const VendorApiClient& client, http::Method method,
                                            std::string_view path, std::stop_token stop = {});

// The envelope's verdict once decoded: its data, or the refusal's error.
template <class T>
AppResult<T> settle_vendor_envelope(std::uint16_t status, ApiResponse<T>&& envelope) {
  if (status >= 200 && status <= 299 && envelope.success) {
    if (!envelope.data)
      return AppError::api("Nimbrel API response missing data");
    return std::move(*envelope.data);
  }
  if (envelope.error)
    return AppError::api(std::move(*envelope.error));
  if (envelope.message)
    return AppError::api(std::move(*envelope.message));
  return AppError::api(
      fmt::format("Nimbrel API request failed (HTTP {})", http::status_text(status)));
}

// One call: `path` begins with "/" and has its parameters formatted in.
template <class T>
AppResult<T> call_vendor_api(const VendorApiClient& client, http::Method method,
                             std::string_view path, std::stop_token stop = {}) {
  auto answer = send_vendor_request(client, method, path, std::move(stop));
  if (!answer)
    return std::move(answer).error();
  auto envelope = json::from_text<ApiResponse<T>>(answer->text);
  if (!envelope) {
    return AppError::parse(fmt::format("Invalid Nimbrel API response (HTTP {}): {}",
                                       http::status_text(answer->status), envelope.error()));
  }
  return settle_vendor_envelope<T>(answer->status, std::move(envelope).value());
}

// One notice of the service.
struct AppNotification {
  std::uint64_t version = 0;
  std::string title;
  std::string body_html;
  std::uint64_t read_count = 0;
  std::string created_at;
};

struct LatestNotificationPayload {
  std::optional<AppNotification> notification;
};

AppResult<std::optional<AppNotification>> fetch_latest_app_notification(
    const VendorApiClient& client, std::stop_token stop = {});
AppResult<void> send_app_notification_read(const VendorApiClient& client, std::uint64_t version,
                                           std::stop_token stop = {});

// Commands; failures answer the AppError's display text. Without a service
// named (names_vendor_service) there is no notice and nothing is asked.
Result<std::optional<AppNotification>, std::string> get_latest_app_notification(
    std::stop_token stop = {});
Result<void, std::string> report_app_notification_read(std::uint64_t version,
                                                       std::stop_token stop = {});

}  // namespace nimbrel::services

template <class T>
struct nimbrel::json::Record<nimbrel::services::ApiResponse<T>> {
  using R = nimbrel::services::ApiResponse<T>;
  static constexpr std::string_view name = "ApiResponse";
  static constexpr auto fields =
      std::make_tuple(field("success", &R::success), field("data", &R::data),
                      field("error", &R::error), field("message", &R::message));
};

template <>
struct nimbrel::json::Record<nimbrel::services::AppNotification> {
  using N = nimbrel::services::AppNotification;
  static constexpr std::string_view name = "AppNotification";
  static constexpr auto fields = std::make_tuple(
      field("version", &N::version), field("title", &N::title), field("body_html", &N::body_html),
      field("read_count", &N::read_count), field("created_at", &N::created_at));
};

template <>
struct nimbrel::json::Record<nimbrel::services::LatestNotificationPayload> {
  using P = nimbrel::services::LatestNotificationPayload;
  static constexpr std::string_view name = "LatestNotificationPayload";
  static constexpr auto fields = std::make_tuple(field("notification", &P::notification));
};
