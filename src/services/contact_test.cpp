/*
 * Runs the contact call against a local HTTP server and checks both what goes over the wire and
 * which text comes back. A fixture answers the contact path with a status and body that a test can
 * swap between calls, while the server records the requests it gets. The cases go from the length
 * check through the request's JSON to refused answers, a connection cut in mid-body and a service
 * that cannot be reached.
 */
#include "services/contact.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "testing/fake_http_server.hpp"

namespace nimbrel::services {
namespace {

// The mutex guards status, body and content_type, which the test's thread writes and the server's
// handler reads.
struct FakeSupport {
  testing::FakeHttpServer server;
  std::mutex mutex;
  int status = 200;
  std::string body = R"({"success":true})";
  std::string content_type = "application/json";

  FakeSupport() {
    // The handler captures this and reads the fields at each request, so a change made through
    // set() shows in the next answer without registering the route again.
    server.on("POST", "/api/contact", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.status = status;
      res.set_content(body, content_type);
    });
  }
  void set(int s, std::string b, std::string type = "application/json") {
    std::lock_guard lock(mutex);
    status = s;
    body = std::move(b);
    content_type = std::move(type);
  }
  // The trailing slash is deliberate: the recorded path must still be /api/contact, with no
  // doubled slash.
  std::string root() const { return server.base_url() + "/"; }
};

std::string repeat(const std::string& unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += unit;
  return out;
}

TEST(Contact, TheLengthIsCheckedAfterTrimmingAndBeforeAnyRequest) {
  FakeSupport support;
  const std::string refused = "Message must be between 5 and 4000 characters";
  // The first two rows shrink to 2 and 4 characters once the no-break space and the ideographic
  // space are trimmed along with the ASCII ones. The rows of 4000 and 4001 sit on both sides of
  // the upper limit; the two-byte and four-byte characters prove that the limit is not in bytes,
  // since 4000 of them take 8000 and 16000 bytes.
  const std::pair<std::string, bool> rows[] = {
      {"  \n ab \xC2\xA0\n", false},
      {"\xE3\x80\x80 abcd \t", false},
      {repeat("a", 4001), false},
      {repeat("\xC3\xA9", 4001), false},
      {"abcde", true},
      {"\n\xC2\xA0 ab  de \r\n", true},
      {repeat("a", 4000), true},
      {repeat("\xC3\xA9", 4000), true},
      {repeat("\xF0\x9F\x98\x80", 4000), true},
  };
  std::size_t sent = 0;
  for (const auto& [message, accepted] : rows) {
    auto result = send_contact_message(support.root(), message, std::nullopt);
    if (accepted) {
      EXPECT_TRUE(result.ok()) << message.size() << " " << result.error();
      ++sent;
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), refused);
    }
    // Checked after each row, so a refused message that was sent anyway fails at its own row.
    EXPECT_EQ(support.server.request_count(), sent) << message.size();
  }
  const auto requests = support.server.requests();
  ASSERT_EQ(requests.size(), 5u);
  // Only accepted rows are recorded, so index 1 is the second accepted one. Its inner double space
  // survives, and an absent website is written as null instead of being left out.
  EXPECT_EQ(requests[1].body, R"({"message":"ab  de","website":null})");
  EXPECT_EQ(requests[3].body,
            R"({"message":")" + repeat("\xC3\xA9", 4000) + R"(","website":null})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].path, "/api/contact");
  EXPECT_FALSE(requests[0].has_header("X-Device-ID"));
}

// An empty website stays an empty string in the JSON and does not turn into null.
TEST(Contact, WebsiteIsPassedThroughAsGiven) {
  FakeSupport support;
  ASSERT_TRUE(send_contact_message(support.root(), "hello there", std::string()).ok());
  ASSERT_TRUE(send_contact_message(support.root(), "hello there", std::string("x.test")).ok());
  const auto requests = support.server.requests();
  EXPECT_EQ(requests[0].body, R"({"message":"hello there","website":""})");
  EXPECT_EQ(requests[1].body, R"({"message":"hello there","website":"x.test"})");
}

TEST(Contact, TheAnswerDecidesTheOutcome) {
  FakeSupport support;
  struct Row {
    int status;
    std::string body;
    std::optional<std::string> expected;  // none = success
    std::string content_type = "application/json";
  };
  // The rows cover each exit after a complete answer: success needs a 2xx status and a true
  // verdict, a given error text wins over the status text even when empty, and a body that is not
  // exactly one readable record is an invalid response whatever its status.
  const Row rows[] = {
      {201, R"({"success":true})", std::nullopt},
      {200, R"({"success":true,"error":"ignored","extra":1})", std::nullopt},
      {200, R"({"success":false,"error":"Nope"})", "Nope"},
      {200, R"({"success":false,"error":""})", ""},
      {429, R"({"success":false})", "Support request failed (HTTP 429 Too Many Requests)"},
      {500, R"({"success":true})", "Support request failed (HTTP 500 Internal Server Error)"},
      {400, R"({"success":false,"error":null})", "Support request failed (HTTP 400 Bad Request)"},
      {502, "<html>Bad gateway</html>",
       "Support returned an invalid response (HTTP 502 Bad Gateway)", "text/html"},
      {200, "\xEF\xBB\xBF{\"success\":true}", "Support returned an invalid response (HTTP 200 OK)"},
      {200, "{\"success\":false,\"error\":\"\xFF\"}",
       "Support returned an invalid response (HTTP 200 OK)"},
      {200, R"({"error":"no verdict"})", "Support returned an invalid response (HTTP 200 OK)"},
      {200, R"({"success":true} trailing)", "Support returned an invalid response (HTTP 200 OK)"},
  };
  for (const auto& row : rows) {
    support.set(row.status, row.body, row.content_type);
    auto result = send_contact_message(support.root(), "A real message", std::nullopt);
    if (!row.expected) {
      EXPECT_TRUE(result.ok()) << row.body << " -> " << result.error();
    } else {
      ASSERT_FALSE(result.ok()) << row.body;
      EXPECT_EQ(result.error(), *row.expected) << row.body;
    }
  }
}

TEST(Contact, ABodyCutOffAfterTheStatusIsAnInvalidResponse) {
  testing::FakeHttpServer server;
  server.on("POST", "/api/contact", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    // Announces 100 bytes, sends a few, then drops the connection.
    res.set_content_provider(100, "application/json",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               // The six bytes go out on the first call; the second call comes
                               // with a higher offset and returns false, which ends the body 94
                               // bytes short.
                               if (offset == 0)
                                 sink.write("{\"succ", 6);
                               return offset == 0;
                             });
  });
  auto result = send_contact_message(server.base_url(), "A real message", std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Support returned an invalid response (HTTP 200 OK)");
}

// Only the start of the text is compared, since the rest comes from the HTTP layer. With an empty
// root the URL is a bare path, which is refused before any connection is tried.
TEST(Contact, AnUnreachableServiceIsReported) {
  auto result =
      send_contact_message("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()),
                           "A real message", std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("Could not reach support: ", 0), 0u) << result.error();
  auto no_root = send_contact_message("", "A real message", std::nullopt);
  ASSERT_FALSE(no_root.ok());
  EXPECT_EQ(no_root.error().rfind("Could not reach support: invalid URL", 0), 0u)
      << no_root.error();
}

}  // namespace
}  // namespace nimbrel::services
