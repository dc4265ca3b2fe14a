/*
 * Reads the whole PDF into memory, checks its length against the size measured earlier, and puts
 * it to the presigned URL in one request. The client is built only after these local checks, so an
 * unreadable or changed file causes no network traffic. An answer outside the success range goes
 * through the failure describer, which quotes the store's code only if it is a plain word.
 */
#include "services/cloudflare_r2.hpp"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "infrastructure/unicode_text.hpp"
#include "services/build_http_client.hpp"

namespace nimbrel::services {
namespace {

// Keeps markup, spaces and overlong text out of the message: AccessDenied passes, while an empty
// code or one with a hyphen does not.
bool plain_code(std::string_view code) {
  if (code.empty() || code.size() > 64)
    return false;
  for (char c : code) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok)
      return false;
  }
  return true;
}

}  // namespace

std::string describe_upload_failure(std::uint16_t status, std::string_view body) {
  const std::string status_text = http::status_text(status);
  const auto open = body.find("<Code>");
  if (open != std::string_view::npos) {
    // 6 is the length of the opening tag. A 403 whose Code element holds AccessDenied ends as "PDF
    // upload failed with status 403 Forbidden: AccessDenied".
    const auto start = open + 6;
    const auto close = body.find("</Code>", start);
    if (close != std::string_view::npos) {
      const std::string_view code = unicode::trim(body.substr(start, close - start));
      if (plain_code(code))
        return fmt::format("PDF upload failed with status {}: {}", status_text, code);
    }
  }
  return fmt::format("PDF upload failed with status {}", status_text);
}

AppResult<void> upload_to_presigned_url(const std::filesystem::path& pdf_path,
                                        std::uint64_t file_size, const std::string& upload_url,
                                        std::uint64_t timeout_seconds, std::stop_token stop) {
  // Plain read: the PDF sent for OCR (the user's, or the pages cut from it),
  // a document, not a record, page or picture of a session.
  std::ifstream in(pdf_path, std::ios::binary);
  std::ostringstream bytes;
  if (in)
    bytes << in.rdbuf();
  if (!in || in.bad()) {
    std::error_code ec(errno, std::generic_category());
    return AppError::file(fmt::format("Failed to read PDF for upload: {}", ec.message()));
  }
  std::string data = std::move(bytes).str();
  // Compared before sending, because the bytes read here, not file_size, set the Content-Length.
  if (data.size() != file_size)
    return AppError::api("File size changed during upload");

  auto client = build_http_client(timeout_seconds);
  if (!client)
    return std::move(client).error();
  auto request = http::Request::put_bytes(upload_url, std::move(data), "application/pdf");
  // libcurl adds an Accept header by itself; naming it here takes it out of the request.
  request.suppressed_headers = {"Accept"};
  request.timeout = std::chrono::seconds(timeout_seconds);
  auto response = client->send(request, stop);
  if (!response) {
    if (response.error().is_cancelled())
      return AppError::processing("Conversion canceled");
    // The layer's texts never carry the URL.
    return AppError::network(fmt::format("Failed to upload PDF: {}", response.error().message));
  }
  if (response->is_success())
    return {};
  return AppError::api(describe_upload_failure(response->status, response->text()));
}

}  // namespace nimbrel::services
