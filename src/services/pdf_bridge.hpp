#pragma once
// The vendor's managed OCR job API: a job per conversion, the OCR run and the
// single-page fallback of the job, its cancellation and its completion. Every
// call reads the configuration, derives the base URL from `landing_root`,
// fetches the device identity and builds its own client; nothing is kept
// between calls (the job id lives in the conversion slot) and nothing retried.
//
// The envelope of these answers is decoded before the status is looked at,
// and its texts name the service "Dazivor"; the notice client in
// worker_client reads the same envelope its own way.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "infrastructure/config.hpp"
#include "infrastructure/error.hpp"
#include "infrastructure/json_records.hpp"
#include "infrastructure/ocr_response.hpp"
#include "services/http_client.hpp"

namespace nimbrel::services {

struct CreateJobData {
  std::string job_id;
  std::string upload_url;  // presigned; never shown in a message or a log
  std::string r2_key;
};

struct CreatedOcrJob {
  CreateJobData data;
  std::uint64_t file_size = 0;
  // The whole-request time-out of the job creation, reused by the upload.
  std::uint64_t upload_timeout_seconds = 0;
};

// Time-outs in seconds. Above 100 MiB the upload gets at least 600.
std::uint64_t managed_upload_timeout(const TimeoutConfig& timeouts, std::uint64_t file_size);
std::uint64_t managed_ocr_timeout(const TimeoutConfig& timeouts);
std::uint64_t managed_fallback_timeout(const TimeoutConfig& timeouts);
inline constexpr std::uint64_t kJobControlTimeoutSeconds = 10;

AppResult<CreatedOcrJob> create_ocr_job(const std::filesystem::path& pdf_path,
                                        std::uint32_t page_count, std::stop_token stop);
AppResult<pdf::MistralOcrResponse> run_managed_ocr(const std::string& job_id,
                                                   const std::vector<std::uint32_t>& pages,
                                                   std::stop_token stop);
// Not raced against the conversion's token.
AppResult<pdf::MistralOcrResponse> request_managed_fallback(
    const std::string& job_id, const std::vector<std::uint32_t>& pages);
AppResult<void> cancel_ocr_job(const std::string& job_id);
// Closes the job: "completed"/true or "failed"/false.
AppResult<void> complete_ocr_job(const std::string& job_id, bool succeeded);

// The envelope rules on one answer (status and body bytes): the payload of a
// good answer (kind `api` "Dazivor response missing data" without one), else
// the refusal's text.
AppResult<json::Json> settle_worker_answer(std::uint16_t status, std::string_view body,
                                           bool want_data);

}  // namespace nimbrel::services

template <>
struct nimbrel::json::Record<nimbrel::services::CreateJobData> {
  using R = nimbrel::services::CreateJobData;
  static constexpr std::string_view name = "CreateJobData";
  static constexpr auto fields =
      std::make_tuple(field("job_id", &R::job_id), field("upload_url", &R::upload_url),
                      field("r2_key", &R::r2_key));
};
