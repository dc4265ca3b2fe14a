/*
 * Builds a small JSON report about a failed PDF conversion and posts it from a background task.
 * spawn_error_log_upload copies its arguments into that task, which runs upload_error_log; that
 * function fetches the device id, has error_log_body build the body and sends it. What goes wrong
 * on the way ends as a debug line, so no caller sees it.
 */
#include "services/pdf_error_log.hpp"

#include <fmt/format.h>

#include "infrastructure/app_version.hpp"
#include "infrastructure/async_runtime.hpp"
#include "infrastructure/config.hpp"
#include "infrastructure/device_fingerprint.hpp"
#include "infrastructure/logging.hpp"
#include "services/build_http_client.hpp"

namespace nimbrel::services {

json::Json error_log_body(std::string_view stage, std::string_view error_kind,
                          std::optional<std::uint32_t> pdf_pages,
                          const std::optional<std::string>& device_id) {
  json::Json body = json::Json::object();
  body["app_version"] = std::string(kAppVersion);
  // A missing id is sent as an explicit null, so the key is present in every report; pdf_pages
  // below works the same way.
  body["device_id"] = device_id ? json::Json(*device_id) : json::Json(nullptr);
  body["error_kind"] = std::string(error_kind);
  body["error_message"] = fmt::format("PDF conversion failed ({}/{})", stage, error_kind);
  // The endpoint's format: this field names the platform the product ships on.
  body["os"] = "windows";
  body["pdf_pages"] = pdf_pages ? json::Json(*pdf_pages) : json::Json(nullptr);
  body["stage"] = std::string(stage);
  return body;
}

void spawn_error_log_upload(std::string_view stage, std::string_view error_kind,
                            std::optional<std::uint32_t> pdf_pages) {
  // The views may point at text that is gone by the time the task runs, so the closure owns string
  // copies.
  async_runtime().spawn([stage = std::string(stage), error_kind = std::string(error_kind),
                         pdf_pages](std::stop_token stop) {
    upload_error_log(stage, error_kind, pdf_pages, std::move(stop));
  });
}

void upload_error_log(std::string_view stage, std::string_view error_kind,
                      std::optional<std::uint32_t> pdf_pages, std::stop_token stop) {
  // Called on the spot: each early return gives the reason for the one log line below, and nullopt
  // means the report was accepted.
  const auto reason = [&]() -> std::optional<std::string> {
    if (stop.stop_requested())
      return std::string("dropped: the process is ending");
    const std::string url = landing_root_base(get_config()) + "/api/pdf/error-log";
    auto client = build_http_client(kErrorLogTimeoutSeconds);
    if (!client)
      return fmt::format("build client: {}", client.error().display());
    // Failing to get an id does not stop the report; it goes out with a null device_id.
    std::optional<std::string> device_id;
    if (auto id = get_or_create_device_id())
      device_id = std::move(id).value();
    const auto body = error_log_body(stage, error_kind, pdf_pages, device_id);
    auto response = client->send(http::Request::post_json(url, json::to_compact(body)), stop);
    if (!response)
      return fmt::format("send: {}", response.error().message);
    if (response->is_success())
      return std::nullopt;
    return fmt::format("status {}", http::status_text(response->status));
  }();
  if (reason)
    logging::get("nimbrel::services::pdf_error_log")
        ->debug("PDF error log upload failed (ignored): {}", *reason);
}

}  // namespace nimbrel::services
