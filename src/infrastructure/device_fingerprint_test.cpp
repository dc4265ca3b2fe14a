/*
 * Exercises the identity through get_or_create_device_id and checks both the returned value and
 * the bytes left on disk. Each test, and each row of the table, sets up its own TempHome and
 * plants or reads files below its data_dir().
 */
#include "infrastructure/device_fingerprint.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "testing/test_support.hpp"

namespace nimbrel {
namespace {

TEST(DeviceId, CreatedOnceAsVersionFourHexAndStoredWithoutLineFeed) {
  testing::TempHome home;
  auto first = get_or_create_device_id();
  ASSERT_TRUE(first.ok()) << first.error().display();
  ASSERT_EQ(first->size(), 32u);
  // Without dashes the UUID's version digit moves from index 14 to 12 and its variant digit from
  // 19 to 16; the variant digit must be 8, 9, a or b.
  EXPECT_EQ((*first)[12], '4');
  EXPECT_NE(std::string("89ab").find((*first)[16]), std::string::npos);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto file = home.data_dir() / ".device_id";
  EXPECT_EQ(testing::read_file(file), *first);
  using P = std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(file).permissions() & P::all, P::owner_read | P::owner_write);
}

TEST(DeviceId, ConcurrentFirstCallsAgreeOnOneIdentity) {
  testing::TempHome home;
  // Sized before the threads start and not resized later, so each thread can write its own element
  // through a reference without a lock.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (auto& id : ids)
    threads.emplace_back([&id] { id = get_or_create_device_id().value(); });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(testing::read_file(home.data_dir() / ".device_id"), ids.front());
}

TEST(DeviceId, ReadsImportsOrReplacesStoredFiles) {
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789";
  const std::string legacy = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* current;   // nullptr: no file
    const char* old;       // the older product's file
    std::string expected;  // empty: a new identity
    bool current_rewritten;
  };
  // In order: blanks are trimmed and upper case kept; a missing file leads to an import; so does a
  // dashed UUID, which is invalid here; 31 digits with nothing to import give a new identity; two
  // invalid files do as well.
  const Case cases[] = {
      {"  ABCDEF0123456789ABCDEF0123456789\n", nullptr, upper, false},
      {nullptr, legacy.c_str(), legacy, true},
      {"123e4567-e89b-12d3-a456-426614174000", legacy.c_str(), legacy, true},
      {"0123456789abcdef0123456789abcde", nullptr, "", true},
      {"", "zz", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current ? c.current : "(none)");
    testing::TempHome home;
    const auto current = home.data_dir() / ".device_id";
    const auto old = home.data_dir().parent_path() / ".device_id";
    if (c.current)
      testing::write_file(current, c.current);
    if (c.old)
      testing::write_file(old, c.old);
    auto id = get_or_create_device_id();
    ASSERT_TRUE(id.ok());
    if (!c.expected.empty()) {
      EXPECT_EQ(*id, c.expected);
    }
    EXPECT_EQ(id->size(), 32u);
    if (c.current_rewritten) {
      EXPECT_EQ(testing::read_file(current), *id);
    }
    // A valid file must keep its blanks and line feed: reading does not tidy it up.
    if (!c.current_rewritten) {
      EXPECT_EQ(testing::read_file(current), c.current);
    }
    // Importing copies, so the older file must be unchanged, even when it was invalid.
    if (c.old) {
      EXPECT_EQ(testing::read_file(old), c.old);
    }
  }
}
}  // namespace
}  // namespace nimbrel
