/*
 * Checks how settings.json is loaded at start, each time in a temporary home folder. The three
 * tests take the three outcomes of init_user_settings: a missing file is created with defaults, a
 * file that does not parse gives a parse error, and one that cannot be read gives an I/O error.
 * Both failure tests also check that what was on disk is still there.
 */
#include "infrastructure/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "testing/test_support.hpp"

namespace nimbrel {
namespace {

TEST(UserSettings, FirstStartWritesTheSixteenLineDefaultsOwnerOnly) {
  testing::TempHome home;
  auto state = init_user_settings();
  ASSERT_TRUE(state.ok()) << state.error().display();
  const auto path = home.data_dir() / "settings.json";
  const std::string text = testing::read_file(path);
  // The whole text is compared, so adding, renaming or reordering a field in Record<UserSettings>
  // must be matched here. Empty optionals are written as null, not left out.
  EXPECT_EQ(text,
            "{\n  \"http_port\": 8765,\n  \"default_author\": \"Nimbrel User\",\n"
            "  \"mistral_api_key_encrypted\": null,\n  \"mistral_api_key_hint\": null,\n"
            "  \"output_format\": \"epub\",\n  \"kindle_email\": null,\n  \"sender_email\": null,\n"
            "  \"auto_send_to_kindle\": false,\n  \"output_directory\": null,\n"
            "  \"open_folder_after_conversion\": true,\n  \"keep_temp_files\": false,\n"
            "  \"network_timeout\": 60,\n  \"enable_image_optimization\": true,\n"
            "  \"enable_debug_mode\": false\n}\n");
  using P = std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(path).permissions() & P::all, P::owner_read | P::owner_write);
  EXPECT_EQ(std::filesystem::status(home.data_dir()).permissions() & P::all, P::owner_all);
}

TEST(UserSettings, DamagedFilesStopTheStartAndStayAsTheyWere) {
  // In order: a cut-off object, an empty file, a repeated key, a wrong type, a port one past the
  // 16-bit maximum of 65535, and text after the closing brace.
  const char* damaged[] = {"{",
                           "",
                           R"({"http_port": 1, "http_port": 2})",
                           R"({"http_port": "x"})",
                           R"({"http_port": 65536})",
                           "{} x"};
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    testing::TempHome home;
    const auto path = home.data_dir() / "settings.json";
    testing::write_file(path, text);
    auto state = init_user_settings();
    ASSERT_FALSE(state.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(state.error().display().rfind("Parse Error: Failed to parse settings.json: ", 0), 0u)
        << state.error().display();
    EXPECT_EQ(testing::read_file(path), text);
  }
}

TEST(UserSettings, AnUnreadableFileIsAnIoErrorNotAFirstStart) {
  testing::TempHome home;
  // A folder in the file's place cannot be read; it must neither parse as an
  // empty text nor be taken for a missing file and replaced by the defaults.
  const auto path = home.data_dir() / "settings.json";
  std::filesystem::create_directories(path);
  auto state = init_user_settings();
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().display().rfind("I/O error: ", 0), 0u) << state.error().display();
  EXPECT_TRUE(std::filesystem::is_directory(path));
}
}  // namespace
}  // namespace nimbrel
