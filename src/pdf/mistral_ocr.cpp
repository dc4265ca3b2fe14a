/*
 * Builds the JSON body of one OCR request, sends it with the caller's key and turns the answer
 * into a parsed response or an error. Control runs straight down, and each failing step returns at
 * once with its own kind of error. The key is in the request headers just for the time of the
 * send.
 */
#include "pdf/mistral_ocr.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "infrastructure/config.hpp"
#include "infrastructure/json_records.hpp"
#include "services/build_http_client.hpp"
#include "services/mistral_files.hpp"

namespace nimbrel::pdf {

std::string mistral_ocr_request_body(const std::string& document_url,
                                     const std::vector<std::uint32_t>& pages, bool include_images) {
  json::Json body = json::Json::object();
  body["model"] = std::string(kMistralOcrModel);
  body["document"] = {{"type", "document_url"}, {"document_url", document_url}};
  body["include_image_base64"] = include_images;
  body["pages"] = pages;
  body["extract_header"] = true;
  body["extract_footer"] = true;
  return json::to_compact(body);
}

AppResult<MistralOcrResponse> request_mistral_ocr(const std::string& key,
                                                  const std::string& document_url,
                                                  const std::vector<std::uint32_t>& pages,
                                                  bool include_images, std::stop_token stop) {
  // The timeout is read from the configuration on each call, as a new client is built each time.
  auto client = services::build_http_client(services::mistral_ocr_timeout(get_config().timeouts));
  if (!client)
    return std::move(client).error();
  auto request =
      http::Request::post_json(services::mistral_api_root() + "/v1/ocr",
                               mistral_ocr_request_body(document_url, pages, include_images));
  services::authorize(request, key);
  auto response = client->send(request, stop);
  // Wipes the last header's value, so it relies on authorize() having put the key there and on no
  // header being added after it. It stands before the first return that follows the send, so
  // failed calls are covered too.
  OPENSSL_cleanse(request.headers.back().second.data(), request.headers.back().second.size());
  if (!response) {
    const http::HttpError& error = response.error();
    // Tested first, so that a cancel while the body is being read is not reported as a network
    // error.
    if (error.is_cancelled())
      return AppError::processing("Conversion canceled");
    if (error.during_body()) {
      // The status came before the body broke off. With a 401 it tells more than the read error,
      // so it is reported as for a complete answer; with a 200 the read error is the news.
      if (error.status < 200 || error.status > 299)
        return services::describe_mistral_http_error("OCR", error.status);
      return AppError::network(
          fmt::format("Failed to read Mistral OCR response: {}", error.message));
    }
    return AppError::network(fmt::format("Failed to call Mistral OCR: {}", error.message));
  }
  if (!response->is_success())
    return services::describe_mistral_http_error("OCR", response->status);
  auto parsed = parse_ocr_response(response->text());
  if (!parsed)
    return AppError::parse(fmt::format("Failed to parse Mistral OCR response: {}", parsed.error()));
  return std::move(parsed).value();
}

}  // namespace nimbrel::pdf
