#include "services/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "infrastructure/unicode_text.hpp"

namespace nimbrel::http {
namespace {

// libcurl's global set-up runs once per process; its outcome decides whether
// clients can be built at all.
CURLcode global_init_result() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
  };
  while (!text.empty() && space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && space(text.back()))
    text.remove_suffix(1);
  return text;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

Result<UrlHandle, std::string> parse_url(std::string_view url) {
  UrlHandle handle(curl_url());
  if (!handle)
    return fail(std::string("invalid URL: out of memory"));
  const std::string text(url);
  // No CURLU_GUESS_SCHEME and no CURLU_DEFAULT_SCHEME: a relative or
  // scheme-less text is refused instead of being completed.
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return fail(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return fail(std::string("invalid URL: no scheme"));
  const std::string_view got(scheme);
  const bool allowed = got == "http" || got == "https";
  curl_free(scheme);
  if (!allowed)
    return fail(std::string("invalid URL: only http and https are supported"));
  return handle;
}

// Reads a request body that is streamed (a file, or bytes for PUT).
struct UploadSource {
  const UploadFile* file = nullptr;
  const std::string* bytes = nullptr;
  std::uint64_t offset = 0;
  bool failed = false;

  std::uint64_t size() const { return file ? file->size() : bytes->size(); }
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* source = static_cast<UploadSource*>(user);
  const std::uint64_t total = source->size();
  if (source->offset >= total)
    return 0;
  const std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * count, total - source->offset));
  if (source->file) {
    const long got = source->file->read_at(source->offset, buffer, wanted);
    if (got < 0) {
      source->failed = true;
      return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
      // The file shrank below its announced length.
      source->failed = true;
      return CURL_READFUNC_ABORT;
    }
    source->offset += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
  std::memcpy(buffer, source->bytes->data() + source->offset, wanted);
  source->offset += wanted;
  return wanted;
}

int seek_upload(void* user, curl_off_t offset, int origin) {
  auto* source = static_cast<UploadSource*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > source->size())
    return CURL_SEEKFUNC_CANTSEEK;
  source->offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The per-part reader of a multipart file part; one per part.
struct PartReader {
  const UploadFile* file;
  std::uint64_t offset = 0;
};

std::size_t read_part(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* reader = static_cast<PartReader*>(user);
  const std::uint64_t total = reader->file->size();
  if (reader->offset >= total)
    return 0;
  const std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * count, total - reader->offset));
  const long got = reader->file->read_at(reader->offset, buffer, wanted);
  if (got <= 0)
    return CURL_READFUNC_ABORT;
  reader->offset += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

int seek_part(void* user, curl_off_t offset, int origin) {
  auto* reader = static_cast<PartReader*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > reader->file->size())
    return CURL_SEEKFUNC_CANTSEEK;
  reader->offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

struct Transfer {
  CURL* easy = nullptr;
  std::stop_token stop;
  Headers headers;
  bool headers_complete = false;
  bool head_delivered = false;
  bool aborted_by_handler = false;
  // Exactly one of these receives the body.
  std::string* body = nullptr;
  const DownloadHandlers* handlers = nullptr;
  DownloadHead head;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer begins (an interim 1xx, or the target of a redirect).
    t->headers.clear();
    t->headers_complete = false;
    return length;
  }
  const std::string_view trimmed = trim_ascii(line);
  if (trimmed.empty()) {
    t->headers_complete = true;
    return length;
  }
  const auto colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(trim_ascii(trimmed.substr(0, colon))),
                            std::string(trim_ascii(trimmed.substr(colon + 1))));
  }
  return length;
}

bool deliver_head(Transfer& t) {
  if (t.head_delivered)
    return true;
  t.head_delivered = true;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t.head.status = static_cast<std::uint16_t>(status);
  t.head.headers = t.headers;
  if (length >= 0)
    t.head.content_length = static_cast<std::uint64_t>(length);
  if (t.handlers && t.handlers->on_head && !t.handlers->on_head(t.head)) {
    t.aborted_by_handler = true;
    return false;
  }
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!deliver_head(*t))
    return CURL_WRITEFUNC_ERROR;
  if (t->body) {
    t->body->append(data, length);
    return length;
  }
  if (t->handlers && t->handlers->on_chunk &&
      !t->handlers->on_chunk(std::string_view(data, length))) {
    t->aborted_by_handler = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

ErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::invalid_url;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::tls;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorKind::transfer;
    default:
      return ErrorKind::other;
  }
}

// Everything a transfer points at. The easy handle is declared last so that
// it is cleaned up before the buffers, lists and forms it refers to.
struct Prepared {
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  std::vector<std::unique_ptr<PartReader>> part_readers;
  UploadSource upload;
  UrlHandle url;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<CURL, EasyDeleter> easy;
};

void add_header(std::unique_ptr<curl_slist, SlistDeleter>& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next != nullptr) {
    (void)list.release();
    list.reset(next);
  }
}

Result<void, HttpError> set_body(Prepared& p, const Request& request, bool& has_content_type) {
  CURL* easy = p.easy.get();
  const bool put = request.method == Method::put;
  if (const auto* bytes = std::get_if<BytesBody>(&request.body)) {
    if (!bytes->content_type.empty()) {
      add_header(p.headers, "Content-Type: " + bytes->content_type);
      has_content_type = true;
    }
    if (put) {
      p.upload.bytes = &bytes->bytes;
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(bytes->bytes.size()));
    } else {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(bytes->bytes.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes->bytes.data());
    }
  } else if (const auto* file = std::get_if<FileBody>(&request.body)) {
    if (!file->file)
      return fail(HttpError{ErrorKind::upload, "no file to upload", 0});
    if (!file->content_type.empty()) {
      add_header(p.headers, "Content-Type: " + file->content_type);
      has_content_type = true;
    }
    p.upload.file = file->file.get();
    const auto size = static_cast<curl_off_t>(file->file->size());
    if (put) {
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, size);
    } else {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
    }
  } else if (const auto* form = std::get_if<MultipartBody>(&request.body)) {
    p.mime.reset(curl_mime_init(easy));
    if (!p.mime)
      return fail(HttpError{ErrorKind::other, "could not prepare the multipart body", 0});
    for (const auto& part : form->parts) {
      curl_mimepart* m = curl_mime_addpart(p.mime.get());
      if (m == nullptr)
        return fail(HttpError{ErrorKind::other, "could not prepare the multipart body", 0});
      curl_mime_name(m, part.name.c_str());
      if (part.file) {
        auto reader = std::make_unique<PartReader>(PartReader{part.file.get()});
        curl_mime_data_cb(m, static_cast<curl_off_t>(part.file->size()), read_part, seek_part,
                          nullptr, reader.get());
        p.part_readers.push_back(std::move(reader));
        curl_mime_filename(m, part.file_name.c_str());
      } else {
        curl_mime_data(m, part.text.data(), part.text.size());
      }
      if (!part.content_type.empty())
        curl_mime_type(m, part.content_type.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, p.mime.get());
    has_content_type = true;
  } else if (put) {
    static const std::string kNothing;
    p.upload.bytes = &kNothing;
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
  } else if (request.method == Method::post) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }
  if (p.upload.file || p.upload.bytes) {
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(easy, CURLOPT_READDATA, &p.upload);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, seek_upload);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &p.upload);
  }
  return {};
}

Result<void, HttpError> prepare(Prepared& p, const Request& request, const ClientOptions& options,
                                Transfer& t) {
  auto url = parse_url(request.url);
  if (!url)
    return fail(HttpError{ErrorKind::invalid_url, std::move(url).error(), 0});
  p.url = std::move(url).value();
  p.easy.reset(curl_easy_init());
  if (!p.easy)
    return fail(HttpError{ErrorKind::other, "could not create a transfer", 0});
  CURL* easy = p.easy.get();
  t.easy = easy;

  curl_easy_setopt(easy, CURLOPT_CURLU, p.url.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, p.error_buffer.data());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  const auto timeout =
      std::max<long>(1, static_cast<long>(request.timeout.value_or(options.timeout).count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout);
  if (request.stall_timeout) {
    const auto stall = std::max<long>(1, static_cast<long>(request.stall_timeout->count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, stall);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  switch (request.method) {
    case Method::get:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      break;
    case Method::post:
      break;
    case Method::put:
      if (std::holds_alternative<MultipartBody>(request.body))
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::del:
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }

  bool has_content_type = false;
  if (auto body = set_body(p, request, has_content_type); !body)
    return body;
  bool caller_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (equals_ignoring_case(name, "Content-Type"))
      caller_content_type = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = name;
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    add_header(p.headers, line);
  }
  for (const auto& name : request.suppressed_headers)
    add_header(p.headers, name + ":");
  // Without these, libcurl would add a form Content-Type to an empty POST
  // and an Expect: 100-continue that stalls servers that ignore it.
  if (request.method == Method::post && !has_content_type && !caller_content_type)
    add_header(p.headers, "Content-Type:");
  add_header(p.headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, p.headers.get());
  return {};
}

Result<void, HttpError> perform(const Request& request, const ClientOptions& options, Transfer& t) {
  Prepared p;
  if (auto ready = prepare(p, request, options, t); !ready)
    return ready;

  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi)
    return fail(HttpError{ErrorKind::other, "could not create a transfer", 0});
  curl_multi_add_handle(multi.get(), p.easy.get());

  bool cancelled = false;
  CURLcode result = CURLE_OK;
  {
    // Wakes the poll below at once when the token fires, so a cancel does not
    // wait for libcurl's next progress call.
    std::stop_callback wake(t.stop, [m = multi.get()] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      if (t.stop.stop_requested()) {
        cancelled = true;
        break;
      }
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
          if (message->msg == CURLMSG_DONE)
            result = message->data.result;
        }
        break;
      }
      curl_multi_poll(multi.get(), nullptr, 0, 250, nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), p.easy.get());

  if (cancelled || (result == CURLE_ABORTED_BY_CALLBACK && t.stop.stop_requested()))
    return fail(HttpError{ErrorKind::cancelled, "request cancelled", 0});

  if (result == CURLE_OK) {
    if (!deliver_head(t))
      return fail(HttpError{ErrorKind::aborted, "download stopped by its receiver", t.head.status});
    return {};
  }

  HttpError error;
  long status = 0;
  curl_easy_getinfo(p.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  // A redirect being followed is not the answer; its status does not count.
  const bool redirecting = options.follow_redirects && status >= 300 && status <= 399;
  if (t.headers_complete && status >= 200 && !redirecting)
    error.status = static_cast<std::uint16_t>(status);
  if (t.aborted_by_handler) {
    error.kind = ErrorKind::aborted;
    error.message = "download stopped by its receiver";
    return fail(std::move(error));
  }
  if (p.upload.failed || result == CURLE_READ_ERROR || result == CURLE_ABORTED_BY_CALLBACK) {
    error.kind = ErrorKind::upload;
    error.message = "failed to read the upload's data";
    return fail(std::move(error));
  }
  error.kind = classify(result);
  const std::string detail(p.error_buffer.data());
  error.message = detail.empty() ? std::string(curl_easy_strerror(result)) : detail;
  return fail(std::move(error));
}

// --- Text decoding -----------------------------------------------------------

enum class Encoding { utf8, utf16le, utf16be, replacement, user_defined, icu };

struct EncodingLabel {
  std::string_view label;
  std::string_view encoding;
};

// The WHATWG Encoding Standard's labels and the encodings they name.
constexpr EncodingLabel kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"},
    {"cp866", "IBM866"},
    {"csibm866", "IBM866"},
    {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"},
    {"asmo-708", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso88598", "ISO-8859-8"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8"},
    {"logical", "ISO-8859-8"},
    {"csisolatin6", "ISO-8859-10"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso885910", "ISO-8859-10"},
    {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"},
    {"iso_8859-15", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"},
    {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"},
    {"tis-620", "windows-874"},
    {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"},
    {"windows-1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"windows-1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"windows-1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"},
    {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"l5", "windows-1254"},
    {"latin5", "windows-1254"},
    {"windows-1254", "windows-1254"},
    {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"windows-1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"windows-1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"windows-1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"windows-1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "gb18030"},
    {"csgb2312", "gb18030"},
    {"csiso58gb231280", "gb18030"},
    {"gb2312", "gb18030"},
    {"gb_2312", "gb18030"},
    {"gb_2312-80", "gb18030"},
    {"gbk", "gb18030"},
    {"iso-ir-58", "gb18030"},
    {"x-gbk", "gb18030"},
    {"gb18030", "gb18030"},
    {"big5", "Big5-HKSCS"},
    {"big5-hkscs", "Big5-HKSCS"},
    {"cn-big5", "Big5-HKSCS"},
    {"csbig5", "Big5-HKSCS"},
    {"x-x-big5", "Big5-HKSCS"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "windows-31j"},
    {"ms932", "windows-31j"},
    {"ms_kanji", "windows-31j"},
    {"shift-jis", "windows-31j"},
    {"shift_jis", "windows-31j"},
    {"sjis", "windows-31j"},
    {"windows-31j", "windows-31j"},
    {"x-sjis", "windows-31j"},
    {"cseuckr", "windows-949"},
    {"csksc56011987", "windows-949"},
    {"euc-kr", "windows-949"},
    {"iso-ir-149", "windows-949"},
    {"korean", "windows-949"},
    {"ks_c_5601-1987", "windows-949"},
    {"ks_c_5601-1989", "windows-949"},
    {"ksc5601", "windows-949"},
    {"ksc_5601", "windows-949"},
    {"windows-949", "windows-949"},
    {"csiso2022kr", "replacement"},
    {"hz-gb-2312", "replacement"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"},
    {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

struct Chosen {
  Encoding encoding = Encoding::utf8;
  // The ICU converter's name when `encoding` is icu.
  std::string_view icu_name;
};

Chosen encoding_for_label(std::string_view label) {
  label = trim_ascii(label);
  for (const auto& entry : kLabels) {
    if (!equals_ignoring_case(entry.label, label))
      continue;
    const std::string_view name = entry.encoding;
    if (name == "UTF-8")
      return {Encoding::utf8, {}};
    if (name == "UTF-16LE")
      return {Encoding::utf16le, {}};
    if (name == "UTF-16BE")
      return {Encoding::utf16be, {}};
    if (name == "replacement")
      return {Encoding::replacement, {}};
    if (name == "x-user-defined")
      return {Encoding::user_defined, {}};
    return {Encoding::icu, name};
  }
  return {Encoding::utf8, {}};
}

// The charset parameter of a Content-Type value, quotes removed.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim_ascii(rest.substr(0, next));
    pos = next == std::string_view::npos ? next : pos + 1 + next;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos)
      continue;
    if (!equals_ignoring_case(trim_ascii(param.substr(0, eq)), "charset"))
      continue;
    std::string_view value = trim_ascii(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

constexpr char32_t kReplacement = 0xFFFD;

// The WHATWG UTF-8 decoder: each maximal ill-formed subsequence becomes one
// U+FFFD, the byte that broke it is read again.
std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t code_point = 0;
  int needed = 0;
  int seen = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      ++i;
      if (b <= 0x7F) {
        out.push_back(static_cast<char>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        code_point = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0)
          lower = 0xA0;
        if (b == 0xED)
          upper = 0x9F;
        needed = 2;
        code_point = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0)
          lower = 0x90;
        if (b == 0xF4)
          upper = 0x8F;
        needed = 3;
        code_point = b & 0x07;
      } else {
        unicode::append_utf8(out, kReplacement);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // Not consumed: it starts the next sequence.
      code_point = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      unicode::append_utf8(out, kReplacement);
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    code_point = (code_point << 6) | (b & 0x3F);
    if (++seen == needed) {
      unicode::append_utf8(out, code_point);
      code_point = 0;
      needed = seen = 0;
    }
  }
  if (needed != 0)
    unicode::append_utf8(out, kReplacement);
  return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  std::optional<char16_t> lead;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    const auto unit = static_cast<char16_t>(big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0);
    if (lead) {
      const char16_t first = *lead;
      lead.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        unicode::append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      unicode::append_utf8(out, kReplacement);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      unicode::append_utf8(out, kReplacement);
    } else {
      unicode::append_utf8(out, unit);
    }
  }
  if (lead || i < bytes.size())
    unicode::append_utf8(out, kReplacement);
  return out;
}

// ICU's own substitute callback writes U+001A for single-byte charsets; the
// Encoding Standard wants U+FFFD everywhere.
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* error) {
  if (reason > UCNV_IRREGULAR)
    return;
  static const UChar kFffd = 0xFFFD;
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kFffd, 1, 0, error);
}

std::optional<std::string> decode_with_icu(std::string_view bytes, std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const std::string converter_name(name);
  UConverter* converter = ucnv_open(converter_name.c_str(), &status);
  if (U_FAILURE(status) || converter == nullptr)
    return std::nullopt;
  ucnv_setToUCallBack(converter, substitute_replacement, nullptr, nullptr, nullptr, &status);
  std::u16string units(bytes.size() * 2 + 16, u'\0');
  UChar* target = reinterpret_cast<UChar*>(units.data());
  const char* source = bytes.data();
  status = U_ZERO_ERROR;
  ucnv_toUnicode(converter, &target, target + units.size(), &source, source + bytes.size(), nullptr,
                 true, &status);
  ucnv_close(converter);
  if (U_FAILURE(status))
    return std::nullopt;
  units.resize(static_cast<std::size_t>(target - reinterpret_cast<UChar*>(units.data())));
  std::string utf16_bytes;
  utf16_bytes.reserve(units.size() * 2);
  for (char16_t unit : units) {
    utf16_bytes.push_back(static_cast<char>(unit & 0xFF));
    utf16_bytes.push_back(static_cast<char>(unit >> 8));
  }
  return decode_utf16(utf16_bytes, false);
}

struct ReasonPhrase {
  std::uint16_t code;
  std::string_view phrase;
};

// The IANA HTTP Status Code Registry (RFC 9110 and its companions).
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

// --- UploadFile -------------------------------------------------------------

Result<std::shared_ptr<UploadFile>, std::error_code> UploadFile::open(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(std::error_code(errno, std::generic_category()));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const std::error_code code(errno, std::generic_category());
    ::close(fd);
    return fail(code);
  }
  const bool regular = S_ISREG(info.st_mode);
  const auto size = regular ? static_cast<std::uint64_t>(info.st_size) : 0;
  return std::shared_ptr<UploadFile>(new UploadFile(fd, size, regular));
}

UploadFile::~UploadFile() {
  ::close(fd_);
}

long UploadFile::read_at(std::uint64_t offset, char* buffer, std::size_t length) const {
  while (true) {
    const ssize_t got = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR)
      continue;
    return static_cast<long>(got);
  }
}

// --- Requests and answers ---------------------------------------------------

FormPart FormPart::text_part(std::string name, std::string value) {
  FormPart part;
  part.name = std::move(name);
  part.text = std::move(value);
  return part;
}

FormPart FormPart::file_part(std::string name, std::shared_ptr<UploadFile> file,
                             std::string file_name, std::string content_type) {
  FormPart part;
  part.name = std::move(name);
  part.file = std::move(file);
  part.file_name = std::move(file_name);
  part.content_type = std::move(content_type);
  return part;
}

Request Request::get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request Request::del(std::string url) {
  Request r;
  r.method = Method::del;
  r.url = std::move(url);
  return r;
}

Request Request::post_json(std::string url, std::string json_text) {
  Request r;
  r.method = Method::post;
  r.url = std::move(url);
  r.body = BytesBody{std::move(json_text), "application/json"};
  return r;
}

Request Request::post_empty(std::string url) {
  Request r;
  r.method = Method::post;
  r.url = std::move(url);
  return r;
}

Request Request::post_form(std::string url, std::vector<FormPart> parts) {
  Request r;
  r.method = Method::post;
  r.url = std::move(url);
  r.body = MultipartBody{std::move(parts)};
  return r;
}

Request Request::put_bytes(std::string url, std::string bytes, std::string content_type) {
  Request r;
  r.method = Method::put;
  r.url = std::move(url);
  r.body = BytesBody{std::move(bytes), std::move(content_type)};
  return r;
}

Request Request::put_file(std::string url, std::shared_ptr<UploadFile> file,
                          std::string content_type) {
  Request r;
  r.method = Method::put;
  r.url = std::move(url);
  r.body = FileBody{std::move(file), std::move(content_type)};
  return r;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equals_ignoring_case(key, name))
      return std::string_view(value);
  return std::nullopt;
}

std::string Response::text() const {
  return decode_text(body, header("Content-Type"));
}

// --- The client ---------------------------------------------------------------

Result<HttpClient, std::string> HttpClient::build(ClientOptions options) {
  if (CURLcode rc = global_init_result(); rc != CURLE_OK)
    return fail(fmt::format("HTTP library set-up failed: {}", curl_easy_strerror(rc)));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0)
    return fail(std::string("HTTP library has no TLS support"));
  return HttpClient(options);
}

Result<Response, HttpError> HttpClient::send(const Request& request, std::stop_token stop) const {
  Response response;
  Transfer t;
  t.stop = std::move(stop);
  t.body = &response.body;
  if (auto done = perform(request, options_, t); !done)
    return fail(std::move(done).error());
  response.status = t.head.status;
  response.headers = std::move(t.head.headers);
  return response;
}

Result<DownloadHead, HttpError> HttpClient::download(const Request& request,
                                                     const DownloadHandlers& handlers,
                                                     std::stop_token stop) const {
  Transfer t;
  t.stop = std::move(stop);
  t.handlers = &handlers;
  if (auto done = perform(request, options_, t); !done)
    return fail(std::move(done).error());
  return std::move(t.head);
}

Result<void, std::string> check_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed)
    return fail(std::move(parsed).error());
  return {};
}

std::optional<std::string_view> reason_phrase(std::uint16_t status) {
  for (const auto& entry : kReasonPhrases)
    if (entry.code == status)
      return entry.phrase;
  return std::nullopt;
}

std::string status_text(std::uint16_t status) {
  if (auto phrase = reason_phrase(status))
    return fmt::format("{} {}", status, *phrase);
  return fmt::format("{} <unknown status code>", status);
}

std::string decode_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  Chosen chosen;
  if (content_type) {
    if (auto charset = charset_of(*content_type))
      chosen = encoding_for_label(*charset);
  }
  // A byte-order mark overrides the label.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    chosen = {Encoding::utf8, {}};
    bytes.remove_prefix(3);
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
    chosen = {Encoding::utf16be, {}};
    bytes.remove_prefix(2);
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    chosen = {Encoding::utf16le, {}};
    bytes.remove_prefix(2);
  }
  switch (chosen.encoding) {
    case Encoding::utf8:
      return decode_utf8(bytes);
    case Encoding::utf16le:
      return decode_utf16(bytes, false);
    case Encoding::utf16be:
      return decode_utf16(bytes, true);
    case Encoding::replacement: {
      std::string out;
      if (!bytes.empty())
        unicode::append_utf8(out, kReplacement);
      return out;
    }
    case Encoding::user_defined: {
      std::string out;
      for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        unicode::append_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
      }
      return out;
    }
    case Encoding::icu:
      if (auto decoded = decode_with_icu(bytes, chosen.icu_name))
        return std::move(*decoded);
      // A converter this ICU build lacks: read the bytes as UTF-8 instead.
      return decode_utf8(bytes);
  }
  return decode_utf8(bytes);
}

}  // namespace nimbrel::http
