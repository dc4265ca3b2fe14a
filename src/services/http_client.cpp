/*
 * Carries out HTTP requests over libcurl, either collecting the answer in memory or streaming it
 * to a receiver's handlers. Both ways go through perform, which has prepare check the URL and set
 * every option on a new easy handle, then drives that handle with a multi handle until it ends or
 * the stop token fires. The callbacks share one Transfer, which gathers headers, passes on the
 * head once and notes who stopped the transfer. Those notes, along with libcurl's code, decide the
 * error kind afterwards. Each call blocks until its transfer is over, so the request and handlers
 * are only borrowed.
 */
#include "services/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace nimbrel::http {
namespace {

// libcurl's global set-up runs once per process; its outcome decides whether
// clients can be built at all.
CURLcode global_init_result() {
  // curl_global_init must not run twice side by side, so the first caller runs it while others
  // wait; later calls get the stored code, a failure included.
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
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

// Returns the parsed handle itself, not just a verdict, so that the transfer later uses exactly
// what was checked here.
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
  // Worked out before curl_free, because the view points into the string being freed.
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

// Gives libcurl the next piece of the body, where 0 means its end. The size is fixed by the
// announced length: at offset 90 of 100 bytes, a 64-byte buffer gets 10, and a file that has grown
// since it was opened is still cut at the announced length.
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
      // Returning 0 here would look like a normal end of the body, although fewer bytes were sent
      // than the Content-Length promised.
      return CURL_READFUNC_ABORT;
    }
    source->offset += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
  std::memcpy(buffer, source->bytes->data() + source->offset, wanted);
  source->offset += wanted;
  return wanted;
}

// libcurl rewinds through this when it has to send the body again, for example after a redirect or
// on a reused connection that turned out dead. Only absolute positions are taken; the end itself
// is allowed and reads as an empty rest.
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

// Works like read_upload, but with an offset of its own, so several parts can read independently.
// It sets no failure flag; perform knows a broken part by libcurl's result code.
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

// The state the callbacks share during one request. It is passed to libcurl by address, so it must
// stay in place until perform returns.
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
  // Clearing here leaves only the last answer's headers: after a 302 that is followed to a 200,
  // those of the 302 are gone.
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
  // Only the first colon splits, so a value such as a URL with a port keeps its own colons.
  const auto colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(trim_ascii(trimmed.substr(0, colon))),
                            std::string(trim_ascii(trimmed.substr(colon + 1))));
  }
  // Must be the full length even for lines that are ignored; libcurl takes another count as an
  // error and ends the transfer.
  return length;
}

// Hands the status and headers to the receiver before its first chunk. The flag is set first, so
// the handler is asked once even though this runs for each piece of the body.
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
  // libcurl reports -1 when the length is unknown, as in a chunked answer; content_length then
  // stays unset and does not become a huge unsigned number.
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
    // Noted because libcurl only reports a general write error, which would not tell perform that
    // the receiver asked for the stop.
    t->aborted_by_handler = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which perform
// turns into a cancel when the token has fired.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

// Sorts only failures that perform has not explained already: cancels, stops by the receiver and
// unreadable uploads are handled before this is asked.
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
  // Held by pointer so that the addresses given to libcurl stay valid when the vector grows.
  std::vector<std::unique_ptr<PartReader>> part_readers;
  UploadSource upload;
  UrlHandle url;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<CURL, EasyDeleter> easy;
};

// curl_slist_append usually returns the head it was given. The old pointer must therefore be
// released before the reset, which would otherwise free the list it is about to hold.
void add_header(std::unique_ptr<curl_slist, SlistDeleter>& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next != nullptr) {
    (void)list.release();
    list.reset(next);
  }
}

// Chooses how libcurl gets the body: PUT bytes and files go through the read callback, POST bytes
// are read straight from the request, and a form is built as a mime tree. has_content_type tells
// prepare whether the body brings a type of its own.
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
      // libcurl does not copy these bytes, so the request has to outlive the transfer. The size is
      // set explicitly because the data may contain zero bytes.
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
      // With no POSTFIELDS set, libcurl fetches the body from the read callback installed at the
      // end of this function.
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
        // The null argument is the free callback: the readers belong to part_readers, not to the
        // mime tree. The announced size lets libcurl work out the form's total length.
        curl_mime_data_cb(m, static_cast<curl_off_t>(part.file->size()), read_part, seek_part,
                          nullptr, reader.get());
        p.part_readers.push_back(std::move(reader));
        curl_mime_filename(m, part.file_name.c_str());
      } else {
        // Unlike POSTFIELDS, this copies the text into the part.
        curl_mime_data(m, part.text.data(), part.text.size());
      }
      if (!part.content_type.empty())
        curl_mime_type(m, part.content_type.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, p.mime.get());
    has_content_type = true;
  } else if (put) {
    // Static because only its address is kept, and it is read after this function has returned. An
    // empty PUT thus announces a length of 0.
    static const std::string kNothing;
    p.upload.bytes = &kNothing;
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
  } else if (request.method == Method::post) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    // Without a data pointer, libcurl would try to read the POST body from its default source,
    // standard input.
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

// Fills p and t for one transfer. Both must outlive the easy handle, which keeps plain pointers to
// the URL, the error buffer, the header list and the callback state. A bad URL fails here, before
// a handle is made.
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
  // Stops libcurl from using signals for its time-outs, which is needed in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // The first URL was checked by parse_url, but a redirect's target was not; this keeps it from
  // leading to another protocol.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // The request's own limit goes before the client's. At least 1, since libcurl reads 0 as no
  // limit at all: a time-out of 0 becomes 1 ms.
  const auto timeout =
      std::max<long>(1, static_cast<long>(request.timeout.value_or(options.timeout).count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout);
  // Replaces the limit on the whole request by one on silence, so a long download may go on as
  // long as data flows. With a stall of 30, connecting may take 30 seconds, and afterwards the
  // transfer ends once it has stayed below 1 byte per second for 30 seconds.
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
  // The progress callback is off by default and runs only with this set to 0.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  switch (request.method) {
    case Method::get:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      break;
    // Nothing to set here: the body options in set_body turn the request into a POST.
    case Method::post:
      break;
    case Method::put:
      // A mime body makes libcurl send a POST, so only the method's name is replaced. Other PUT
      // bodies get theirs from CURLOPT_UPLOAD.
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
  // A name followed by a bare colon makes libcurl leave out a header it would add by itself,
  // unlike the semicolon form above, which sends it empty.
  for (const auto& name : request.suppressed_headers)
    add_header(p.headers, name + ":");
  // Without these, libcurl would add a form Content-Type to an empty POST
  // and an Expect: 100-continue that stalls servers that ignore it.
  if (request.method == Method::post && !has_content_type && !caller_content_type)
    add_header(p.headers, "Content-Type:");
  add_header(p.headers, "Expect:");
  // Set only once the list is complete, because libcurl keeps the pointer and does not copy the
  // entries.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, p.headers.get());
  return {};
}

// Runs one transfer to its end on the calling thread. On success t.head is filled; on failure the
// causes are tested from the most specific to the most general, because a cancel, a receiver's
// stop and a broken upload would otherwise show up as plain libcurl codes.
Result<void, HttpError> perform(const Request& request, const ClientOptions& options, Transfer& t) {
  Prepared p;
  if (auto ready = prepare(p, request, options, t); !ready)
    return ready;

  // Declared after p, so the multi handle is cleaned up before the easy handle; that one is taken
  // out of it first, on each path that leaves the loop.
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
      // Tested before the first perform as well, so a token that has already fired sends nothing.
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
        // The transfer's own result comes only through this queue; curl_multi_perform reports just
        // the state of the multi handle.
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
          if (message->msg == CURLMSG_DONE)
            result = message->data.result;
        }
        break;
      }
      // Sleeps until there is socket activity or a wake-up, for at most 250 ms, so the loop does
      // not spin while the server is silent.
      curl_multi_poll(multi.get(), nullptr, 0, 250, nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), p.easy.get());

  // A cancel can be noticed in two places, by the loop or by the progress callback inside libcurl;
  // both end as the same error.
  if (cancelled || (result == CURLE_ABORTED_BY_CALLBACK && t.stop.stop_requested()))
    return fail(HttpError{ErrorKind::cancelled, "request cancelled", 0});

  if (result == CURLE_OK) {
    // An answer without a body never reached on_body, so its head is delivered here. After a body
    // this call does nothing more.
    if (!deliver_head(t))
      return fail(HttpError{ErrorKind::aborted, "download stopped by its receiver", t.head.status});
    return {};
  }

  HttpError error;
  long status = 0;
  curl_easy_getinfo(p.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  // A redirect being followed is not the answer; its status does not count.
  const bool redirecting = options.follow_redirects && status >= 300 && status <= 399;
  // The status is kept only if a final answer's headers came in full, as when a 200 breaks off in
  // its body. A failed connection or an interim 100 leaves it at 0.
  if (t.headers_complete && status >= 200 && !redirecting)
    error.status = static_cast<std::uint16_t>(status);
  if (t.aborted_by_handler) {
    error.kind = ErrorKind::aborted;
    error.message = "download stopped by its receiver";
    return fail(std::move(error));
  }
  // The result codes are checked besides the flag because the readers of multipart parts leave no
  // flag behind.
  if (p.upload.failed || result == CURLE_READ_ERROR || result == CURLE_ABORTED_BY_CALLBACK) {
    error.kind = ErrorKind::upload;
    error.message = "failed to read the upload's data";
    return fail(std::move(error));
  }
  error.kind = classify(result);
  // The buffer often says more than the general text for the code, but libcurl does not fill it
  // for every error.
  const std::string detail(p.error_buffer.data());
  error.message = detail.empty() ? std::string(curl_easy_strerror(result)) : detail;
  return fail(std::move(error));
}

}  // namespace

// --- UploadFile -------------------------------------------------------------

Result<std::shared_ptr<UploadFile>, std::error_code> UploadFile::open(
    const std::filesystem::path& path) {
  // Plain read: the file a request uploads (the PDF sent for OCR), a
  // document, not a record, page or picture of a session.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(std::error_code(errno, std::generic_category()));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved before the close, which may overwrite errno.
    const std::error_code code(errno, std::generic_category());
    ::close(fd);
    return fail(code);
  }
  const bool regular = S_ISREG(info.st_mode);
  // The size is fixed at opening and becomes the announced length. Anything but a regular file,
  // such as a pipe or directory, counts as size 0.
  const auto size = regular ? static_cast<std::uint64_t>(info.st_size) : 0;
  return std::shared_ptr<UploadFile>(new UploadFile(fd, size, regular));
}

UploadFile::~UploadFile() {
  ::close(fd_);
}

// Reads at a given offset without moving a shared file position, so several readers can use one
// descriptor. It may return fewer bytes than asked, 0 at the end of the file and -1 on failure; an
// interrupted call is repeated.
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

// Leaves the body unset, which set_body sends as a POST of length 0 and prepare sends without a
// Content-Type.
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

// Ignores case and returns the first match when a header is repeated. The view points into this
// response and is valid only as long as its headers are.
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
  // A libcurl built without TLS is refused here, so that it does not first show when an https
  // request fails.
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0)
    return fail(std::string("HTTP library has no TLS support"));
  return HttpClient(options);
}

// Collects the whole body in memory. An answer such as 404 or 500 counts as a successful send;
// callers have to look at the status.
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
  // With no body string set, chunks go to the handlers as they arrive. Chunks delivered before a
  // failure are not taken back, so the receiver has to deal with a partial result.
  t.handlers = &handlers;
  if (auto done = perform(request, options_, t); !done)
    return fail(std::move(done).error());
  return std::move(t.head);
}

void set_up_http_library() {
  (void)global_init_result();
}

// Applies the same rules as a real request, so a URL accepted here is not refused later by
// prepare's own check.
Result<void, std::string> check_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed)
    return fail(std::move(parsed).error());
  return {};
}

std::optional<std::string> url_host(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed)
    return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(parsed->get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr)
    return std::nullopt;
  std::string out(host);
  curl_free(host);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return out;
}

}  // namespace nimbrel::http
