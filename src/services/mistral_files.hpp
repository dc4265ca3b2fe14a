#pragma once
// The outside OCR service called with the user's own key: its API root, the
// file-store requests of a conversion (upload, signed URL, delete), the guard
// that deletes an uploaded file in the background when a conversion ends
// without doing so, and the texts with which failed answers are shown.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "infrastructure/config.hpp"
#include "infrastructure/error.hpp"
#include "services/http_client.hpp"

namespace nimbrel::services {

// The service's HTTPS API root, without a trailing "/".
inline constexpr std::string_view kMistralApiRoot = "https://api.mistral.ai";

// The root requests go to: kMistralApiRoot unless a test harness pointed the
// process at a stand-in service with set_mistral_api_root.
std::string mistral_api_root();
void set_mistral_api_root(std::string root);

// Start-up's reading of NIMBREL_MISTRAL_API_ROOT (null or empty: nothing to
// do). Only a loopback http(s) root (127.0.0.1, ::1, localhost) is taken, so
// the key can never be sent anywhere but the real service or a local stand-in;
// anything else is ignored; the answer is then the warning for the caller to
// show (start-up may run before the logger exists).
std::optional<std::string> apply_mistral_api_root_override(const char* value);

// The user's text for a refused request, by status alone (kind `api`).
// `operation` names the action in the catch-all text ("upload", "OCR", ...).
AppError describe_mistral_http_error(std::string_view operation, std::uint16_t status);

// Whole-request time-outs in seconds: the upload and the requests that reuse
// its client (signed URL, delete), and each OCR request.
std::uint64_t mistral_upload_timeout(const TimeoutConfig& timeouts);
std::uint64_t mistral_ocr_timeout(const TimeoutConfig& timeouts);

// "Authorization: Bearer {key}" on `request`.
void authorize(http::Request& request, std::string_view key);

struct MistralUpload {
  std::string file_id;  // exactly as the service gave it
  http::HttpClient client;
};

// Streams the PDF to the file store. `key` is trimmed and not blank.
AppResult<MistralUpload> upload_pdf_to_mistral(const std::filesystem::path& pdf_path,
                                               const std::string& key, std::stop_token stop);
// A signed URL for the uploaded file (expiry one hour). Deletes the file
// before it fails, except after a transport failure.
AppResult<std::string> get_mistral_signed_url(const http::HttpClient& client,
                                              const std::string& key, const std::string& file_id,
                                              std::stop_token stop);
// Never fails; problems are logged. True when the file is gone (2xx or 404).
bool delete_mistral_file(const http::HttpClient& client, const std::string& key,
                         const std::string& file_id);

// Owns an uploaded file between its signed URL and its deletion. Released
// while armed, it deletes the file once more as a background task on the
// process runtime, so a conversion that fails, is cancelled or whose awaited
// delete failed still leaves nothing at the service.
class MistralFileGuard {
 public:
  MistralFileGuard(std::string key, std::string file_id, http::HttpClient client);
  ~MistralFileGuard();
  MistralFileGuard(const MistralFileGuard&) = delete;
  MistralFileGuard& operator=(const MistralFileGuard&) = delete;

  // The awaited delete; disarms the guard only when the file is gone.
  void delete_now();
  bool armed() const { return armed_; }
  const std::string& file_id() const { return file_id_; }

 private:
  std::string key_;
  std::string file_id_;
  http::HttpClient client_;
  bool armed_ = true;
};

}  // namespace nimbrel::services
