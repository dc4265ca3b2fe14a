/*
 * Checks the commands on the user's own OCR key along two routes. The harness tests start the
 * command-line program once per command, so what one command stores reaches the next through the
 * files of a temporary home. The fixture tests call the functions directly on one application
 * state and change its files in between. Where the service's answer matters, a loopback server
 * gives the status and records the requests. Two tests turn logging up to trace and search what
 * was written for the key.
 */
#include "main/key_commands.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "infrastructure/base64.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/unicode_text.hpp"
#include "main/dispatcher.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/harness_process.hpp"
#include "testing/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

json::Json settings_json(const testing::TempHome& home) {
  return json::Json::parse(testing::read_file(home.data_dir() / "settings.json"));
}

// Saving trims the key to sk-abcdé12, ten characters in eleven bytes, because é takes two in
// UTF-8. The hint is the last four characters, not bytes, which gives dé12.
TEST(MistralKeyHarness, SaveStoresOnlyTheHintAndAFreshNonceEachTime) {
  testing::TempHome home;
  const std::string args = R"({"apiKey":"  sk-abcdé12\n"})";
  auto first = testing::run_nimbrel_cmd("save_mistral_api_key", args);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "{\"configured\":true,\"hint\":\"dé12\"}\n");

  const std::string stored_first = testing::read_file(home.data_dir() / "settings.json");
  // The file may hold dé12 but no longer stretch of the key. Each part takes in at least one
  // character before the hint; cdé1 starts just one ahead of it.
  for (const char* part : {"sk-a", "sk-abc", "abcdé", "cdé1", "sk-abcdé12"})
    EXPECT_EQ(stored_first.find(part), std::string::npos) << part;
  // The parsed document is a temporary, so the member is copied out; a reference into it would
  // dangle after this statement.
  const auto secret_first = settings_json(home)["mistral_api_key_encrypted"];
  EXPECT_EQ(secret_first["version"], 1);
  EXPECT_EQ(secret_first["algorithm"], "AES-256-GCM");
  EXPECT_EQ(secret_first["nonce_base64"].get<std::string>().size(), 16u);
  // GCM ciphertext is as long as the plaintext, and the 16 extra bytes are the authentication tag:
  // 11 + 16 = 27. The untrimmed key would give 30.
  EXPECT_EQ(base64::decode_strict(secret_first["ciphertext_base64"].get<std::string>())->size(),
            std::string("sk-abcdé12").size() + 16);
  EXPECT_EQ(settings_json(home)["mistral_api_key_hint"], "dé12");
  EXPECT_EQ(first.err.find("sk-abc"), std::string::npos);

  // The same key saved again must give the same answer under a new nonce, since AES-GCM loses its
  // protection when a nonce repeats under one encryption key.
  auto second = testing::run_nimbrel_cmd("save_mistral_api_key", args);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  const auto secret_second = settings_json(home)["mistral_api_key_encrypted"];
  EXPECT_NE(secret_second["nonce_base64"], secret_first["nonce_base64"]);
  EXPECT_NE(secret_second["ciphertext_base64"], secret_first["ciphertext_base64"]);

  auto status = testing::run_nimbrel_cmd("get_mistral_key_status", "{}");
  EXPECT_EQ(status.out, "{\"configured\":true,\"hint\":\"dé12\"}\n");
  auto removed = testing::run_nimbrel_cmd("remove_mistral_api_key", "{}");
  EXPECT_EQ(removed.out, "{\"configured\":false,\"hint\":null}\n");
  EXPECT_TRUE(settings_json(home)["mistral_api_key_encrypted"].is_null());
  EXPECT_TRUE(settings_json(home)["mistral_api_key_hint"].is_null());
}

TEST(MistralKeyHarness, RefusesAMissingOrBlankKey) {
  testing::TempHome home;
  auto missing = testing::run_nimbrel_cmd("save_mistral_api_key", "{}");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(testing::last_line(missing.err),
            "invalid args `apiKey` for command `save_mistral_api_key`: command "
            "save_mistral_api_key missing required key apiKey");
  // The escapes are JSON's, as the raw string leaves them alone. Trimming covers U+3000, the
  // ideographic space, so nothing is left of this key. It is refused by the command itself, the
  // missing one already by the argument check.
  auto blank = testing::run_nimbrel_cmd("save_mistral_api_key", R"({"apiKey":" \t\n\u3000"})");
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_EQ(testing::last_line(blank.err), "Bad Request: Mistral API key is required");
}

// The key test against a loopback stand-in for the service, through the harness.
TEST(MistralKeyHarness, TestAnswersByTheServiceStatus) {
  testing::TempHome home;
  testing::FakeHttpServer server;
  // The handler holds a reference to this variable, so assigning to it changes the answer to the
  // next command.
  int status = 204;
  server.on("GET", "/v1/files", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(R"({"data":[]})", "application/json");
  });
  const std::vector<std::pair<std::string, std::string>> env{
      {"NIMBREL_MISTRAL_API_ROOT", server.base_url()}};

  auto none = testing::run_nimbrel_cmd("test_mistral_api_key", "{}", env);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(testing::last_line(none.err), "Add your Mistral API key first");
  EXPECT_EQ(server.request_count(), 0u);

  ASSERT_EQ(
      testing::run_nimbrel_cmd("save_mistral_api_key", R"({"apiKey":" sk-live-1 "})").exit_code, 0);
  auto ok = testing::run_nimbrel_cmd("test_mistral_api_key", "{}", env);
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "null\n");

  status = 401;
  auto rejected = testing::run_nimbrel_cmd("test_mistral_api_key", "{}", env);
  EXPECT_EQ(rejected.exit_code, 1);
  EXPECT_EQ(testing::last_line(rejected.err),
            "API Error: Mistral rejected this API key. Check the key and try again.");
  EXPECT_EQ(rejected.err.find("sk-live"), std::string::npos);

  const auto requests = server.requests();
  // The 204 and the 401 run made one request each; the run without a key made none.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/v1/files");
    EXPECT_EQ(r.params.size(), 1u);
    EXPECT_EQ(r.params.find("page_size")->second, "1");
    // The key was saved with spaces around it and goes out trimmed.
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-live-1");
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.has_header("User-Agent"));
    EXPECT_FALSE(r.has_header("X-Device-ID"));
  }

  // The clock covers one whole run against a port where nothing listens. The wide limit catches a
  // run that hangs.
  const auto start = std::chrono::steady_clock::now();
  auto unreachable = testing::run_nimbrel_cmd(
      "test_mistral_api_key", "{}",
      {{"NIMBREL_MISTRAL_API_ROOT",
        "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port())}});
  EXPECT_EQ(unreachable.exit_code, 1);
  // Only the start of the message is compared, as the rest depends on the connection error; rfind
  // with position 0 matches nowhere but at the front.
  EXPECT_EQ(
      testing::last_line(unreachable.err).rfind("Network Error: Could not reach Mistral: ", 0), 0u)
      << unreachable.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// In-process tests over a throw-away home.
class MistralKey : public ::testing::Test {
 protected:
  testing::TestApp t;
  UserSettingsState& state() { return *t.app.user_settings; }
  std::filesystem::path settings_path() { return t.home.data_dir() / "settings.json"; }
};

TEST_F(MistralKey, AnotherDeviceIdentityCannotDecryptAndTheValueStays) {
  ASSERT_TRUE(store_mistral_api_key(state(), "sk-device-bound").ok());
  const auto device_file = t.home.data_dir() / ".device_id";
  ASSERT_TRUE(std::filesystem::exists(device_file));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the key is loaded.
  std::ofstream(device_file, std::ios::trunc) << "0123456789abcdef0123456789abcdef";
  const std::string before = testing::read_file(settings_path());

  const std::string expected =
      "Authentication Error: The saved Mistral API key cannot be decrypted on this device. Enter "
      "it again.";
  auto loaded = load_mistral_api_key(state());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().display(), expected);
  // The same text as from loading shows that the key is decrypted before the service is contacted;
  // a failed connection would give a Network Error text.
  EXPECT_EQ(test_mistral_api_key_at(state(), "http://127.0.0.1:9").error(), expected);
  // The status needs no decryption, so it still answers with the hint, the last four characters of
  // sk-device-bound.
  const auto status = get_mistral_key_status(state());
  EXPECT_TRUE(status.configured);
  EXPECT_EQ(status.hint, "ound");
  EXPECT_EQ(testing::read_file(settings_path()), before);

  // Storing again encrypts under the new identity and replaces the unreadable value, which is the
  // way out the error text names.
  ASSERT_TRUE(store_mistral_api_key(state(), "sk-device-bound").ok());
  EXPECT_EQ(load_mistral_api_key(state())->value(), "sk-device-bound");
}

TEST_F(MistralKey, WithoutAKeyNothingIsDecryptedAndNoIdentityIsCreated) {
  const auto device_file = t.home.data_dir() / ".device_id";
  std::filesystem::remove(device_file);
  EXPECT_FALSE(load_mistral_api_key(state())->has_value());
  EXPECT_EQ(test_mistral_api_key_at(state(), "http://127.0.0.1:9").error(),
            "Add your Mistral API key first");
  // With nothing to decrypt, neither loading nor the connection test may bring the identity file
  // back.
  EXPECT_FALSE(std::filesystem::exists(device_file));
  const auto status = get_mistral_key_status(state());
  EXPECT_FALSE(status.configured);
  EXPECT_FALSE(status.hint.has_value());

  // A hint without a value counts as no key.
  ASSERT_TRUE(state().update([](UserSettings& s) { s.mistral_api_key_hint = "old1"; }).ok());
  // The configured flag follows the encrypted value alone, while the hint is passed on as stored.
  EXPECT_EQ(json::to_compact(json::to_json(get_mistral_key_status(state()))),
            R"({"configured":false,"hint":"old1"})");
  EXPECT_EQ(test_mistral_api_key_at(state(), "http://127.0.0.1:9").error(),
            "Add your Mistral API key first");

  // Removing writes the file even when nothing was stored.
  std::filesystem::remove(settings_path());
  auto removed = remove_mistral_api_key(state());
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(removed->configured);
  EXPECT_TRUE(std::filesystem::exists(settings_path()));
}

// Each row pairs a status with the exact text expected for it. 200 and 299, like 500 and 599,
// stand for the ends of a range, while 404, 418 and 302 fall through to the text that carries the
// number.
TEST_F(MistralKey, TestMapsEveryRefusalToItsText) {
  testing::FakeHttpServer server;
  int status = 200;
  server.on("GET", "/v1/files", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    // The body is not JSON even on success, so a connection test that parsed it would fail the 2xx
    // rows.
    res.set_content("<html>ignored</html>", "text/html");
  });
  ASSERT_TRUE(store_mistral_api_key(state(), "sk-test").ok());
  const std::pair<int, std::string> rows[] = {
      {200, ""},
      {204, ""},
      {299, ""},
      {401, "API Error: Mistral rejected this API key. Check the key and try again."},
      {403, "API Error: Mistral rejected this API key. Check the key and try again."},
      {402, "API Error: This Mistral account cannot cover the requested processing cost."},
      {413,
       "API Error: Mistral could not accept this PDF. Split it into smaller files and try again."},
      {429, "API Error: Mistral is rate-limiting this API key. Wait and try again."},
      {500, "API Error: Mistral is temporarily unavailable. Try again later."},
      {599, "API Error: Mistral is temporarily unavailable. Try again later."},
      {404, "API Error: Mistral connection test failed (HTTP 404)."},
      {418, "API Error: Mistral connection test failed (HTTP 418)."},
      {302, "API Error: Mistral connection test failed (HTTP 302)."},
  };
  for (const auto& [code, expected] : rows) {
    status = code;
    auto result = test_mistral_api_key_at(state(), server.base_url());
    // A row without a text expects success. The message after << is evaluated only when the check
    // fails, so error() is not called on a good result.
    if (expected.empty()) {
      EXPECT_TRUE(result.ok()) << code << " " << result.error();
    } else {
      ASSERT_FALSE(result.ok()) << code;
      EXPECT_EQ(result.error(), expected) << code;
    }
  }
}

TEST_F(MistralKey, TestDecidesByTheStatusEvenWhenTheBodyIsCutOff) {
  testing::FakeHttpServer server;
  int status = 200;
  server.on("GET", "/v1/files", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    // The header promises 100 bytes. The first call, at offset 0, sends four and returns true; the
    // next, at offset 4, returns false and ends the transfer with 96 bytes missing.
    res.set_content_provider(100, "application/json",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0)
                                 sink.write("{\"da", 4);
                               return offset == 0;
                             });
  });
  ASSERT_TRUE(store_mistral_api_key(state(), "sk-test").ok());
  EXPECT_TRUE(test_mistral_api_key_at(state(), server.base_url()).ok());
  status = 401;
  // The 401 must win over the broken transfer, or the user would read about the network when the
  // key was rejected.
  EXPECT_EQ(test_mistral_api_key_at(state(), server.base_url()).error(),
            "API Error: Mistral rejected this API key. Check the key and try again.");
}

TEST_F(MistralKey, TheKeyAppearsInNoLogLine) {
  std::ostringstream logged;
  // The sink writes through a reference to the stream, so it is taken out of the logging before
  // the stream goes away.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
  sink->set_level(spdlog::level::trace);
  logging::add_sink(sink);
  // Every logger at trace, as a user who asks for detailed output gets them.
  logging::set_level(spdlog::level::trace);
  testing::FakeHttpServer server;
  // With this answer the calls below cover four paths that could log the key: storing, loading, a
  // rejected request and, through port 9, a failed connection.
  server.reply("GET", "/v1/files", 401, "{}");
  ASSERT_TRUE(store_mistral_api_key(state(), "sk-never-logged").ok());
  ASSERT_TRUE(load_mistral_api_key(state()).ok());
  (void)test_mistral_api_key_at(state(), server.base_url());
  (void)test_mistral_api_key_at(state(), "http://127.0.0.1:9");
  logging::remove_sink(sink);
  logging::set_level(spdlog::level::info);
  // A log line may show the hint, gged, but not this longer tail of the key.
  EXPECT_EQ(logged.str().find("never-logged"), std::string::npos) << logged.str();
}

// The same through the harness with `level = "trace"` in the configuration:
// the log file, the console and the answers never hold the key.
TEST(MistralKeyHarness, TheKeyAppearsInNoLogFileOrOutputAtTrace) {
  testing::TempHome home;
  ASSERT_EQ(testing::run_nimbrel_cmd("get_app_version", "{}").exit_code, 0);
  const auto config_path = home.data_dir() / "config.toml";
  std::string config = testing::read_file(config_path);
  const std::string info_line = "level = \"info\"";
  // Stops here if the line is not found; replace would otherwise get npos as its position and
  // throw.
  ASSERT_NE(config.find(info_line), std::string::npos) << config;
  config.replace(config.find(info_line), info_line.size(), "level = \"trace\"");
  testing::write_file(config_path, config);

  testing::FakeHttpServer server;
  server.reply("GET", "/v1/files", 401, "{}");
  const std::vector<std::pair<std::string, std::string>> env{
      {"NIMBREL_MISTRAL_API_ROOT", server.base_url()}};
  std::string output;
  // The order matters: the connection test needs the key that the first command saved, so removal
  // comes last. Exit codes are not compared, because the 401 makes the connection test fail.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"save_mistral_api_key", R"({"apiKey":" sk-trace-secret-42 "})"},
           {"get_mistral_key_status", "{}"},
           {"test_mistral_api_key", "{}"},
           {"remove_mistral_api_key", "{}"}}) {
    const auto run = testing::run_nimbrel_cmd(command, args, env);
    output += run.out + run.err;
  }
  const std::string log_file = testing::read_file(home.data_dir() / "logs" / "nimbrel.log");
  // Both ends of the key are searched, so a shortened form would be found too. The answers do show
  // the hint t-42, which is too short to match secret-42.
  for (const std::string& part : {std::string("sk-trace"), std::string("secret-42")}) {
    EXPECT_EQ(log_file.find(part), std::string::npos) << log_file;
    EXPECT_EQ(output.find(part), std::string::npos) << output;
  }
  // Proves that the log was written at all; an empty file would pass the searches above.
  EXPECT_NE(log_file.find("[info]"), std::string::npos) << log_file;
}

TEST(MistralKeyCommands, RunWhereTheCommandTableSays) {
  const std::pair<std::string_view, RunMode> rows[] = {
      {"get_mistral_key_status", RunMode::sync},
      {"remove_mistral_api_key", RunMode::sync},
      {"save_mistral_api_key", RunMode::async},
      {"test_mistral_api_key", RunMode::async},
      {"submit_contact_message", RunMode::async},
      {"get_latest_app_notification", RunMode::async},
      {"report_app_notification_read", RunMode::async},
  };
  for (const auto& [name, mode] : rows) {
    const CommandEntry* entry = find_command(name);
    // A name that is not in the table ends the test here, before the pointer is read.
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->mode, mode) << name;
  }
}
}  // namespace
}  // namespace nimbrel
