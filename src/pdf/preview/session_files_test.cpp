/*
 * Checks which ids name a session folder, and what JSON and raw writes leave on disk when they
 * succeed and when they fail. Each test works in its own TempHome, and the Record specialization
 * lets Sample pass through write_json_atomic. The failure test replaces the rename with one that
 * fails, and must take that hook out again before it goes on.
 */
#include "pdf/preview/session_files.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "infrastructure/atomic_file.hpp"
#include "infrastructure/session_root.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

struct Sample {
  std::string name;
  std::vector<int> values;
};

}  // namespace
}  // namespace nimbrel::preview

// A specialization must stand in a namespace that encloses its template, so the preview namespaces
// close before it and open again after it.
template <>
struct nimbrel::json::Record<nimbrel::preview::Sample> {
  using R = preview::Sample;
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields =
      std::make_tuple(field("name", &R::name), field("values", &R::values));
};

namespace nimbrel::preview {
namespace {

std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // The iterator gives the names in no set order, so they are sorted to be comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SessionFolders, OnlyAUuidNamesASessionFolder) {
  TempHome home;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const char* hostile[] = {"",
                           "../x",
                           "{../..}",
                           "plain words",
                           "..",
                           "/etc",
                           "0f8fad5b-d9cb-469f-a165-70867728950e/.."};
  for (const char* bad : hostile) {
    SCOPED_TRACE(bad);
    auto dir = preview_session_dir(bad);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().display(), "Bad Request: Invalid preview session ID");
    EXPECT_FALSE(pending_checkpoint_path(bad));
    // Tests the result itself: a bad id is an error, not the answer "not missing". The checks on
    // the good id further down dereference it to read the answer.
    EXPECT_FALSE(preview_session_missing(bad));
    EXPECT_FALSE(has_pending_checkpoint(bad));
  }
  // Every accepted form names the folder exactly as written.
  const std::string forms[] = {id, "{" + id + "}", "urn:uuid:" + id,
                               "0F8FAD5BD9CB469FA16570867728950E"};
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    auto dir = preview_session_dir(form);
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, home.data_dir() / "preview_sessions" / form);
  }
  // Working out paths creates nothing, not even the sessions root.
  EXPECT_FALSE(fs::exists(home.data_dir() / "preview_sessions"));

  EXPECT_TRUE(*preview_session_missing(id));
  write_file(home.data_dir() / "preview_sessions" / id / "session.json", "{}");
  EXPECT_FALSE(*preview_session_missing(id));
  // A folder in the checkpoint's place is no checkpoint.
  fs::create_directories(home.data_dir() / "preview_sessions" / id / "pending_conversion.json");
  EXPECT_FALSE(has_pending_checkpoint(id));
}

TEST(SessionFiles, JsonWriteCreatesFoldersAndEndsAtTheBrace) {
  TempHome home;
  const auto target = home.root() / "a" / "b" / "session.json";
  ASSERT_TRUE(write_json_atomic(target, Sample{"é \"q\"", {1, 2}}));
  EXPECT_EQ(read_file(target),
            "{\n  \"name\": \"é \\\"q\\\"\",\n  \"values\": [\n    1,\n    2\n  ]\n}");
  // Replaces the longer first file whole; an empty list stays on one line as [].
  ASSERT_TRUE(write_json_atomic(target, Sample{"x", {}}));
  EXPECT_EQ(read_file(target), "{\n  \"name\": \"x\",\n  \"values\": []\n}");
  // The length is given because a string made from the literal alone would end at the zero byte,
  // after "a".
  ASSERT_TRUE(write_bytes_atomic(home.root() / "c" / "raw.md", std::string("a\0b\n", 4)));
  EXPECT_EQ(read_file(home.root() / "c" / "raw.md"), std::string("a\0b\n", 4));
  EXPECT_EQ(folder_entries(target.parent_path()), std::vector<std::string>{"session.json"});
}

TEST(SessionFiles, AFailedWriteKeepsThePreviousFileAndLeavesNoTemporary) {
  TempHome home;
  const auto target = home.root() / "s" / "page.json";
  write_file(target, "old");
  // Fails the last step, when the temporary file is already written. The errno set here becomes
  // "Permission denied" in the message.
  set_rename_hook_for_testing([](const char*, const char*) {
    errno = EACCES;
    return -1;
  });
  auto json_write = write_json_atomic(target, Sample{"new", {}});
  auto bytes_write = write_bytes_atomic(target, "new");
  // Reset before the assertions, since a failing ASSERT leaves the test at once and the hook would
  // stay in place for later tests.
  set_rename_hook_for_testing(nullptr);
  ASSERT_FALSE(json_write);
  ASSERT_FALSE(bytes_write);
  EXPECT_EQ(json_write.error().display(),
            "File operation error: Failed to persist preview data: Permission denied");
  // JSON and raw writes differ in wording only at the write step, so a failed rename reads the
  // same for both.
  EXPECT_EQ(bytes_write.error().display(), json_write.error().display());
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(folder_entries(target.parent_path()), std::vector<std::string>{"page.json"});

  // A file where the folder should be.
  write_file(home.root() / "plain", "x");
  auto blocked = write_bytes_atomic(home.root() / "plain" / "x.md", "x");
  ASSERT_FALSE(blocked);
  // Only the start is compared; the rest is the system's own text.
  EXPECT_EQ(blocked.error().message.rfind("Failed to create preview directory: ", 0), 0u)
      << blocked.error().message;
  auto no_parent = write_bytes_atomic("x.md", "x");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().display(), "File operation error: Invalid preview output path");
}

}  // namespace
}  // namespace nimbrel::preview
