/*
 * Runs a remote OCR job over HTTP: its creation, the OCR run or fallback on chosen pages, and its
 * cancellation or completion. Each job call takes the same path: device identity first, then a
 * client built with that call's own time-out, then a JSON POST carrying the device id. Creation
 * and control answers pass through the envelope rules in settle, while OCR answers go straight to
 * the OCR parser in ocr_call. The job id returned by create_ocr_job is what the later calls put in
 * their URL paths.
 */
#include "services/pdf_bridge.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "infrastructure/device_fingerprint.hpp"
#include "infrastructure/unicode_text.hpp"
#include "services/build_http_client.hpp"
#include "services/worker_client.hpp"

namespace nimbrel::services {
namespace {

constexpr std::uint64_t kLargeUpload = 104'857'600;  // 100 MiB
constexpr std::size_t kBodyExcerptBytes = 500;

// What every job API call starts with.
struct JobCall {
  std::string base;
  std::string device_id;
  http::HttpClient client;
};

// Any failure here becomes an authentication error, and callers return it before a client is built
// or a request sent.
AppResult<std::string> device_identity() {
  auto device_id = get_or_create_device_id();
  if (!device_id)
    return AppError::authentication(device_id.error().display());
  return std::move(device_id).value();
}

// The time-out is fixed when the client is built, so a call needing another limit needs another
// JobCall.
AppResult<JobCall> start_call(std::uint64_t timeout_seconds, std::string device_id) {
  auto client = build_http_client(timeout_seconds);
  if (!client)
    return std::move(client).error();
  return JobCall{landing_root_base(get_config()), std::move(device_id), std::move(client).value()};
}

// The path is appended to the base with no separator, so it must begin with a slash. The header
// and the callers' bodies both take the id from the call, which keeps them equal.
http::Request job_request(const JobCall& call, std::string_view path, const json::Json& body) {
  auto request = http::Request::post_json(call.base + std::string(path), json::to_compact(body));
  request.header("X-Device-ID", call.device_id);
  return request;
}

// The envelope is decoded (payload included) before the status counts: an
// error page that is not JSON is an unreadable answer whatever its status.
template <class T>
AppResult<T> settle(std::uint16_t status, std::string_view body, bool want_data) {
  auto envelope = json::from_text<ApiResponse<T>>(body);
  if (!envelope)
    return AppError::parse(fmt::format("Invalid Dazivor response: {}", envelope.error()));
  // Both signs must agree: a 200 with success false falls through to the refusal texts below, and
  // so does a 500 with success true.
  if (status >= 200 && status <= 299 && envelope->success) {
    // Callers that need no payload get a default T, so an answer without data still counts as
    // success for them.
    if (!want_data)
      return T();
    if (!envelope->data)
      return AppError::api("Dazivor response missing data");
    return std::move(*envelope->data);
  }
  // The error text wins over the message; the status is reported only when both are absent.
  if (envelope->error)
    return AppError::api(std::move(*envelope->error));
  if (envelope->message)
    return AppError::api(std::move(*envelope->message));
  return AppError::api(
      fmt::format("Dazivor request failed with status {}", http::status_text(status)));
}

// Sends and settles one envelope call; `stop` is raced when given.
template <class T>
AppResult<T> send_envelope(const JobCall& call, const http::Request& request, bool want_data,
                           std::stop_token stop) {
  auto response = call.client.send(request, stop);
  if (!response) {
    // Tested before the network case so that a requested stop is not reported as a connection
    // failure.
    if (response.error().is_cancelled())
      return AppError::processing("Conversion canceled");
    return AppError::network(response.error().message);
  }
  return settle<T>(response->status, response->text(), want_data);
}

// The fallback flag selects the time-out, the last path segment, the label in error texts and
// whether the stop token counts.
AppResult<pdf::MistralOcrResponse> ocr_call(const std::string& job_id,
                                            const std::vector<std::uint32_t>& pages, bool fallback,
                                            std::stop_token stop) {
  const std::string_view what = fallback ? "Managed fallback" : "Managed OCR";
  auto device_id = device_identity();
  if (!device_id)
    return std::move(device_id).error();
  const auto& timeouts = get_config().timeouts;
  auto call =
      start_call(fallback ? managed_fallback_timeout(timeouts) : managed_ocr_timeout(timeouts),
                 std::move(device_id).value());
  if (!call)
    return std::move(call).error();
  json::Json body = json::Json::object();
  body["device_id"] = call->device_id;
  body["pages"] = pages;
  const auto request = job_request(
      *call, fmt::format("/api/jobs/{}/{}", job_id, fallback ? "fallback" : "ocr"), body);
  // A default stop_token can never be triggered, so the fallback ends only by answer, failure or
  // time-out.
  auto response = call->client.send(request, fallback ? std::stop_token() : stop);
  if (!response) {
    const http::HttpError& error = response.error();
    if (error.is_cancelled())
      return AppError::processing("Conversion canceled");
    if (error.during_body())
      return AppError::network(fmt::format("Failed to read {} response: {}", what, error.message));
    return AppError::network(fmt::format("{} HTTP request failed: {}", what, error.message));
  }
  const std::string text = response->text();
  // The status is checked before parsing, the reverse of settle, so an error page that is not JSON
  // is quoted with its status instead of becoming a parse error.
  if (!response->is_success()) {
    return AppError::api(fmt::format("{} failed with status {}: {}", what,
                                     http::status_text(response->status),
                                     unicode::utf8_prefix(text, kBodyExcerptBytes)));
  }
  auto parsed = pdf::parse_ocr_response(text);
  if (!parsed)
    return AppError::parse(fmt::format("Failed to parse {} response: {}", what, parsed.error()));
  return std::move(parsed).value();
}

// Without a succeeded value the body holds the device id alone; false adds status "failed" and
// succeeded false.
AppResult<void> control_call(const std::string& job_id, std::string_view action,
                             std::optional<bool> succeeded) {
  auto device_id = device_identity();
  if (!device_id)
    return std::move(device_id).error();
  auto call = start_call(kJobControlTimeoutSeconds, std::move(device_id).value());
  if (!call)
    return std::move(call).error();
  // Keys in byte order.
  json::Json body = json::Json::object();
  body["device_id"] = call->device_id;
  if (succeeded) {
    body["status"] = *succeeded ? "completed" : "failed";
    body["succeeded"] = *succeeded;
  }
  // The empty token lets this call go out even after the conversion was stopped, which a
  // cancellation needs.
  auto settled = send_envelope<json::Json>(
      *call, job_request(*call, fmt::format("/api/jobs/{}/{}", job_id, action), body), false, {});
  if (!settled)
    return std::move(settled).error();
  return {};
}

}  // namespace

std::uint64_t managed_upload_timeout(const TimeoutConfig& timeouts, std::uint64_t file_size) {
  // The comparison is strict: with 120 configured, exactly 104,857,600 bytes keeps 120 and one
  // byte more gets 600, while a configured 900 stays 900.
  if (file_size > kLargeUpload)
    return std::max<std::uint64_t>(timeouts.file_upload_timeout, 600);
  return timeouts.file_upload_timeout;
}

// 600 is a floor, not a cap: 30 becomes 600 and 1200 stays 1200.
std::uint64_t managed_ocr_timeout(const TimeoutConfig& timeouts) {
  return std::max<std::uint64_t>(timeouts.http_request_timeout, 600);
}

// Same rule with a lower floor: 30 becomes 300 and 400 stays 400.
std::uint64_t managed_fallback_timeout(const TimeoutConfig& timeouts) {
  return std::max<std::uint64_t>(timeouts.http_request_timeout, 300);
}

AppResult<json::Json> settle_worker_answer(std::uint16_t status, std::string_view body,
                                           bool want_data) {
  return settle<json::Json>(status, body, want_data);
}

AppResult<CreatedOcrJob> create_ocr_job(const std::filesystem::path& pdf_path,
                                        std::uint32_t page_count, std::stop_token stop) {
  auto device_id = device_identity();
  if (!device_id)
    return std::move(device_id).error();
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into a file error instead of an
  // exception, before anything is sent.
  const std::uintmax_t size = std::filesystem::file_size(pdf_path, ec);
  if (ec)
    return AppError::file(fmt::format("Failed to stat PDF upload: {}", ec.message()));
  const std::uint64_t timeout = managed_upload_timeout(get_config().timeouts, size);
  auto call = start_call(timeout, std::move(device_id).value());
  if (!call)
    return std::move(call).error();
  json::Json body = json::Json::object();
  body["content_type"] = "application/pdf";
  body["device_id"] = call->device_id;
  body["file_size"] = static_cast<std::uint64_t>(size);
  body["page_count"] = page_count;
  // The payload is required here, since without it there is no job id for the later calls.
  auto job = send_envelope<CreateJobData>(*call, job_request(*call, "/api/jobs", body), true, stop);
  if (!job)
    return std::move(job).error();
  return CreatedOcrJob{std::move(job).value(), size, timeout};
}

AppResult<pdf::MistralOcrResponse> run_managed_ocr(const std::string& job_id,
                                                   const std::vector<std::uint32_t>& pages,
                                                   std::stop_token stop) {
  return ocr_call(job_id, pages, false, std::move(stop));
}

AppResult<pdf::MistralOcrResponse> request_managed_fallback(
    const std::string& job_id, const std::vector<std::uint32_t>& pages) {
  return ocr_call(job_id, pages, true, {});
}

AppResult<void> cancel_ocr_job(const std::string& job_id) {
  return control_call(job_id, "cancel", std::nullopt);
}

AppResult<void> complete_ocr_job(const std::string& job_id, bool succeeded) {
  return control_call(job_id, "complete", succeeded);
}

}  // namespace nimbrel::services
