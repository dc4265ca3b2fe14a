/*
 * Carries the in-app notice commands down to one HTTP request and back. A command builds a client
 * from the configured root and passes it to a routine that knows the path; that routine goes
 * through call_vendor_api, which sends the request here and decodes the envelope. Failures travel
 * upwards as AppError and turn into display text only in the commands.
 */
#include "services/worker_client.hpp"

#include "infrastructure/config.hpp"
#include "infrastructure/device_fingerprint.hpp"

namespace nimbrel::services {

bool names_vendor_service(std::string_view landing_root) {
  auto host = http::url_host(landing_root);
  if (!host)
    return true;
  std::string_view name = *host;
  // A fully qualified name may end with the root's dot.
  if (name.ends_with('.'))
    name.remove_suffix(1);
  return name != "example" && !name.ends_with(".example");
}

AppResult<VendorApiClient> VendorApiClient::create() {
  return create(get_config().auth.landing_root);
}

AppResult<VendorApiClient> VendorApiClient::create(std::string_view landing_root) {
  auto http_client = http::HttpClient::build(http::ClientOptions{kVendorApiTimeout});
  if (!http_client)
    return AppError::network(fmt::format("Failed to build HTTP client: {}", http_client.error()));
  std::string base = landing_root_base(landing_root);
  // The identity is not sent by these calls, but every call makes sure the
  // device has one.
  auto device_id = get_or_create_device_id();
  // Without an identity the call ends here, before any request is sent.
  if (!device_id)
    return AppError::authentication(device_id.error().display());
  return VendorApiClient{std::move(base), std::move(http_client).value()};
}

// Only a failed transport is an error here. An answer with status 404 or 500 is returned as a
// success, for the envelope's check to judge.
AppResult<VendorAnswer> send_vendor_request(const VendorApiClient& client, http::Method method,
                                            std::string_view path, std::stop_token stop) {
  http::Request request;
  request.method = method;
  request.url = client.base_url + std::string(path);
  auto response = client.http_client.send(request, std::move(stop));
  if (!response)
    return AppError::network(response.error().message);
  return VendorAnswer{response->status, response->text()};
}

// An absent or null notification is a success holding an empty optional.
AppResult<std::optional<AppNotification>> fetch_latest_app_notification(
    const VendorApiClient& client, std::stop_token stop) {
  auto payload = call_vendor_api<LatestNotificationPayload>(
      client, http::Method::get, "/api/app-notifications/latest", std::move(stop));
  if (!payload)
    return std::move(payload).error();
  return std::move(payload->notification);
}

AppResult<void> send_app_notification_read(const VendorApiClient& client, std::uint64_t version,
                                           std::stop_token stop) {
  // Decoding into plain Json accepts data of any shape. The value is then dropped, but an answer
  // without data, or with null, still fails.
  auto data = call_vendor_api<json::Json>(client, http::Method::post,
                                          fmt::format("/api/app-notifications/{}/read", version),
                                          std::move(stop));
  if (!data)
    return std::move(data).error();
  return {};
}

Result<std::optional<AppNotification>, std::string> get_latest_app_notification(
    std::stop_token stop) {
  // Must come before create(), which would make a device identity even though nothing is to be
  // asked.
  if (!names_vendor_service(get_config().auth.landing_root))
    return std::optional<AppNotification>();
  auto client = VendorApiClient::create();
  if (!client)
    return fail(client.error().display());
  auto notice = fetch_latest_app_notification(*client, std::move(stop));
  if (!notice)
    return fail(notice.error().display());
  return std::move(notice).value();
}

Result<void, std::string> report_app_notification_read(std::uint64_t version,
                                                       std::stop_token stop) {
  auto client = VendorApiClient::create();
  if (!client)
    return fail(client.error().display());
  if (auto sent = send_app_notification_read(*client, version, std::move(stop)); !sent)
    return fail(sent.error().display());
  return {};
}

}  // namespace nimbrel::services
