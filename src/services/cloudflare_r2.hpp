#pragma once
// The presigned upload of the managed route: the whole PDF put to the URL the
// job creation handed out, with nothing but Host, Content-Type and
// Content-Length, since the URL's signature covers the request's headers.

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "infrastructure/error.hpp"

namespace nimbrel::services {

// `file_size` is what the job creation measured; a file that changed since
// is not sent.
AppResult<void> upload_to_presigned_url(const std::filesystem::path& pdf_path,
                                        std::uint64_t file_size, const std::string& upload_url,
                                        std::uint64_t timeout_seconds, std::stop_token stop);

// "PDF upload failed with status {}: {}" with the store's XML error code, or
// without it when the body names none that is plain (1 to 64 letters/digits).
std::string describe_upload_failure(std::uint16_t status, std::string_view body);

}  // namespace nimbrel::services
