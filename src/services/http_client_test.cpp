/*
 * Drives the HTTP layer end to end over loopback and checks both sides of an exchange: the result
 * the client returns and, where it matters, the request the server recorded. Most tests register
 * routes on a FakeHttpServer, send through a new client, then read the server's records once the
 * blocking call is back. Failures are told apart by their ErrorKind, and the time-out and cancel
 * tests also measure elapsed time. Uploads come from temporary files, which have to exist until
 * the send returns.
 */
#include "services/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/fake_http_server.hpp"

namespace nimbrel::http {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::FakeHttpServer;

// Builds a new client for each call, with redirects on. The ten-second default bounds a test whose
// server never answers. value() takes for granted that the library set-up succeeded.
HttpClient client(std::chrono::milliseconds timeout = 10s) {
  return HttpClient::build(ClientOptions{timeout, true}).value();
}

// The process id and the clock count in the name keep parallel runs and repeated calls from
// sharing a file. The caller removes it.
std::filesystem::path write_temp_file(const std::string& name, const std::string& content) {
  auto path = std::filesystem::temp_directory_path() /
              (name + "-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The file
  // is therefore complete before UploadFile::open takes its length.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(CheckUrl, AcceptsOnlyAbsoluteHttpAndHttpsUrls) {
  // Each row pairs a URL with whether it must be accepted. The last two rejected rows have a valid
  // scheme but no host; a port alone, as in ":443", does not make up for it.
  const std::pair<std::string, bool> rows[] = {
      {"http://127.0.0.1:8080/api/contact", true},
      {"https://example.test/v1/files?page_size=1", true},
      {"", false},
      {"/api/app-notifications/latest", false},
      {"example.test/api", false},  // no scheme guessing
      {"ftp://example.test/file", false},
      {"file:///etc/passwd", false},
      {"http://exa mple.test/", false},
      {"http://", false},
      {"https://:443/", false},
  };
  for (const auto& [url, ok] : rows)
    EXPECT_EQ(check_url(url).ok(), ok) << url;
}

TEST(HttpClient, GetsStatusHeadersAndBodyAndDecodesTheText) {
  FakeHttpServer server;
  // The route is matched on the path alone; the query string arrives separately in params. The 404
  // is deliberate: it must come back as an answer with ok() true and is_success() false, not as an
  // error.
  server.on("GET", "/v1/files", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Extra", "yes");
    // In ISO-8859-1 the single byte E9 is an accented e. The body must keep that byte, while
    // text() turns it into the two UTF-8 bytes C3 A9.
    res.set_content("caf\xE9", "text/plain; charset=iso-8859-1");
  });
  auto response = client().send(Request::get(server.base_url() + "/v1/files?page_size=1"));
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 404);
  EXPECT_FALSE(response->is_success());
  EXPECT_EQ(response->header("x-extra").value_or(""), "yes");
  EXPECT_EQ(response->body, "caf\xE9");
  EXPECT_EQ(response->text(), "caf\xC3\xA9");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].params.find("page_size")->second, "1");
  // The layer adds no header of its own: no user agent, no authorisation.
  EXPECT_FALSE(requests[0].has_header("User-Agent"));
  EXPECT_FALSE(requests[0].has_header("Authorization"));
}

TEST(HttpClient, PostsJsonAndEmptyBodiesWithTheRightHeaders) {
  FakeHttpServer server;
  server.reply("POST", "/json", 201, "{}");
  server.reply("POST", "/empty", 200, "{}");
  // header() returns a reference to the temporary request, which lives until the whole expression
  // ends, so send() can still read it.
  auto json = client().send(Request::post_json(server.base_url() + "/json", R"({"message":"hi"})")
                                .header("Authorization", "Bearer k"));
  ASSERT_TRUE(json.ok()) << json.error().message;
  EXPECT_EQ(json->status, 201);
  auto empty = client().send(Request::post_empty(server.base_url() + "/empty"));
  ASSERT_TRUE(empty.ok()) << empty.error().message;

  const auto requests = server.requests();
  // An ASSERT, because the indexing below needs both entries. The sends ran one after the other,
  // so index 0 is the JSON post and index 1 the empty one.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"message":"hi"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(requests[1].has_header("Content-Type"));
  // An explicit zero tells the server that no body follows, although the method is POST.
  EXPECT_EQ(requests[1].header("Content-Length"), "0");
}

TEST(HttpClient, StreamsAMultipartFormWithAFilePart) {
  FakeHttpServer server;
  server.reply("POST", "/v1/files", 200, R"({"id":"f"})");
  const std::string pdf(300000, 'p');
  const auto path = write_temp_file("upload.pdf", pdf);
  auto file = UploadFile::open(path).value();
  EXPECT_EQ(file->size(), pdf.size());
  auto response = client().send(Request::post_form(
      server.base_url() + "/v1/files",
      {FormPart::text_part("purpose", "ocr"), FormPart::text_part("visibility", "user"),
       FormPart::file_part("file", file, "book.pdf", "application/pdf")}));
  // The send has returned, so nothing reads the file any more. Removing it before the ASSERT means
  // a failed request leaves no file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(response.ok()) << response.error().message;

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& files = requests[0].files;
  EXPECT_EQ(files.find("purpose")->second.content, "ocr");
  EXPECT_EQ(files.find("visibility")->second.content, "user");
  const auto& part = files.find("file")->second;
  // The server sees the file name given to the part, not the temporary path the bytes were read
  // from.
  EXPECT_EQ(part.filename, "book.pdf");
  EXPECT_EQ(part.content_type, "application/pdf");
  EXPECT_EQ(part.content, pdf);
  // The whole form's length is announced up front, not chunked.
  EXPECT_FALSE(requests[0].header("Content-Length").empty());
  EXPECT_FALSE(requests[0].has_header("Expect"));
}

TEST(HttpClient, PutsBytesAndFilesWithTheirLength) {
  FakeHttpServer server;
  server.reply("PUT", "/bucket/object", 200, "");
  const std::string pdf(2'000'000, 'x');
  auto bytes = client().send(
      Request::put_bytes(server.base_url() + "/bucket/object?X-Sig=abc", pdf, "application/pdf"));
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  const auto path = write_temp_file("put.pdf", "%PDF-1.7 small");
  auto put = Request::put_file(server.base_url() + "/bucket/object", UploadFile::open(path).value(),
                               "application/pdf");
  // Suppression belongs to this one request: the first PUT still carries libcurl's own Accept
  // header, and this one must not.
  put.suppressed_headers.push_back("Accept");
  auto streamed = client().send(put);
  std::filesystem::remove(path);
  ASSERT_TRUE(streamed.ok()) << streamed.error().message;

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body, pdf);
  EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(pdf.size()));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/pdf");
  // For a large body libcurl by itself sends "Expect: 100-continue" and pauses for the server's
  // go-ahead. Two million bytes are enough to bring that out if the layer let it through.
  EXPECT_FALSE(requests[0].has_header("Expect"));
  EXPECT_FALSE(requests[0].has_header("Transfer-Encoding"));
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
  EXPECT_EQ(requests[1].body, "%PDF-1.7 small");
  EXPECT_EQ(requests[1].header("Content-Length"), "14");
  EXPECT_FALSE(requests[1].has_header("Accept"));
}

TEST(HttpClient, StreamsADownloadWithItsAnnouncedLength) {
  FakeHttpServer server;
  std::string payload;
  // The repeating alphabet makes a lost or misplaced chunk show in the comparison, where a run of
  // one letter would reveal only a wrong length.
  for (int i = 0; i < 200000; ++i)
    payload += static_cast<char>('a' + i % 26);
  server.reply("GET", "/package", 200, payload, "application/octet-stream");

  std::optional<DownloadHead> seen_head;
  std::string received;
  int chunks = 0;
  DownloadHandlers handlers;
  handlers.on_head = [&](const DownloadHead& head) {
    seen_head = head;
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    // Empty until on_head has run, so this checks at every chunk that the head came first.
    EXPECT_TRUE(seen_head.has_value());
    received.append(chunk);
    ++chunks;
    return true;
  };
  auto head = client().download(Request::get(server.base_url() + "/package"), handlers);
  ASSERT_TRUE(head.ok()) << head.error().message;
  EXPECT_EQ(head->status, 200);
  ASSERT_TRUE(seen_head && seen_head->content_length);
  EXPECT_EQ(*seen_head->content_length, payload.size());
  EXPECT_EQ(received, payload);
  // More than one call shows that the body was passed on in pieces, not collected and handed over
  // whole.
  EXPECT_GT(chunks, 1);

  // A receiver that says stop ends the transfer.
  handlers.on_chunk = [](std::string_view) { return false; };
  // on_head is still the earlier handler and returns true, so the refusal comes from the chunk
  // handler alone.
  auto stopped = client().download(Request::get(server.base_url() + "/package"), handlers);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, ErrorKind::aborted);
}

TEST(HttpClient, FollowsRedirects) {
  FakeHttpServer server;
  server.on("GET", "/old",
            [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
  server.reply("GET", "/new", 200, "moved here", "text/plain");
  auto response = client().send(Request::get(server.base_url() + "/old"));
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "moved here");
}

TEST(HttpClient, ReportsTransportFailuresByKindWithoutTheUrl) {
  const std::string secret_query = "X-Amz-Signature=s3cr3t";
  auto refused = client().send(
      Request::get("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/x?" +
                   secret_query));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::connect);
  EXPECT_FALSE(refused.error().message.empty());
  EXPECT_EQ(refused.error().message.find(secret_query), std::string::npos);
  // rfind with position 0 can match only at the start of the text, so a result of 0 means the
  // message begins with this prefix.
  EXPECT_EQ(refused.error().to_app_error().display().rfind("Request error: ", 0), 0u);

  auto relative = client().send(Request::get("/api/app-notifications/latest"));
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().kind, ErrorKind::invalid_url);
}

TEST(HttpClient, GoesThroughTheProxyNamedByTheEnvironment) {
  FakeHttpServer proxy;
  std::string target;
  // The pattern matches every path, since the proxy is asked for a full URL rather than a path of
  // its own.
  proxy.on("GET", "(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    target = req.target;
    res.set_content("via proxy", "text/plain");
  });
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  // The .invalid domain is reserved and never resolves, so an answer can only have come through
  // the proxy.
  auto response = client().send(Request::get("http://service.invalid/api/thing"));
  ::unsetenv("http_proxy");
  // The variable is process-wide and is cleared before this ASSERT can leave the test; otherwise
  // later requests would go to a proxy that no longer exists.
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->body, "via proxy");
  EXPECT_EQ(target, "http://service.invalid/api/thing");
}

TEST(HttpClient, VerifiesServerCertificatesAgainstTheSystemStore) {
  // A certificate no system root vouches for is refused, not accepted quietly.
  httplib::SSLServer server("testdata/self_signed_cert.pem", "testdata/self_signed_key.pem");
  // False when the certificate or key could not be loaded. Both paths are relative, so the test
  // depends on its working directory.
  ASSERT_TRUE(server.is_valid());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  // stop() has an effect only on a running server, so without this wait a quick refusal could
  // leave join() waiting forever.
  while (!server.is_running())
    std::this_thread::sleep_for(2ms);
  auto response = client().send(Request::get("https://127.0.0.1:" + std::to_string(port) + "/"));
  // Stopping and joining come before the ASSERTs, because destroying a thread that is still
  // joinable terminates the process.
  server.stop();
  thread.join();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, ErrorKind::tls) << response.error().message;
}

TEST(HttpClient, TheWholeRequestTimeOutEndsAHangingAnswer) {
  FakeHttpServer server;
  server.hang("GET", "/slow");
  const auto start = std::chrono::steady_clock::now();
  auto response = client(300ms).send(Request::get(server.base_url() + "/slow"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().is_timeout()) << response.error().message;
  // The lower bound sits a little under the 300 ms time-out to allow for timer tolerance; it shows
  // that the request really waited instead of failing at once.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 2s);
}

TEST(HttpClient, AStallTimeOutEndsAStalledDownloadButNotASlowOne) {
  FakeHttpServer server;
  server.hang("GET", "/stalled");
  // One byte every 200 ms for a second: longer than the client's
  // whole-request time-out, but never stalled for the stall time-out.
  server.on("GET", "/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      // The offset counts the bytes already written. Calls at offsets 0 to 4 each write one byte,
      // and the call at 5 ends the body, which gives "xxxxx".
      if (offset >= 5) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(200ms);
      sink.write("x", 1);
      return true;
    });
  });
  Request stalled = Request::get(server.base_url() + "/stalled");
  stalled.stall_timeout = 2s;
  const auto start = std::chrono::steady_clock::now();
  auto response = client(200ms).send(stalled);
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().is_timeout()) << response.error().message;
  // With the client's own 200 ms limit still in force this would end about ten times sooner, so
  // the bound proves that stall_timeout replaces it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);

  Request slow = Request::get(server.base_url() + "/slow");
  slow.stall_timeout = 2s;
  auto answer = client(200ms).send(slow);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->body, "xxxxx");
}

TEST(HttpClient, ACancelEndsAHangingTransferWithinASecond) {
  FakeHttpServer server;
  server.hang("POST", "/v1/ocr");
  std::stop_source stop;
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    // Waits until the server has counted the request, so the cancel strikes an exchange under way
    // and not one yet to start.
    while (server.request_count() == 0)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    cancelled_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  auto response =
      client(60s).send(Request::post_json(server.base_url() + "/v1/ocr", "{}"), stop.get_token());
  // Taken before the join so that the wait for the other thread is not measured. cancelled_at is
  // read only after the join, which makes the other thread's write visible here.
  const auto ended_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().is_cancelled()) << response.error().message;
  EXPECT_LT(ended_at - cancelled_at, 1s);

  // A token that has fired already sends nothing.
  const auto before = server.request_count();
  // A stop_source cannot be reset, so this token is still in the stopped state.
  auto again = client().send(Request::get(server.base_url() + "/v1/ocr"), stop.get_token());
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is_cancelled());
  EXPECT_EQ(server.request_count(), before);
}

TEST(HttpClient, ACancelAlsoEndsAHangingDownload) {
  FakeHttpServer server;
  server.on("GET", "/drip", [](const httplib::Request&, httplib::Response& res) {
    // One chunk, then silence for a while (then the server gives up).
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    res.set_chunked_content_provider("application/octet-stream",
                                     [deadline](size_t offset, httplib::DataSink& sink) {
                                       // Only the first call has offset 0. Later calls write
                                       // nothing, so the offset stays at 5 and each returns true
                                       // after 20 ms, holding the connection open until the
                                       // deadline.
                                       if (offset == 0) {
                                         sink.write("first", 5);
                                         return true;
                                       }
                                       std::this_thread::sleep_for(20ms);
                                       return std::chrono::steady_clock::now() < deadline;
                                     });
  });
  std::stop_source stop;
  DownloadHandlers handlers;
  std::chrono::steady_clock::time_point cancelled_at;
  handlers.on_chunk = [&](std::string_view) {
    // Keeps the time of the first request if another chunk should arrive.
    if (!stop.stop_requested()) {
      cancelled_at = std::chrono::steady_clock::now();
      stop.request_stop();
    }
    // Returning true matters: false would end the transfer as aborted, and the test is after the
    // cancelled kind that the token causes.
    return true;
  };
  auto head =
      client(60s).download(Request::get(server.base_url() + "/drip"), handlers, stop.get_token());
  ASSERT_FALSE(head.ok());
  EXPECT_TRUE(head.error().is_cancelled()) << head.error().message;
  // One second is well short of the server's three and the client's sixty, so neither can be what
  // ended the transfer.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
}

}  // namespace
}  // namespace nimbrel::http
