// The two OCR routes, the cancellation of their waits and the failure report,
// against the loopback stand-in of the outside services.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "infrastructure/app_version.hpp"
#include "infrastructure/concurrency.hpp"
#include "infrastructure/config.hpp"
#include "infrastructure/device_fingerprint.hpp"
#include "infrastructure/unicode_text.hpp"
#include "pdf/cancel_pdf_conversion.hpp"
#include "pdf/mistral_ocr.hpp"
#include "pdf/testing/test_pdf.hpp"
#include "services/build_http_client.hpp"
#include "services/cloudflare_r2.hpp"
#include "services/mistral_files.hpp"
#include "services/pdf_bridge.hpp"
#include "services/pdf_error_log.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_services.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::services {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::FakeServices;
using nimbrel::testing::JournalEntry;
using nimbrel::testing::request_lines;

constexpr const char* kKey = "sk-test-0123456789";
// Two seconds keep the hanging job creation below short. The own-key requests are not shortened by
// it, because their time-outs have a floor of 600.
constexpr std::uint64_t kJobCreationTimeout = 2;  // file_upload_timeout of this binary

// Derives a test configuration from the default one by replacing exact text. Both search strings
// must match kDefaultConfigText to the letter, since a text that is not found leaves the default
// in place without a word.
std::string config_text(const std::string& landing_root, std::uint64_t upload_timeout) {
  std::string text(kDefaultConfigText);
  const auto replace = [&text](const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos)
      text.replace(at, from.size(), to);
  };
  replace("landing_root = \"https://api.nimbrel.example\"",
          "landing_root = \"" + landing_root + "/\"");
  replace("file_upload_timeout = 120", "file_upload_timeout = " + std::to_string(upload_timeout));
  return text;
}

// One home, one stand-in and one configuration for the whole binary.
struct World {
  // Members are built in this order: home comes before pdf, whose path is taken from it, and fake
  // exists before the constructor body asks for its root.
  nimbrel::testing::TempHome home;
  FakeServices fake;
  std::filesystem::path pdf = home.root() / "three.pdf";

  World() {
    pdf::testing::use_build_resources();
    store_config(
        parse_config(config_text(fake.root(), kJobCreationTimeout), "config.toml").value());
    set_mistral_api_root(fake.root());
    nimbrel::testing::write_file(pdf, pdf::testing::make_test_pdf(pdf::testing::numbered_pages(3)));
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

class OcrClients : public ::testing::Test {
 protected:
  void SetUp() override { world().fake.reset(); }
  void TearDown() override { world().fake.release_hanging(); }
  FakeServices& fake() { return world().fake; }
  const std::filesystem::path& pdf() { return world().pdf; }
};

// Waits until `count` requests are in the journal (background tasks).
std::vector<JournalEntry> journal_of_at_least(FakeServices& fake, std::size_t count) {
  // At most 300 waits of 10 ms, about three seconds. On running out it returns what has arrived,
  // so the caller must still check the size.
  for (int i = 0; i < 300 && fake.journal().size() < count; ++i)
    std::this_thread::sleep_for(10ms);
  return fake.journal();
}

// The own-key road of Step 1 without the post-processing: upload, signed URL,
// OCR of every page, the awaited delete.
AppResult<pdf::MistralOcrResponse> own_key_road(const std::filesystem::path& path,
                                                std::stop_token stop = {}) {
  auto upload = upload_pdf_to_mistral(path, kKey, stop);
  if (!upload)
    return std::move(upload).error();
  // No guard exists yet, so after a refused or cancelled signed URL the delete in the journal
  // comes from get_mistral_signed_url itself.
  auto url = get_mistral_signed_url(upload->client, kKey, upload->file_id, stop);
  if (!url)
    return std::move(url).error();
  MistralFileGuard guard(kKey, upload->file_id, upload->client);
  auto ocr = pdf::request_mistral_ocr(kKey, *url, {0, 1, 2}, false, stop);
  // Runs before the OCR result is looked at, so a failed or cancelled OCR deletes the file too. If
  // this delete fails, the guard is still armed and starts the background one when the function
  // returns.
  guard.delete_now();
  return ocr;
}

// The managed road in three requests: job, presigned PUT, OCR. The job hands on what the next
// steps need: the URL, the time-out and the file size that the upload compares with the file on
// disk.
AppResult<pdf::MistralOcrResponse> managed_road(const std::filesystem::path& path,
                                                std::stop_token stop = {}) {
  auto job = create_ocr_job(path, 3, stop);
  if (!job)
    return std::move(job).error();
  if (auto put = upload_to_presigned_url(path, job->file_size, job->data.upload_url,
                                         job->upload_timeout_seconds, stop);
      !put)
    return std::move(put).error();
  return run_managed_ocr(job->data.job_id, {0, 1, 2}, stop);
}

TEST_F(OcrClients, OwnKeyRoadSendsTheFourRequestsOfTheService) {
  auto ocr = own_key_road(pdf());
  ASSERT_TRUE(ocr) << ocr.error().display();
  ASSERT_EQ(ocr->pages.size(), 3u);
  EXPECT_EQ(ocr->pages[2].index, 2u);
  // A point is 1/72 inch: 100 / 72 * 200 = 277.8, rounded to 278.
  ASSERT_TRUE(ocr->pages[0].dimensions);
  EXPECT_EQ(ocr->pages[0].dimensions->width, 278u);  // 100 pt at 200 dpi

  const auto journal = fake().journal();
  ASSERT_EQ(journal.size(), 4u);
  // "/v1/files/" is 10 characters long; the 36 after it are the ID, without the "/url" that ends
  // this path.
  const std::string id = journal[1].path.substr(10, 36);
  EXPECT_EQ(request_lines(journal),
            (std::vector<std::string>{"POST /v1/files", "GET /v1/files/" + id + "/url",
                                      "POST /v1/ocr", "DELETE /v1/files/" + id}));
  for (const auto& entry : journal)
    EXPECT_EQ(entry.header("Authorization"), std::string("Bearer ") + kKey) << entry.path;

  const auto& parts = journal[0].body["parts"];
  ASSERT_EQ(parts.size(), 3u);
  for (const auto& part : parts) {
    if (part["name"] == "purpose") {
      EXPECT_EQ(part["value"], "ocr");
    }
    if (part["name"] == "visibility") {
      EXPECT_EQ(part["value"], "user");
    }
    if (part["name"] == "file") {
      EXPECT_EQ(part["filename"], "three.pdf");
      EXPECT_EQ(part["content_type"], "application/pdf");
      EXPECT_EQ(part["size"], std::filesystem::file_size(pdf()));
    }
  }
  EXPECT_EQ(journal[1].query, json::Json({{"expiry", "1"}}));
  json::Json body = journal[2].body;
  const std::string url = body["document"]["document_url"];
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  body["document"]["document_url"] = "https://…";
  EXPECT_EQ(
      body.dump(),
      R"({"model":"mistral-ocr-latest","document":{"type":"document_url","document_url":"https://…"},"include_image_base64":false,"pages":[0,1,2],"extract_header":true,"extract_footer":true})");
  EXPECT_EQ(fake().stored_file_count(), 0u);
}

TEST_F(OcrClients, OwnKeyRefusalsNameTheCauseAndDeleteAnUploadedFile) {
  // Each case breaks one request, picked by method and path with "*" for the part that varies.
  // "lines" holds the methods expected after the upload: none when the upload itself is refused,
  // as there is no file to delete, otherwise ending in DELETE.
  const struct {
    const char* name;
    json::Json fault;
    std::string error;
    std::vector<std::string> lines;  // after the upload
  } cases[] = {
      {"upload 413",
       {{"method", "POST"}, {"path", "/v1/files"}, {"status", 413}, {"body", "{}"}},
       "API Error: Mistral could not accept this PDF. Split it into smaller files and try again.",
       {}},
      {"signed URL 404",
       {{"method", "GET"}, {"path", "/v1/files/*/url"}, {"status", 404}, {"body", "{}"}},
       "API Error: Mistral signed URL failed (HTTP 404).",
       {"GET", "DELETE"}},
      {"signed URL in capitals",
       {{"method", "GET"},
        {"path", "/v1/files/*/url"},
        {"status", 200},
        {"body", R"({"url":"HTTPS://files.example/x"})"}},
       "Parse Error: Mistral returned an invalid signed URL",
       {"GET", "DELETE"}},
      {"signed URL without url",
       {{"method", "GET"}, {"path", "/v1/files/*/url"}, {"status", 200}, {"body", R"({"u":1})"}},
       "Parse Error: Mistral signed URL response was invalid: missing field `url`",
       {"GET", "DELETE"}},
      {"OCR 401",
       {{"method", "POST"}, {"path", "/v1/ocr"}, {"status", 401}, {"body", "{}"}},
       "API Error: Mistral rejected this API key. Check the key and try again.",
       {"GET", "POST", "DELETE"}},
      {"OCR 429",
       {{"method", "POST"}, {"path", "/v1/ocr"}, {"status", 429}, {"body", "{}"}},
       "API Error: Mistral is rate-limiting this API key. Wait and try again.",
       {"GET", "POST", "DELETE"}},
      {"OCR 503",
       {{"method", "POST"}, {"path", "/v1/ocr"}, {"status", 503}, {"body", "{}"}},
       "API Error: Mistral is temporarily unavailable. Try again later.",
       {"GET", "POST", "DELETE"}},
      {"OCR 418",
       {{"method", "POST"}, {"path", "/v1/ocr"}, {"status", 418}, {"body", "{}"}},
       "API Error: Mistral OCR failed (HTTP 418).",
       {"GET", "POST", "DELETE"}},
      {"OCR body not JSON",
       {{"method", "POST"},
        {"path", "/v1/ocr"},
        {"status", 200},
        {"body", "<html>busy</html>"},
        {"content_type", "text/html"}},
       "Parse Error: Failed to parse Mistral OCR response: ",
       {"GET", "POST", "DELETE"}},
  };
  for (const auto& c : cases) {
    // All cases share one test, so the journal and the stored files of the case before must go
    // first.
    fake().reset();
    fake().set_scenario({{"faults", json::Json::array({c.fault})}});
    auto ocr = own_key_road(pdf());
    ASSERT_FALSE(ocr) << c.name;
    const std::string text = ocr.error().display();
    // Only the beginning is compared, because the text for a body that is not JSON goes on with
    // the parser's own words.
    EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.name;
    EXPECT_EQ(text.find(kKey), std::string::npos) << c.name;
    std::vector<std::string> methods;
    for (const auto& entry : fake().journal())
      methods.push_back(entry.method);
    std::vector<std::string> expected{"POST"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(methods, expected) << c.name;
    EXPECT_EQ(fake().stored_file_count(), 0u) << c.name;
  }
}

TEST_F(OcrClients, AnEmptyFileOrAFolderIsRefusedBeforeAnyRequest) {
  const auto empty = world().home.root() / "empty.pdf";
  nimbrel::testing::write_file(empty, "");
  // The second path is the home folder itself: it exists but is no regular file, so its length
  // stays 0.
  for (const auto& path : {empty, world().home.root()}) {
    auto upload = upload_pdf_to_mistral(path, kKey, {});
    ASSERT_FALSE(upload);
    EXPECT_EQ(upload.error().display(), "Bad Request: The selected PDF is empty or unavailable");
  }
  EXPECT_TRUE(fake().journal().empty());
}

TEST_F(OcrClients, AFailedAwaitedDeleteIsTriedOnceMoreInTheBackground) {
  pdf::testing::LogCapture log;
  // With "times" 1 the first DELETE gets the 500 and the next one reaches the store.
  fake().set_scenario(
      {{"faults",
        {{{"method", "DELETE"}, {"path", "/v1/files/*"}, {"status", 500}, {"times", 1}}}}});
  // The road still succeeds: delete_now reports nothing to its caller, and the OCR result is
  // returned as it was.
  ASSERT_TRUE(own_key_road(pdf()));
  // Upload, signed URL, OCR and the failed delete make four; the fifth is sent by the guard's
  // destructor from the background, hence the wait.
  const auto journal = journal_of_at_least(fake(), 5);
  ASSERT_EQ(journal.size(), 5u);
  EXPECT_EQ(journal[3].method, "DELETE");
  EXPECT_EQ(journal[4].method, "DELETE");
  EXPECT_EQ(fake().stored_file_count(), 0u);
  const std::string id = journal[3].path.substr(10);
  EXPECT_NE(log.text().find("warning nimbrel::services::mistral_files: Mistral temporary file "
                            "cleanup failed: file_id=" +
                            id + ", status=500 Internal Server Error"),
            std::string::npos)
      << log.text();
}

TEST_F(OcrClients, ManagedRoadCreatesUploadsAndReadsTheJob) {
  auto ocr = managed_road(pdf());
  ASSERT_TRUE(ocr) << ocr.error().display();
  EXPECT_EQ(ocr->pages.size(), 3u);
  const auto journal = fake().journal();
  ASSERT_EQ(journal.size(), 3u);
  const std::string device_id = get_or_create_device_id().value();
  // The dump is compared as text, so the order of the fields counts as well as their values.
  // Doubled braces stand for single ones in a fmt format string.
  EXPECT_EQ(
      journal[0].body.dump(),
      fmt::format(
          R"({{"content_type":"application/pdf","device_id":"{}","file_size":{},"page_count":3}})",
          device_id, std::filesystem::file_size(pdf())));
  EXPECT_EQ(journal[0].header("X-Device-ID"), device_id);
  EXPECT_EQ(journal[0].header("Content-Type"), "application/json");
  // The presigned PUT carries only what its signature covers.
  EXPECT_EQ(journal[1].method, "PUT");
  std::vector<std::string> names;
  for (const auto& [name, value] : journal[1].headers)
    names.push_back(name);
  // Sorted because the order of headers on the wire does not matter here. The list is exact, so
  // one more header, such as X-Device-ID, would fail the test.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Host"}));
  EXPECT_EQ(journal[1].header("Content-Type"), "application/pdf");
  EXPECT_EQ(journal[2].body.dump(),
            fmt::format(R"({{"device_id":"{}","pages":[0,1,2]}})", device_id));

  // "/api/jobs/" is 10 characters long too; the next 36 are the job ID.
  const std::string job = journal[2].path.substr(10, 36);
  // The flag picks both fields of the report: false sends "failed" with succeeded false, true
  // sends "completed" with succeeded true. They are entries 3 and 4 of the journal, after the
  // three of the road.
  ASSERT_TRUE(complete_ocr_job(job, false));
  ASSERT_TRUE(complete_ocr_job(job, true));
  const auto closing = fake().journal();
  EXPECT_EQ(closing[3].body.dump(),
            fmt::format(R"({{"device_id":"{}","status":"failed","succeeded":false}})", device_id));
  EXPECT_EQ(
      closing[4].body.dump(),
      fmt::format(R"({{"device_id":"{}","status":"completed","succeeded":true}})", device_id));
}

TEST_F(OcrClients, ManagedRefusalsReadTheEnvelopeBeforeTheStatus) {
  const std::string long_body(2000, 'e');
  // The job rows fix the order of the checks. A body that does not fit the envelope is a parse
  // error even under 502 or 500; a readable one gives its "error" or "message"; the HTTP status is
  // named only when the body has neither.
  const struct {
    const char* name;
    json::Json fault;
    std::string error;
  } cases[] = {
      {"502 HTML",
       {{"method", "POST"},
        {"path", "/api/jobs"},
        {"status", 502},
        {"body", "<html>Bad gateway</html>"},
        {"content_type", "text/html"}},
       "Parse Error: Invalid Dazivor response: "},
      {"200 not successful",
       {{"method", "POST"},
        {"path", "/api/jobs"},
        {"status", 200},
        {"body", R"({"success":false,"error":"quota"})"}},
       "API Error: quota"},
      {"200 only a message",
       {{"method", "POST"},
        {"path", "/api/jobs"},
        {"status", 200},
        {"body", R"({"success":false,"message":"later"})"}},
       "API Error: later"},
      {"400 successful",
       {{"method", "POST"},
        {"path", "/api/jobs"},
        {"status", 400},
        {"body", R"({"success":true})"}},
       "API Error: Dazivor request failed with status 400 Bad Request"},
      {"data null",
       {{"method", "POST"},
        {"path", "/api/jobs"},
        {"status", 200},
        {"body", R"({"success":true,"data":null})"}},
       "API Error: Dazivor response missing data"},
      {"data without r2_key",
       {{"method", "POST"},
        {"path", "/api/jobs"},
        {"status", 500},
        {"body", R"({"success":false,"error":"x","data":{"job_id":"j","upload_url":"u"}})"}},
       "Parse Error: Invalid Dazivor response: "},
      {"PUT 403",
       {{"method", "PUT"},
        {"path", "/r2/upload/*"},
        {"status", 403},
        {"body", "<Error><Code> AccessDenied </Code></Error>"},
        {"content_type", "application/xml"}},
       "API Error: PDF upload failed with status 403 Forbidden: AccessDenied"},
      {"OCR 500 long body",
       {{"method", "POST"},
        {"path", "/api/jobs/*/ocr"},
        {"status", 500},
        {"body", long_body},
        {"content_type", "text/plain"}},
       "API Error: Managed OCR failed with status 500 Internal Server Error: " +
           long_body.substr(0, 500)},
      {"OCR not an OCR answer",
       {{"method", "POST"}, {"path", "/api/jobs/*/ocr"}, {"status", 200}, {"body", "{}"}},
       "Parse Error: Failed to parse Managed OCR response: missing field `pages` "},
  };
  for (const auto& c : cases) {
    fake().reset();
    fake().set_scenario({{"faults", json::Json::array({c.fault})}});
    auto ocr = managed_road(pdf());
    ASSERT_FALSE(ocr) << c.name;
    const std::string text = ocr.error().display();
    // An expected text ending in a space is a prefix, with the parser's words to follow; the
    // others must match in full. So the long body must be cut to exactly 500 of its 2000
    // characters.
    if (c.error.back() == ' ') {
      EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.name;
    } else {
      EXPECT_EQ(text, c.error) << c.name;
    }
  }
}

TEST_F(OcrClients, APresignedUrlNeverShowsInAMessage) {
  // A connection to this port fails, so the PUT ends in a transport error, whose text could easily
  // carry the address with its signature.
  const std::string url = fmt::format("http://127.0.0.1:{}/r2/upload/j?X-Amz-Signature=topsecret",
                                      nimbrel::testing::closed_loopback_port());
  auto put = upload_to_presigned_url(pdf(), std::filesystem::file_size(pdf()), url, 5, {});
  ASSERT_FALSE(put);
  const std::string text = put.error().display();
  EXPECT_EQ(text.rfind("Network Error: Failed to upload PDF: ", 0), 0u) << text;
  EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
  // A file that changed since the job was made is not sent.
  auto changed = upload_to_presigned_url(pdf(), 1, url, 5, {});
  // Size 1 differs from the file's, so the answer is the size error, not the network error of the
  // dead port.
  EXPECT_EQ(changed.error().display(), "API Error: File size changed during upload");
}

TEST(DescribeUploadFailure, TakesOnlyAPlainStoreCode) {
  const std::string code64(64, 'A');
  // A code of 64 characters is still shown; 65 characters, a hyphen, blanks or a missing end tag
  // leave the status alone in the message.
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {"<Error><Code>AccessDenied</Code></Error>",
       "PDF upload failed with status 403 Forbidden: AccessDenied"},
      {"<Code>" + code64 + "</Code>", "PDF upload failed with status 403 Forbidden: " + code64},
      {"<Code>" + code64 + "A</Code>", "PDF upload failed with status 403 Forbidden"},
      {"<Code>Access-Denied</Code>", "PDF upload failed with status 403 Forbidden"},
      {"<Code>  </Code>", "PDF upload failed with status 403 Forbidden"},
      {"<Code>Open", "PDF upload failed with status 403 Forbidden"},
      {"", "PDF upload failed with status 403 Forbidden"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe_upload_failure(403, c.body), c.message) << c.body;
}

TEST(Utf8Prefix, NeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // "ab" and the euro sign take 5 bytes. A limit of 3 or 4 falls inside the sign, so it is dropped
  // whole and "ab" remains; at 5 it fits.
  const struct {
    std::string text;
    std::size_t max;
    std::string kept;
  } cases[] = {
      {"abc", 5, "abc"},      {"abcdef", 3, "abc"},          {"ab" + euro, 3, "ab"},
      {"ab" + euro, 4, "ab"}, {"ab" + euro, 5, "ab" + euro}, {"ab" + euro + "z", 5, "ab" + euro},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unicode::utf8_prefix(c.text, c.max), c.kept) << c.text << " " << c.max;
}

TEST(OcrTimeouts, FollowTheConfigurationWithTheirFloors) {
  // The first argument is the request time-out, the second the upload time-out; the rows that call
  // t show which of the two a function follows.
  const auto t = [](std::uint64_t request, std::uint64_t upload) {
    TimeoutConfig timeouts;
    timeouts.http_request_timeout = request;
    timeouts.file_upload_timeout = upload;
    return timeouts;
  };
  // 100 * 1024 * 1024 bytes. Up to and including this size a job keeps the configured 120; one
  // byte more brings in the floor of 600, which leaves 900 as it is.
  const std::uint64_t mib100 = 104'857'600;
  const struct {
    const char* what;
    std::uint64_t got;
    std::uint64_t want;
  } cases[] = {
      {"own-key upload 120", mistral_upload_timeout(t(300, 120)), 600},
      {"own-key upload 1200", mistral_upload_timeout(t(300, 1200)), 1200},
      {"own-key OCR 300", mistral_ocr_timeout(t(300, 120)), 600},
      {"own-key OCR 900", mistral_ocr_timeout(t(900, 120)), 900},
      {"job at 100 MiB", managed_upload_timeout(t(300, 120), mib100), 120},
      {"job above 100 MiB", managed_upload_timeout(t(300, 120), mib100 + 1), 600},
      {"job 900 at 100 MiB", managed_upload_timeout(t(300, 900), mib100), 900},
      {"job 900 above 100 MiB", managed_upload_timeout(t(300, 900), mib100 + 1), 900},
      {"managed OCR 300", managed_ocr_timeout(t(300, 120)), 600},
      {"managed OCR 700", managed_ocr_timeout(t(700, 120)), 700},
      {"fallback 100", managed_fallback_timeout(t(100, 120)), 300},
      {"fallback 400", managed_fallback_timeout(t(400, 120)), 400},
      {"job control", kJobControlTimeoutSeconds, 10},
      {"error log", kErrorLogTimeoutSeconds, 5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(OcrClients, TheJobCreationWaitsItsConfiguredTimeOut) {
  fake().set_scenario({{"faults", {{{"method", "POST"}, {"path", "/api/jobs"}, {"hang", true}}}}});
  const auto start = std::chrono::steady_clock::now();
  auto job = create_ocr_job(pdf(), 3, {});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().kind, AppErrorKind::Network);
  // With 2 s configured the wait must fall between 1.9 s and 4 s: it neither gives up early nor
  // goes on to some longer time-out.
  EXPECT_GE(waited, std::chrono::seconds(kJobCreationTimeout) - 100ms);
  EXPECT_LT(waited, std::chrono::seconds(kJobCreationTimeout) + 2s);
}

TEST_F(OcrClients, CancellingEndsEveryHeldWaitWithinASecond) {
  // One row per request of the two roads, so that the stop token is shown to reach each of them;
  // "managed" picks the road.
  const struct {
    const char* name;
    const char* method;
    const char* path;
    bool managed;
  } cases[] = {
      {"own-key upload", "POST", "/v1/files", false},
      {"own-key signed URL", "GET", "/v1/files/*/url", false},
      {"own-key OCR", "POST", "/v1/ocr", false},
      {"job creation", "POST", "/api/jobs", true},
      {"presigned PUT", "PUT", "/r2/upload/*", true},
      {"managed OCR", "POST", "/api/jobs/*/ocr", true},
  };
  for (const auto& c : cases) {
    fake().reset();
    fake().set_scenario({{"faults", {{{"method", c.method}, {"path", c.path}, {"hang", true}}}}});
    auto controller = std::make_shared<ConcurrencyController>();
    auto guard = begin_conversion(controller);
    ASSERT_TRUE(guard);
    auto token = guard->token();
    // The road blocks in the held request, so it runs on a thread of its own while this one
    // cancels. The token is captured by value, the rest by reference.
    auto run = std::async(std::launch::async, [&, token] {
      return c.managed ? managed_road(pdf(), token) : own_key_road(pdf(), token);
    });
    // Waits up to 2 s for the first request. The held one may be the second or third, so 300 ms
    // more give the road time to get there.
    for (int i = 0; i < 200 && fake().journal().empty(); ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    const auto cancelled_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(cancel_conversion(*controller));
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready) << c.name;
    // The limit of one second tells a cancel from a time-out: after the 300 ms above, the job
    // creation would otherwise wait some 1.7 s more.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s) << c.name;
    auto result = run.get();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().display(), "Processing error: Conversion canceled") << c.name;
    fake().release_hanging();
    // Only own-key cases past the upload have a file ID to delete. With the signed URL held,
    // get_mistral_signed_url deletes the file; with the OCR held, the road's guard does.
    if (!c.managed && std::string(c.path) != "/v1/files") {
      // The uploaded file does not stay behind.
      for (int i = 0; i < 200 && fake().stored_file_count() > 0; ++i)
        std::this_thread::sleep_for(10ms);
      EXPECT_EQ(fake().stored_file_count(), 0u) << c.name;
    }
  }
}

TEST_F(OcrClients, CancelCommandCancelsTheJobOrReportsAHangingService) {
  auto controller = std::make_shared<ConcurrencyController>();
  EXPECT_TRUE(pdf::cancel_pdf_conversion(*controller));
  auto guard = begin_conversion(controller);
  EXPECT_TRUE(pdf::cancel_pdf_conversion(*controller));  // own key: no job
  EXPECT_TRUE(fake().journal().empty());

  set_job_id(*controller, "job-7");
  EXPECT_EQ(pdf::cancel_pdf_conversion(*controller).error(),
            "Failed to cancel reserved PDF job: API Error: Job not found");
  EXPECT_EQ(request_lines(fake().journal()),
            (std::vector<std::string>{"POST /api/jobs/job-7/cancel"}));

  // A second controller with its own conversion, as the first one has already been stopped.
  auto fresh_controller = std::make_shared<ConcurrencyController>();
  auto fresh = begin_conversion(fresh_controller);
  set_job_id(*fresh_controller, "job-8");
  fake().set_scenario(
      {{"faults", {{{"method", "POST"}, {"path", "/api/jobs/*/cancel"}, {"hang", true}}}}});
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = pdf::cancel_pdf_conversion(*fresh_controller);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().rfind("Failed to cancel reserved PDF job: Network Error: ", 0), 0u)
      << cancelled.error();
  EXPECT_GE(waited, 9900ms);
  EXPECT_LT(waited, 12s);
  // The conversion is stopped here even though the service never answered.
  EXPECT_TRUE(fresh->token().stop_requested());
}

TEST_F(OcrClients, FailureReportCarriesStageKindAndPagesOnly) {
  pdf::testing::LogCapture log({"nimbrel::services::pdf_error_log"});
  spawn_error_log_upload("extract", "file", 5);
  auto journal = journal_of_at_least(fake(), 1);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].path, "/api/pdf/error-log");
  // The device ID travels in the body alone, unlike in the job creation, which also sends the
  // header.
  EXPECT_FALSE(journal[0].has_header("X-Device-ID"));
  // The delimiter x is needed because the text contains )" after "extract/file", which would end a
  // plain raw string.
  EXPECT_EQ(
      journal[0].body.dump(),
      fmt::format(
          R"x({{"app_version":"{}","device_id":"{}","error_kind":"file","error_message":"PDF conversion failed (extract/file)","os":"windows","pdf_pages":5,"stage":"extract"}})x",
          kAppVersion, get_or_create_device_id().value()));
  EXPECT_EQ(log.text().find("upload failed"), std::string::npos) << log.text();

  fake().set_scenario(
      {{"faults", {{{"method", "POST"}, {"path", "/api/pdf/error-log"}, {"status", 404}}}}});
  // Called directly instead of spawned, so the log line is there when the call returns. Without a
  // page count, pdf_pages reads as null.
  upload_error_log("resume", "bad_request", std::nullopt);
  EXPECT_EQ(fake().journal().back().body["pdf_pages"], nullptr);
  EXPECT_NE(log.text().find("debug nimbrel::services::pdf_error_log: PDF error log upload failed "
                            "(ignored): status 404 Not Found"),
            std::string::npos)
      << log.text();
}

TEST_F(OcrClients, FailureReportGivesUpAfterFiveSeconds) {
  pdf::testing::LogCapture log({"nimbrel::services::pdf_error_log"});
  fake().set_scenario(
      {{"faults", {{{"method", "POST"}, {"path", "/api/pdf/error-log"}, {"hang", true}}}}});
  const auto start = std::chrono::steady_clock::now();
  upload_error_log("extract", "network", 1);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The limit is 5 s (kErrorLogTimeoutSeconds). A missing answer is logged after "send:", a
  // refusal such as 404 after "status".
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 7s);
  EXPECT_NE(log.text().find("PDF error log upload failed (ignored): send: "), std::string::npos)
      << log.text();
}

// The command harness, started as the application is, against the stand-in.
class OcrHarness : public OcrClients {
 protected:
  nimbrel::testing::HarnessRun run(const nimbrel::testing::TempHome& home, const std::string& name,
                                   const std::string& args,
                                   std::optional<std::string> api_root = std::nullopt) {
    // The command runs as a process of its own, so set_mistral_api_root in this one has no effect
    // on it; an API root is handed over in the environment instead. Home and data folder both
    // point into the temporary home.
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", home.root().string()}, {"XDG_DATA_HOME", (home.root() / "data").string()}};
    if (api_root)
      env.emplace_back("NIMBREL_MISTRAL_API_ROOT", *api_root);
    return nimbrel::testing::run_nimbrel_cmd(name, args, env, home.root(), home.root());
  }
};

TEST_F(OcrHarness, CancelWithoutAConversionAnswersNullAndSendsNothing) {
  nimbrel::testing::TempHome home;
  nimbrel::testing::write_file(home.data_dir() / "config.toml", config_text(fake().root(), 120));
  const auto result = run(home, "cancel_pdf_conversion", "{}");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "null\n");
  EXPECT_TRUE(fake().journal().empty());
}

TEST_F(OcrHarness, TheOcrRootOverrideTakesOnlyALoopbackRoot) {
  nimbrel::testing::TempHome home;
  nimbrel::testing::write_file(home.data_dir() / "config.toml", config_text(fake().root(), 120));
  const std::string key_args = std::string(R"({"apiKey":")") + kKey + "\"}";
  // Saved first, since the test command below gets no key in its arguments and has to read the
  // stored one.
  ASSERT_EQ(run(home, "save_mistral_api_key", key_args).exit_code, 0);
  const auto tested = run(home, "test_mistral_api_key", "{}", fake().root());
  EXPECT_EQ(tested.exit_code, 0) << tested.err;
  EXPECT_EQ(tested.out, "null\n");
  EXPECT_EQ(tested.err.find(kKey), std::string::npos);
  const auto journal = fake().journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].path, "/v1/files");
  EXPECT_EQ(journal[0].header("Authorization"), std::string("Bearer ") + kKey);

  const auto ignored = run(home, "get_app_version", "{}", "https://example.org");
  EXPECT_EQ(ignored.exit_code, 0);
  EXPECT_NE(ignored.err.find("NIMBREL_MISTRAL_API_ROOT ignored"), std::string::npos);
  EXPECT_EQ(apply_mistral_api_root_override("https://example.org"),
            std::optional<std::string>(
                "NIMBREL_MISTRAL_API_ROOT ignored: only a loopback root (127.0.0.1, ::1, "
                "localhost) may stand in for the OCR service"));
  EXPECT_EQ(mistral_api_root(), fake().root());
  for (const char* root : {"http://localhost:1", "https://[::1]:9/", "http://LOCALHOST"})
    EXPECT_EQ(apply_mistral_api_root_override(root), std::nullopt) << root;
  // Refused for four reasons: a host that only begins like loopback, a user part before "@",
  // another scheme, and text other than a port after the bracket.
  for (const char* root : {"http://127.0.0.1.example.org", "http://localhost@example.org",
                           "ftp://127.0.0.1", "http://[::1]x"})
    EXPECT_NE(apply_mistral_api_root_override(root), std::nullopt) << root;
  set_mistral_api_root(fake().root());
}

}  // namespace
}  // namespace nimbrel::services
