#pragma once
// The HTTP layer of every outside call, on libcurl. A request runs on the
// calling thread and blocks until it ends; it ends early, within a fraction of
// a second, when its stop_token fires. Every client has one time-out over the
// whole exchange (connecting, sending, and the complete answer body). URLs are
// taken strictly: absolute http or https only, nothing guessed. Proxies come
// from the usual environment variables (http_proxy, https_proxy, all_proxy,
// no_proxy) and TLS roots from the system's store, both libcurl's defaults.
// Error texts never contain the request's URL, so a presigned URL cannot leak
// into a message or a log line.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "infrastructure/error.hpp"
#include "services/http_status.hpp"
#include "services/text_decoding.hpp"

namespace nimbrel::http {

enum class Method { get, post, put, del };

using Headers = std::vector<std::pair<std::string, std::string>>;

// A file opened for upload. Its length is taken when it is opened and is the
// length announced to the server; the bytes are streamed, never held whole.
class UploadFile {
 public:
  static Result<std::shared_ptr<UploadFile>, std::error_code> open(
      const std::filesystem::path& path);
  ~UploadFile();
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  std::uint64_t size() const { return size_; }
  bool is_regular_file() const { return regular_; }
  // Reads up to `length` bytes at `offset`; -1 on a read error.
  long read_at(std::uint64_t offset, char* buffer, std::size_t length) const;

 private:
  UploadFile(int fd, std::uint64_t size, bool regular) : fd_(fd), size_(size), regular_(regular) {}
  int fd_;
  std::uint64_t size_;
  bool regular_;
};

// One part of a multipart/form-data body: a text value, or a file streamed
// with its length, file name and content type.
struct FormPart {
  std::string name;
  std::string text;
  std::shared_ptr<UploadFile> file;
  std::string file_name;
  std::string content_type;

  static FormPart text_part(std::string name, std::string value);
  static FormPart file_part(std::string name, std::shared_ptr<UploadFile> file,
                            std::string file_name, std::string content_type);
};

// Bytes sent as they are, with their length; no Content-Type when empty.
struct BytesBody {
  std::string bytes;
  std::string content_type;
};
struct MultipartBody {
  std::vector<FormPart> parts;
};
// A file streamed as the whole body, with its length announced.
struct FileBody {
  std::shared_ptr<UploadFile> file;
  std::string content_type;
};
using Body = std::variant<std::monostate, BytesBody, MultipartBody, FileBody>;

struct Request {
  Method method = Method::get;
  std::string url;
  // Sent as given; the layer adds none of its own besides what the body needs
  // (Content-Type, Content-Length) and libcurl's Host and Accept.
  Headers headers;
  // Headers libcurl would add by itself (such as Accept) that this request
  // must not carry, e.g. for an upload whose signature covers its headers.
  std::vector<std::string> suppressed_headers;
  Body body;
  // Replaces the client's time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Instead of any time-out over the whole exchange: the request ends only
  // when no byte has moved for this long (a long download on a slow line).
  std::optional<std::chrono::seconds> stall_timeout;

  static Request get(std::string url);
  static Request del(std::string url);
  // POST of a JSON text with Content-Type application/json.
  static Request post_json(std::string url, std::string json_text);
  // POST without a body (and without a Content-Type).
  static Request post_empty(std::string url);
  static Request post_form(std::string url, std::vector<FormPart> parts);
  // PUT of bytes or of a streamed file, e.g. to a presigned object-storage URL.
  static Request put_bytes(std::string url, std::string bytes, std::string content_type);
  static Request put_file(std::string url, std::shared_ptr<UploadFile> file,
                          std::string content_type);

  Request& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

struct Response {
  std::uint16_t status = 0;
  // The headers of the final answer (after redirects), in the order received.
  Headers headers;
  std::string body;

  bool is_success() const { return status >= 200 && status <= 299; }
  // The first header of that name, compared without letter case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The body decoded as text by the charset of its Content-Type (see decode_text).
  std::string text() const;
};

enum class ErrorKind {
  invalid_url,  // not an absolute http or https URL; nothing was sent
  connect,      // no connection (refused, unresolved host, proxy)
  tls,          // handshake or certificate failure
  timeout,      // the whole-request time-out expired
  cancelled,    // the stop_token fired
  aborted,      // a download handler asked to stop
  upload,       // the upload source could not be read
  transfer,     // the connection broke while sending or receiving
  other,
};

struct HttpError {
  ErrorKind kind = ErrorKind::other;
  // The client's description of the failure, without the URL.
  std::string message;
  // The status of an answer that had begun to arrive when the failure struck
  // (a body cut off or timed out half-way); 0 when none had.
  std::uint16_t status = 0;

  bool is_timeout() const { return kind == ErrorKind::timeout; }
  bool is_cancelled() const { return kind == ErrorKind::cancelled; }
  // True when the failure struck while the answer's body was arriving.
  bool during_body() const { return status != 0; }
  AppError to_app_error() const { return AppError::request(message); }
};

// What a streamed download announces before its first chunk.
struct DownloadHead {
  std::uint16_t status = 0;
  Headers headers;
  // The Content-Length of the answer, when it announced one.
  std::optional<std::uint64_t> content_length;
};

struct DownloadHandlers {
  // Called once, before any chunk (also for an empty body); false ends the
  // transfer with kind `aborted`.
  std::function<bool(const DownloadHead&)> on_head;
  // Each piece of the body as it arrives; false ends the transfer (`aborted`).
  std::function<bool(std::string_view)> on_chunk;
};

struct ClientOptions {
  // Over the whole of each request; zero counts as one millisecond.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Up to 10 redirects, to http or https only.
  bool follow_redirects = true;
};

class HttpClient {
 public:
  // Fails only when the HTTP library cannot be set up; the text describes why.
  static Result<HttpClient, std::string> build(ClientOptions options);

  // Sends the request and collects the whole answer. Any status is an answer;
  // only a failure to get one is an error.
  Result<Response, HttpError> send(const Request& request, std::stop_token stop = {}) const;

  // Sends the request and streams the answer's body to the handlers.
  Result<DownloadHead, HttpError> download(const Request& request, const DownloadHandlers& handlers,
                                           std::stop_token stop = {}) const;

  const ClientOptions& options() const { return options_; }

 private:
  explicit HttpClient(ClientOptions options) : options_(options) {}
  ClientOptions options_;
};

// The HTTP library's global set-up, done once per process. Start-up runs it
// on the main thread while no request is under way; a failure is not
// start-up's: HttpClient::build answers it to every caller.
void set_up_http_library();

// Checks that `url` is an absolute http or https URL as the layer will send
// it; the error text names the fault, not the URL.
Result<void, std::string> check_url(std::string_view url);

// The host of an absolute http or https URL as the layer would connect to
// it, lower-cased; none when `url` is not one.
std::optional<std::string> url_host(std::string_view url);

}  // namespace nimbrel::http
