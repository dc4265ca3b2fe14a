/*
 * Puts a PDF into the service's file store with the user's key, obtains a signed URL for it and
 * deletes it again. A conversion starts with upload_pdf_to_mistral, which returns the file ID
 * together with the HTTP client it used; get_mistral_signed_url and then a MistralFileGuard take
 * that same ID and client. Request addresses are built from one process-wide root behind a mutex,
 * so an override must be set before the requests it is meant for. Failures come back as AppError
 * values, but a failed delete is only logged and answered with false.
 */
#include "services/mistral_files.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>

#include "infrastructure/async_runtime.hpp"
#include "infrastructure/json_records.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/unicode_text.hpp"
#include "services/build_http_client.hpp"

namespace nimbrel::services {

struct FileUploadResponse {
  std::string id;
};
struct SignedUrlResponse {
  std::string url;
};

}  // namespace nimbrel::services

// These specialisations must stand outside nimbrel::services, because a template may only be
// specialised in a namespace that encloses its own, and ahead of the from_text calls that use
// them.
template <>
struct nimbrel::json::Record<nimbrel::services::FileUploadResponse> {
  static constexpr std::string_view name = "FileUploadResponse";
  static constexpr auto fields =
      std::make_tuple(field("id", &nimbrel::services::FileUploadResponse::id));
};
template <>
struct nimbrel::json::Record<nimbrel::services::SignedUrlResponse> {
  static constexpr std::string_view name = "SignedUrlResponse";
  static constexpr auto fields =
      std::make_tuple(field("url", &nimbrel::services::SignedUrlResponse::url));
};

namespace nimbrel::services {
namespace {

std::mutex g_root_mutex;
// Empty means no override: mistral_api_root then answers with kMistralApiRoot.
std::string g_root_override;

constexpr const char* kLogTarget = "nimbrel::services::mistral_files";

std::string files_url() {
  return mistral_api_root() + "/v1/files";
}

AppError canceled() {
  return AppError::processing("Conversion canceled");
}

// The loopback hosts a stand-in service may run on.
bool is_loopback_root(std::string_view root) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (root.substr(0, scheme.size()) != scheme)
      continue;
    std::string_view rest = root.substr(scheme.size());
    const auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos)
      return false;
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
      const auto close = host.find(']');
      if (close == std::string_view::npos)
        return false;
      // Behind the bracket only a port may follow; "[::1]x" is refused instead of being read as
      // ::1.
      const std::string_view after = host.substr(close + 1);
      if (!after.empty() && after.front() != ':')
        return false;
      host = host.substr(1, close - 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Whole names are compared, so "127.0.0.1.example.org" does not pass for its beginning; the
    // lower-casing above lets "LOCALHOST" through.
    return lower == "127.0.0.1" || lower == "::1" || lower == "localhost";
  }
  return false;
}

}  // namespace

std::string mistral_api_root() {
  std::lock_guard lock(g_root_mutex);
  return g_root_override.empty() ? std::string(kMistralApiRoot) : g_root_override;
}

void set_mistral_api_root(std::string root) {
  while (!root.empty() && root.back() == '/')
    root.pop_back();
  std::lock_guard lock(g_root_mutex);
  g_root_override = std::move(root);
}

std::optional<std::string> apply_mistral_api_root_override(const char* value) {
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  if (!is_loopback_root(value)) {
    return std::string(
        "NIMBREL_MISTRAL_API_ROOT ignored: only a loopback root (127.0.0.1, ::1, localhost) "
        "may stand in for the OCR service");
  }
  set_mistral_api_root(value);
  return std::nullopt;
}

AppError describe_mistral_http_error(std::string_view operation, std::uint16_t status) {
  switch (status) {
    case 401:
    case 403:
      return AppError::api("Mistral rejected this API key. Check the key and try again.");
    case 402:
      return AppError::api("This Mistral account cannot cover the requested processing cost.");
    case 413:
      return AppError::api(
          "Mistral could not accept this PDF. Split it into smaller files and try again.");
    case 429:
      return AppError::api("Mistral is rate-limiting this API key. Wait and try again.");
    default:
      break;
  }
  // 500 to 599 share one text; 499 and 600 fall through to the catch-all, which shows the number.
  if (status >= 500 && status <= 599)
    return AppError::api("Mistral is temporarily unavailable. Try again later.");
  return AppError::api(fmt::format("Mistral {} failed (HTTP {}).", operation, status));
}

// The configured value counts only above the floor of 600: 120 gives 600, 1200 gives 1200.
std::uint64_t mistral_upload_timeout(const TimeoutConfig& timeouts) {
  return std::max<std::uint64_t>(timeouts.file_upload_timeout, 600);
}

std::uint64_t mistral_ocr_timeout(const TimeoutConfig& timeouts) {
  return std::max<std::uint64_t>(timeouts.http_request_timeout, 600);
}

void authorize(http::Request& request, std::string_view key) {
  request.header("Authorization", fmt::format("Bearer {}", key));
}

AppResult<MistralUpload> upload_pdf_to_mistral(const std::filesystem::path& pdf_path,
                                               const std::string& key, std::stop_token stop) {
  std::error_code ec;
  const auto status = std::filesystem::status(pdf_path, ec);
  if (ec)
    return AppError::file(fmt::format("Failed to read PDF metadata: {}", ec.message()));
  // Only a regular file is asked for its size. A folder keeps length 0 and so gets the same
  // bad-request answer as an empty file.
  std::uintmax_t length = 0;
  if (std::filesystem::is_regular_file(status)) {
    length = std::filesystem::file_size(pdf_path, ec);
    if (ec)
      return AppError::file(fmt::format("Failed to read PDF metadata: {}", ec.message()));
  }
  if (!std::filesystem::is_regular_file(status) || length == 0)
    return AppError::bad_request("The selected PDF is empty or unavailable");

  std::string file_name = pdf_path.filename().string();
  if (file_name.empty() || !unicode::is_valid_utf8(file_name))
    file_name = "document.pdf";

  auto file = http::UploadFile::open(pdf_path);
  if (!file)
    return AppError::file(fmt::format("Failed to open PDF: {}", file.error().message()));

  auto client = build_http_client(mistral_upload_timeout(get_config().timeouts));
  if (!client)
    return std::move(client).error();

  auto request = http::Request::post_form(
      files_url(),
      {http::FormPart::text_part("purpose", "ocr"), http::FormPart::text_part("visibility", "user"),
       http::FormPart::file_part("file", std::move(file).value(), file_name, "application/pdf")});
  authorize(request, key);
  auto response = client->send(request, stop);
  // Overwrites the header value that carries the key as soon as send returns, before any of the
  // exits below. back() finds it only while authorize is the last call that adds a header.
  OPENSSL_cleanse(request.headers.back().second.data(), request.headers.back().second.size());
  if (!response) {
    if (response.error().is_cancelled())
      return canceled();
    return AppError::network(fmt::format("Mistral upload failed: {}", response.error().message));
  }
  if (!response->is_success())
    return describe_mistral_http_error("upload", response->status);
  auto answer = json::from_text<FileUploadResponse>(response->text());
  if (!answer)
    return AppError::parse(fmt::format("Mistral upload response was invalid: {}", answer.error()));
  // Trimming is for the check only: a blank ID is refused, any other is handed on unchanged.
  if (unicode::trim(answer->id).empty())
    return AppError::parse("Mistral upload response did not include a file ID");
  return MistralUpload{std::move(answer->id), std::move(client).value()};
}

AppResult<std::string> get_mistral_signed_url(const http::HttpClient& client,
                                              const std::string& key, const std::string& file_id,
                                              std::stop_token stop) {
  auto request = http::Request::get(fmt::format("{}/{}/url?expiry=1", files_url(), file_id));
  authorize(request, key);
  auto response = client.send(request, stop);
  OPENSSL_cleanse(request.headers.back().second.data(), request.headers.back().second.size());
  if (!response) {
    if (response.error().is_cancelled()) {
      // The delete takes no stop token, so it still runs although a stop has been requested here.
      delete_mistral_file(client, key, file_id);
      return canceled();
    }
    return AppError::network(
        fmt::format("Failed to request Mistral signed URL: {}", response.error().message));
  }
  if (!response->is_success()) {
    delete_mistral_file(client, key, file_id);
    return describe_mistral_http_error("signed URL", response->status);
  }
  auto answer = json::from_text<SignedUrlResponse>(response->text());
  if (!answer) {
    delete_mistral_file(client, key, file_id);
    return AppError::parse(
        fmt::format("Mistral signed URL response was invalid: {}", answer.error()));
  }
  if (answer->url.rfind("https://", 0) != 0) {
    delete_mistral_file(client, key, file_id);
    return AppError::parse("Mistral returned an invalid signed URL");
  }
  return std::move(answer->url);
}

bool delete_mistral_file(const http::HttpClient& client, const std::string& key,
                         const std::string& file_id) {
  auto request = http::Request::del(fmt::format("{}/{}", files_url(), file_id));
  authorize(request, key);
  auto response = client.send(request);
  OPENSSL_cleanse(request.headers.back().second.data(), request.headers.back().second.size());
  if (!response) {
    logging::get(kLogTarget)
        ->warn("Mistral temporary file cleanup failed: file_id={}, error_kind={}", file_id,
               response.error().is_timeout() ? "timeout" : "network");
    return false;
  }
  // 404 counts as success: the file is gone, so a repeated delete has nothing left to do.
  if (response->is_success() || response->status == 404)
    return true;
  logging::get(kLogTarget)
      ->warn("Mistral temporary file cleanup failed: file_id={}, status={}", file_id,
             http::status_text(response->status));
  return false;
}

MistralFileGuard::MistralFileGuard(std::string key, std::string file_id, http::HttpClient client)
    : key_(std::move(key)), file_id_(std::move(file_id)), client_(std::move(client)) {}

MistralFileGuard::~MistralFileGuard() {
  if (armed_) {
    // The task outlives the guard, so it takes over the key and ID and holds its own client. It is
    // mutable so that it can overwrite its key after the delete.
    async_runtime().spawn([key = std::move(key_), file_id = std::move(file_id_),
                           client = client_](std::stop_token) mutable {
      delete_mistral_file(client, key, file_id);
      OPENSSL_cleanse(key.data(), key.size());
    });
  }
  OPENSSL_cleanse(key_.data(), key_.size());
}

// A failed delete leaves armed_ true, and the destructor then tries again; after a success neither
// a second call nor the destructor sends anything.
void MistralFileGuard::delete_now() {
  if (armed_ && delete_mistral_file(client_, key_, file_id_))
    armed_ = false;
}

}  // namespace nimbrel::services
