/*
 * Tests the notice client on two levels: whole commands, judged by exit code and output, and the
 * client functions called directly. Both talk to a local fake service that gives one changeable
 * answer on all its routes, so a test sets the answer before it makes the call. A counting proxy
 * shows whether a command tried to reach the network at all. The requests the fake service
 * recorded are compared afterwards with the order of the calls.
 */
#include "services/worker_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "infrastructure/config.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/harness_process.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::services {
namespace {

using namespace std::string_literals;

// A stand-in for the vendor's service whose answer a test changes at will.
struct FakeVendor {
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  testing::FakeHttpServer server;
  // Guards `answer`, which the test's thread writes and the server's handler reads.
  std::mutex mutex;
  Answer answer;

  FakeVendor() {
    // Reads `answer` when a request arrives, so set() changes the next reply without registering
    // the routes again.
    auto handler = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.status = answer.status;
      res.set_content(answer.body, answer.content_type);
    };
    server.on("GET", "/api/app-notifications/latest", handler);
    // Takes a version of any number of digits, up to the largest 64-bit one used below.
    server.on("POST", R"(/api/app-notifications/(\d+)/read)", handler);
    server.on("POST", "/api/contact", handler);
  }
  void set(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard lock(mutex);
    // Replaces all three parts, so an HTML content type from an earlier call does not linger when
    // the next one names none.
    answer = {status, std::move(body), std::move(content_type)};
  }
};

// Changes one line of the default text. That line must appear in it word for word: if it does not,
// find() gives npos and replace() throws, so the test cannot go on with the default address. The
// address is pasted into the TOML string unescaped.
void write_config(const testing::TempHome& home, const std::string& landing_root) {
  std::string text(kDefaultConfigText);
  const std::string line = "landing_root = \"https://api.nimbrel.example\"";
  text.replace(text.find(line), line.size(), "landing_root = \"" + landing_root + "\"");
  testing::write_file(home.data_dir() / "config.toml", text);
}

// A proxy that counts the connections made to it and drops each at once.
// Named as the proxy of every scheme, it sees any request a command makes,
// with no name to look up first.
class CountingProxy {
 public:
  CountingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is left at 0, so the system picks a free one and getsockname() then reads it back
    // into `address`. The steps run from left to right, each needing the one before. Since the
    // socket listens before the thread starts, an early connection waits in the queue instead of
    // being refused.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("the counting proxy cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The wait ends after 20 ms so that the loop looks at `stop_` again. A plain blocking
        // accept() would keep the destructor's join() waiting for a connection that may not come.
        if (::poll(&p, 1, 20) <= 0)
          continue;
        if (int c = ::accept(fd_, nullptr, nullptr); c >= 0) {
          // Counts before closing, so a client that has seen its connection drop is already
          // included in the number.
          ++connections_;
          ::close(c);
        }
      }
    });
  }
  ~CountingProxy() {
    // The flag must be set before the join, or the thread would not end. The socket is closed
    // last, because the thread polls it until it has stopped.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // The thread works on this very object and the socket is closed by its destructor, so a copy
  // would close it twice.
  CountingProxy(const CountingProxy&) = delete;
  CountingProxy& operator=(const CountingProxy&) = delete;

  std::vector<std::pair<std::string, std::string>> env() const {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_);
    return {{"http_proxy", url}, {"https_proxy", url}, {"HTTPS_PROXY", url}, {"ALL_PROXY", url}};
  }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Both are atomic because the proxy's thread and the test's thread use them at the same time.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(VendorService, OnlyAHostUnderTheReservedExampleDomainNamesNone) {
  // The upper rows vary what surrounds the host, such as case, port, user, slashes and the root's
  // dot, without changing the verdict. In the lower ones "example" must be the whole last label:
  // "myexample" and "example.com" both name a service.
  const std::pair<const char*, bool> rows[] = {
      {"https://api.nimbrel.example", false},
      {"https://API.Nimbrel.EXAMPLE//", false},
      {"https://nimbrel.example.:8443/", false},
      {"http://example", false},
      {"https://user@x.example/path", false},
      {"http://127.0.0.1:8080", true},
      {"https://api.nimbrel.test", true},
      {"https://example.com", true},
      {"https://example.org.example.net", true},
      {"https://myexample", true},
      {"https://x.example.com/", true},
      // Not a URL at all: the calls fail with the address's own fault.
      {"api.nimbrel.example", true},
      {"", true},
  };
  for (const auto& [root, named] : rows)
    EXPECT_EQ(names_vendor_service(root), named) << root;
}

TEST(VendorService, TheDefaultConfigurationAsksNothingAndANamedServiceIsAsked) {
  struct Row {
    const char* landing_root;  // nullptr: the default configuration, written at first start
    int exit_code;
    int connections;
  };
  // A named service must give exactly one connection although the proxy drops it, which also shows
  // that a failed request is not tried again.
  const Row rows[] = {
      {nullptr, 0, 0},
      {"https://other.nimbrel.example/", 0, 0},
      {"https://api.nimbrel.test", 1, 1},
      {"http://vendor.nimbrel.test:8080", 1, 1},
  };
  for (const auto& row : rows) {
    // A fresh home for each row, so the first row really starts without a configuration file and
    // no row sees the one before it.
    testing::TempHome home;
    if (row.landing_root != nullptr)
      write_config(home, row.landing_root);
    CountingProxy proxy;
    auto latest = testing::run_nimbrel_cmd("get_latest_app_notification", "{}", proxy.env());
    const std::string root = row.landing_root ? row.landing_root : "(default)";
    EXPECT_EQ(latest.exit_code, row.exit_code) << root << ": " << latest.err;
    // "null" is the printed form of no notice. On failure only the beginning of the last error
    // line is fixed, since the rest is the transport's own wording.
    if (row.exit_code == 0)
      EXPECT_EQ(latest.out, "null\n") << root;
    else
      EXPECT_EQ(testing::last_line(latest.err).rfind("Network Error: ", 0), 0u) << latest.err;
    EXPECT_EQ(proxy.connections(), row.connections) << root;
  }
}

// The members stand in another order than the record's and include an unknown one. The output
// expected below has the record's order and lacks `extra`, so it shows the notice was decoded and
// written anew, not passed through.
constexpr const char* kNotice =
    R"({"success":true,"data":{"notification":{"created_at":"2026-12-01T10:00:00Z","read_count":3,)"
    R"("extra":{"x":[1]},"body_html":"<p>Hello</p>","title":"Maintenance","version":7}}})";

TEST(VendorHarness, CallsExactlyTheServicePathsAndAnswersByTheEnvelope) {
  testing::TempHome home;
  FakeVendor vendor;
  // The added slashes must be trimmed from the root; otherwise the recorded paths would begin with
  // them and match no route.
  write_config(home, vendor.server.base_url() + "//");

  vendor.set(200, kNotice);
  auto latest = testing::run_nimbrel_cmd("get_latest_app_notification", "{}");
  ASSERT_EQ(latest.exit_code, 0) << latest.err;
  EXPECT_EQ(latest.out,
            R"({"version":7,"title":"Maintenance","body_html":"<p>Hello</p>","read_count":3,)"
            R"("created_at":"2026-12-01T10:00:00Z"})"
            "\n");

  // One answer serves two commands with different meaning: the read report is content with any
  // data, while the fetch finds no notification in it and prints null.
  vendor.set(200, R"({"success":true,"data":{}})");
  auto read = testing::run_nimbrel_cmd("report_app_notification_read", R"({"version":7})");
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "null\n");
  auto empty = testing::run_nimbrel_cmd("get_latest_app_notification", "{}");
  EXPECT_EQ(empty.out, "null\n") << empty.err;

  // The envelope is readable but has neither `error` nor `message`, so the general text with the
  // status is used.
  vendor.set(404, R"({"success":false})");
  auto refused = testing::run_nimbrel_cmd("get_latest_app_notification", "{}");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(testing::last_line(refused.err),
            "API Error: Nimbrel API request failed (HTTP 404 Not Found)");

  // The body is decoded before the status is judged, so a non-JSON page is a parse error even with
  // status 500; the status only appears in its text.
  vendor.set(500, "<html><body>Internal error</body></html>", "text/html");
  auto html = testing::run_nimbrel_cmd("report_app_notification_read", R"({"version":7})");
  EXPECT_EQ(html.exit_code, 1);
  EXPECT_EQ(testing::last_line(html.err).rfind(
                "Parse Error: Invalid Nimbrel API response (HTTP 500 Internal Server Error): ", 0),
            0u)
      << html.err;

  // 201 lies within 200 to 299 and counts as success. This command is also content without `data`,
  // which the read report would refuse.
  vendor.set(201, R"({"success":true})");
  auto contact =
      testing::run_nimbrel_cmd("submit_contact_message", R"({"message":"  Hello support  "})");
  EXPECT_EQ(contact.exit_code, 0) << contact.err;
  EXPECT_EQ(contact.out, "null\n");

  const auto requests = vendor.server.requests();
  // Six commands have run so far, failed ones included, and each sent one request.
  ASSERT_EQ(requests.size(), 6u);
  const std::pair<std::string, std::string> expected[] = {
      {"GET", "/api/app-notifications/latest"},  {"POST", "/api/app-notifications/7/read"},
      {"GET", "/api/app-notifications/latest"},  {"GET", "/api/app-notifications/latest"},
      {"POST", "/api/app-notifications/7/read"}, {"POST", "/api/contact"},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, expected[i].first) << i;
    EXPECT_EQ(requests[i].path, expected[i].second) << i;
    EXPECT_FALSE(requests[i].has_header("X-Device-ID")) << i;
    EXPECT_FALSE(requests[i].has_header("User-Agent")) << i;
  }
  EXPECT_EQ(requests[1].body, "");
  // The message arrives without its outer spaces, and the website that was not given is sent as
  // null.
  EXPECT_EQ(requests[5].body, R"({"message":"Hello support","website":null})");
  // The identity exists afterwards, though no request carried it.
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / ".device_id"));

  // A negative number does not fit the unsigned version, so the arguments are refused before
  // anything is sent and the count below stays at six.
  auto negative = testing::run_nimbrel_cmd("report_app_notification_read", R"({"version":-1})");
  EXPECT_EQ(negative.exit_code, 1);
  EXPECT_EQ(testing::last_line(negative.err)
                .rfind("invalid args `version` for command `report_app_notification_read`: ", 0),
            0u);
  EXPECT_EQ(vendor.server.request_count(), 6u);
}

class VendorEnvelope : public ::testing::Test {
 protected:
  // Needed even where a test does not name it: creating a client makes a device identity, which
  // belongs in the temporary home.
  testing::TempHome home;
  FakeVendor vendor;
  // Builds a new client for each call, as the commands do.
  VendorApiClient client() { return VendorApiClient::create(vendor.server.base_url()).value(); }
};

TEST_F(VendorEnvelope, EveryAnswerEndsInDataOrItsText) {
  struct Row {
    int status;
    std::string body;
    std::string expected;  // "" = success
    std::string content_type = "application/json";
  };
  const std::string missing = "API Error: Nimbrel API response missing data";
  const std::string invalid = "Parse Error: Invalid Nimbrel API response (HTTP ";
  // Success needs both a status from 200 to 299 and `success` true. Otherwise `error` is taken
  // before `message`, a null one counts as absent, and the status text comes last: status 400 with
  // `success` true and `error` "quota" ends as "quota". A body that does not decode is a parse
  // error whatever the status. A byte order mark, trailing blanks and unknown members are
  // accepted; a repeated `success` is not.
  const Row rows[] = {
      {200, R"({"success":true,"data":{"notification":null}})", ""},
      {200, "{\"success\":true,\"data\":{},\"extra\":[1,{\"a\":null}]}\r\n\t ", ""},
      {200, "\xEF\xBB\xBF{\"success\":true,\"data\":{}}", ""},
      {200, R"({"success":true})", missing},
      {200, R"({"success":true,"data":null})", missing},
      {200, R"({"success":false})", "API Error: Nimbrel API request failed (HTTP 200 OK)"},
      {404, R"({"success":true,"data":{}})",
       "API Error: Nimbrel API request failed (HTTP 404 Not Found)"},
      {599, R"({"success":true,"data":{}})",
       "API Error: Nimbrel API request failed (HTTP 599 <unknown status code>)"},
      {200, R"({"success":false,"error":"","message":"further"})", "API Error: "},
      {200, R"({"success":false,"error":null,"message":"further"})", "API Error: further"},
      {400, R"({"success":true,"error":"quota"})", "API Error: quota"},
      {500, "<html>oops</html>", invalid + "500 Internal Server Error): ", "text/html"},
      {502, "", invalid + "502 Bad Gateway): "},
      {200, R"({"success":true,"success":true,"data":{}})",
       invalid + "200 OK): duplicate field `success`"},
      {200, R"({"data":{}})", invalid + "200 OK): missing field `success`"},
      {200, R"({"success":"yes","data":{}})", invalid + "200 OK): invalid type"},
      {200, R"({"success":true,"data":{}} x)", invalid + "200 OK): "},
      {200, R"({"success":true,"data":[]})", invalid + "200 OK): "},
      {200,
       R"({"success":true,"data":{"notification":{"version":1,"body_html":"","read_count":0,"created_at":""}}})",
       invalid + "200 OK): missing field `title`"},
      {200,
       R"({"success":true,"data":{"notification":{"version":-1,"title":"","body_html":"","read_count":0,"created_at":""}}})",
       invalid + "200 OK): invalid value"},
      {200,
       R"({"success":true,"data":{"notification":{"version":1.5,"title":"","body_html":"","read_count":0,"created_at":""}}})",
       invalid + "200 OK): invalid type"},
  };
  for (const auto& row : rows) {
    vendor.set(row.status, row.body, row.content_type);
    auto got = fetch_latest_app_notification(client());
    if (row.expected.empty()) {
      ASSERT_TRUE(got.ok()) << row.body << " -> " << got.error().display();
      // The successful rows carry no notification, so the result must be present and the optional
      // inside it empty.
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_FALSE(got.ok()) << row.body;
    const std::string text = got.error().display();
    // Decoding failures end with the JSON reader's own words and position.
    if (row.expected.rfind(invalid, 0) == 0) {
      EXPECT_EQ(text.rfind(row.expected, 0), 0u) << row.body << " -> " << text;
    } else {
      EXPECT_EQ(text, row.expected) << row.body;
    }
  }
}

TEST_F(VendorEnvelope, TextIsDecodedByItsCharsetBeforeTheJsonIsRead) {
  // Byte E9 is "é" in ISO-8859-1 and must arrive as the UTF-8 pair C3 A9.
  vendor.set(200,
             "{\"success\":true,\"data\":{\"notification\":{\"version\":9,\"title\":\"caf\xE9\","
             "\"body_html\":\"\",\"read_count\":0,\"created_at\":\"\"}}}",
             "application/json; charset=ISO-8859-1");
  auto latin = fetch_latest_app_notification(client());
  ASSERT_TRUE(latin.ok()) << latin.error().display();
  EXPECT_EQ(latin->value().title, "caf\xC3\xA9");

  // No charset is named here and FF cannot occur in UTF-8. It becomes the replacement character
  // U+FFFD, bytes EF BF BD, and the notice is still read.
  vendor.set(200,
             "{\"success\":true,\"data\":{\"notification\":{\"version\":9,\"title\":\"bad\xFF\","
             "\"body_html\":\"\",\"read_count\":0,\"created_at\":\"\"}}}");
  auto broken = fetch_latest_app_notification(client());
  ASSERT_TRUE(broken.ok()) << broken.error().display();
  EXPECT_EQ(broken->value().title, "bad\xEF\xBF\xBD");
}

TEST_F(VendorEnvelope, TheReadReportAcceptsAnyDataButNull) {
  // Zero and a plain text count as data, whereas null is treated like a missing member and fails.
  const std::pair<std::string, bool> rows[] = {
      {R"({"success":true,"data":{}})", true},
      {R"({"success":true,"data":0})", true},
      {R"({"success":true,"data":"recorded"})", true},
      {R"({"success":true,"data":null})", false},
      {R"({"success":true})", false},
  };
  for (const auto& [body, ok] : rows) {
    vendor.set(200, body);
    // The largest unsigned 64-bit value must reach the path with all its digits, neither negative
    // nor rounded.
    auto sent = send_app_notification_read(client(), 18446744073709551615ull);
    EXPECT_EQ(sent.ok(), ok) << body;
  }
  const auto requests = vendor.server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().path, "/api/app-notifications/18446744073709551615/read");
  EXPECT_EQ(requests.back().body, "");
  // A POST without a body must not announce a content type either.
  EXPECT_FALSE(requests.back().has_header("Content-Type"));
}

TEST_F(VendorEnvelope, TransportFailuresAreNetworkErrorsAndAnEmptyRootSendsNothing) {
  // An empty root is accepted when the client is built. The fault shows only on sending, where the
  // URL is the bare path without scheme or host, and it is reported as a network error.
  auto empty_root = VendorApiClient::create("");
  ASSERT_TRUE(empty_root.ok());
  EXPECT_EQ(empty_root->base_url, "");
  auto no_url = fetch_latest_app_notification(*empty_root);
  ASSERT_FALSE(no_url.ok());
  EXPECT_EQ(no_url.error().kind, AppErrorKind::Network);

  auto slashes = VendorApiClient::create(vendor.server.base_url() + "///");
  EXPECT_EQ(slashes->base_url, vendor.server.base_url());

  // Nothing listens on this port, so the connection itself fails and there is no answer to decode.
  auto closed = VendorApiClient::create(
      "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/");
  auto refused = fetch_latest_app_notification(*closed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, AppErrorKind::Network);
  EXPECT_EQ(refused.error().display().rfind("Network Error: ", 0), 0u);
  // The fake service was running all the time; the zero shows that building a client for its
  // address sends nothing by itself.
  EXPECT_EQ(vendor.server.request_count(), 0u);
}

}  // namespace
}  // namespace nimbrel::services
