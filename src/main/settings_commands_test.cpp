/*
 * Tests loading and saving of the user's settings and the answer to the device identity command.
 * Most checks compare the state in memory with the file on disk, since a save must change both or
 * neither. One test makes the rename fail in the middle of a save, and another updates the same
 * state from two threads.
 */
#include "main/settings_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "infrastructure/atomic_file.hpp"
#include "infrastructure/device_fingerprint.hpp"
#include "testing/test_support.hpp"

namespace nimbrel {
namespace {

// Searching with rfind at position 0 looks only at the front of the name, so this is a prefix
// test. Subfolders are not searched.
bool has_temporary(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind(".tmp", 0) == 0)
      return true;
  return false;
}

TEST(UserSettings, PartialFileLoadsWithDefaultsAndIsNotRewritten) {
  testing::TempHome home;
  const auto path = home.data_dir() / "settings.json";
  testing::write_file(path, R"({"http_port": 9000, "unknown": [1]})");
  auto state = init_user_settings();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ((*state)->snapshot().http_port, 9000);
  EXPECT_EQ((*state)->snapshot().default_author, "Nimbrel User");
  // Loading leaves the file as it was, with the key it does not know.
  EXPECT_EQ(testing::read_file(path), R"({"http_port": 9000, "unknown": [1]})");
  // The first save writes all fourteen keys and drops the unknown one.
  ASSERT_TRUE(save_user_settings(**state, get_user_settings(**state)).ok());
  EXPECT_EQ(testing::read_file(path).find("unknown"), std::string::npos);
  EXPECT_NE(testing::read_file(path).find("enable_debug_mode"), std::string::npos);
}

TEST(UserSettings, SaveKeepsTheKeyFieldsAndAFailedRenameChangesNothing) {
  testing::TestApp t;
  auto& state = *t.app.user_settings;
  ASSERT_TRUE(state
                  .update([](UserSettings& s) {
                    s.mistral_api_key_hint = "ab12";
                    s.mistral_api_key_encrypted = EncryptedSecret{1, "AES-256-GCM", "n", "c"};
                  })
                  .ok());
  auto pub = get_user_settings(state);
  pub.default_author = "Ada";
  EXPECT_EQ(save_user_settings(state, pub).value(), "Settings saved successfully");
  // The hint is not a public field, so pub could not carry it; the save has to leave it alone.
  EXPECT_EQ(state.snapshot().mistral_api_key_hint, "ab12");
  EXPECT_EQ(state.snapshot().default_author, "Ada");

  const auto before = testing::read_file(state.path());
  // Takes the place of the rename and fails it; the errno value supplies the ending Permission
  // denied in the error text.
  set_rename_hook_for_testing([](const char*, const char*) {
    errno = EACCES;
    return -1;
  });
  pub.default_author = "Grace";
  auto failed = save_user_settings(state, pub);
  // Reset before the next assertion, because a failed ASSERT leaves the test and the hook would
  // stay set.
  set_rename_hook_for_testing(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "Failed to save settings: File operation error: Failed to replace settings.json: "
            "Permission denied");
  EXPECT_EQ(testing::read_file(state.path()), before);
  // The state in memory keeps the old author too, so it still agrees with the file.
  EXPECT_EQ(state.snapshot().default_author, "Ada");
  EXPECT_FALSE(has_temporary(state.path().parent_path()));
}

TEST(UserSettings, SaveCommandRefusesOutOfRangeFieldsAndLeavesTheFile) {
  testing::TestApp t;
  const auto before = testing::read_file(t.app.user_settings->path());
  // 65536 is one more than a 16-bit field can hold, so the arguments are refused before anything
  // is saved.
  std::string args = R"({"settings": {"http_port": 65536, "default_author": "a",
    "output_format": "epub", "auto_send_to_kindle": false, "open_folder_after_conversion": true,
    "keep_temp_files": false, "network_timeout": 1, "enable_image_optimization": true,
    "enable_debug_mode": false}})";
  auto out = t.call("save_user_settings", args);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(),
            "invalid args `settings` for command `save_user_settings`: invalid value: integer "
            "`65536`, expected u16");
  EXPECT_EQ(testing::read_file(t.app.user_settings->path()), before);

  // Missing optional fields are stored as null; missing required ones are refused.
  args.replace(args.find("65536"), 5, "0");
  // Port 0 fits the type and is accepted.
  EXPECT_TRUE(t.call("save_user_settings", args).ok());
  EXPECT_EQ(t.call("get_user_settings").value()["output_directory"], nullptr);
  auto missing = t.call("save_user_settings", R"({"settings": {"default_author": "a"}})");
  EXPECT_NE(missing.error().find("missing field `http_port`"), std::string::npos);
}

TEST(UserSettings, ConcurrentUpdatesLoseNoChange) {
  testing::TestApp t;
  auto& state = *t.app.user_settings;
  std::thread key([&] {
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(
          state.update([&](UserSettings& s) { s.mistral_api_key_hint = "k" + std::to_string(i); })
              .ok());
  });
  // This copy is taken once and reused while the other thread writes. No hint is lost, as a save
  // assigns only the public fields.
  auto pub = get_user_settings(state);
  for (int i = 0; i < 50; ++i) {
    pub.http_port = static_cast<std::uint16_t>(1000 + i);
    ASSERT_TRUE(save_user_settings(state, pub).ok());
  }
  key.join();
  // Loads a second state from the file, so the checks cover what reached the disk. Whichever
  // thread ends last, both final writes must be there: k49 and 1000 + 49 = 1049.
  auto reloaded = init_user_settings_at(state.path());
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ((*reloaded)->snapshot().mistral_api_key_hint, "k49");
  EXPECT_EQ((*reloaded)->snapshot().http_port, 1049);
}

TEST(DeviceId, TheCommandAnswersTheStoredIdentity) {
  testing::TempHome home;
  auto first = get_or_create_device_id();
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(get_device_id().value(), *first);
}

TEST(DeviceId, UnknownHomeIsAnInternalError) {
  testing::TempHome home;
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  // With neither variable set no data folder can be found, and the command puts its own prefix
  // before that error.
  auto id = get_device_id();
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(
      id.error(),
      "Failed to read device ID: Internal Error: Cannot determine application data directory");
}

}  // namespace
}  // namespace nimbrel
