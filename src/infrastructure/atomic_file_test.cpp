#include "infrastructure/atomic_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/test_support.hpp"

namespace nimbrel {
namespace {

std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporary) {
  testing::TempHome home;
  const auto target = home.root() / "a.json";
  ASSERT_TRUE(write_json_atomic(target, "{}", true).ok());
  ASSERT_TRUE(write_json_atomic(target, "{\"a\": 1}", false).ok());
  EXPECT_EQ(testing::read_file(target), "{\"a\": 1}");
  EXPECT_EQ(entries(home.root()), 2u);  // data/ and a.json
}

TEST(AtomicFile, FailedRenameKeepsTheOldContentAndRemovesTheTemporary) {
  testing::TempHome home;
  const auto target = home.root() / "a.json";
  ASSERT_TRUE(write_file_atomic(target, "old").ok());
  std::string seen_temp;
  set_rename_hook_for_testing([&](const char* from, const char*) {
    seen_temp = std::filesystem::path(from).filename().string();
    errno = EXDEV;
    return -1;
  });
  auto failed = write_file_atomic(target, "new");
  set_rename_hook_for_testing(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, AppErrorKind::File);
  EXPECT_EQ(seen_temp.size(), 10u);
  EXPECT_EQ(seen_temp.rfind(".tmp", 0), 0u);
  EXPECT_EQ(testing::read_file(target), "old");
  EXPECT_EQ(entries(home.root()), 2u);
}

TEST(AtomicFile, MissingFolderIsAnIoError) {
  testing::TempHome home;
  auto failed = write_file_atomic(home.root() / "missing" / "a.json", "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, AppErrorKind::Io);
}

TEST(AtomicFile, TemporaryNamesUseSixLettersOrDigits) {
  for (int i = 0; i < 100; ++i) {
    const auto name = temporary_file_name();
    ASSERT_EQ(name.size(), 10u);
    EXPECT_EQ(
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 4),
        std::string::npos);
  }
}

}  // namespace
}  // namespace nimbrel
