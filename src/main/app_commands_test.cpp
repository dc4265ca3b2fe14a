/*
 * Checks the shell's own commands and helpers: how a book title becomes a file name, when a
 * finished file is shown in its folder, how a window is raised, and how a conversion result is
 * written as JSON. The file name and JSON cases call the functions directly, while the window
 * cases and most reveal cases go through a TestApp. Its recording opener, window and event list
 * are then read back to see what the command did.
 */
#include "main/app_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "infrastructure/output_file.hpp"
#include "infrastructure/settings.hpp"
#include "infrastructure/unicode_text.hpp"
#include "testing/test_support.hpp"

namespace nimbrel {
namespace {

TEST(SanitizeFileName, KeepsLettersNumbersSpacesDashesAndUnderscores) {
  const struct {
    const char* title;
    const char* stem;
  } cases[] = {
      {"  Die Straße: Teil 1/2  ", "Die Straße_ Teil 1_2"},
      {"     ", ""},
      {"Q&A: Notes (2nd ed.)", "Q_A_ Notes _2nd ed__"},
      {"Жизнь 中文 ² ½", "Жизнь 中文 ² ½"},
      {"a\tb\nc\u00a0d'e,f", "a_b_c_d_e_f"},
      {"x-y_z", "x-y_z"},
      {"😀 book", "_ book"},
  };
  // Each refused character becomes one underscore, so "ed.)" ends in two, and the emoji gives a
  // single one though it takes four bytes. Outer spaces are trimmed and not replaced, which is why
  // a blank title yields an empty stem. The no-break space inside a title is replaced, unlike a
  // plain space.
  for (const auto& c : cases)
    EXPECT_EQ(sanitize_file_name(c.title), c.stem) << c.title;
}

// The stem is the sanitized title cut at a character boundary, so that even
// its widest name fits; a title that fits is left whole.
TEST(BookFileName, FitsTheFileSystemForAnyTitle) {
  for (const auto& [what, title] : testing::long_titles()) {
    SCOPED_TRACE(what);
    const std::string sanitized = sanitize_file_name(title);
    const std::string stem = book_file_stem(title);
    EXPECT_TRUE(sanitized.starts_with(stem));
    // Guards against cutting too much. A suffix such as " (9999).epub" takes 12 bytes, and
    // stopping before a four-byte character can give up 3 more, which stays under 16.
    EXPECT_GT(stem.size(), kMaxFileNameBytes - 16);
    EXPECT_TRUE(unicode::is_valid_utf8(stem));
    // A cut can land just after a space, so the stem must be trimmed again after cutting.
    EXPECT_EQ(stem, unicode::trim_end(stem));
    EXPECT_LE(book_file_name(stem, brevane::kMaxNameAttempts).size(), kMaxFileNameBytes);
  }
  // 243 bytes plus the 12 of " (9999).epub" make 255. Trailing spaces don't count against the
  // limit, but a 244th letter is dropped.
  const std::string fits(243, 'b');
  EXPECT_EQ(book_file_stem(fits + "  "), fits);
  EXPECT_EQ(book_file_stem(fits + "c"), fits);
  EXPECT_EQ(book_file_stem("Q&A: Notes"), "Q_A_ Notes");
  // The first attempt carries no number; numbering starts at 2.
  EXPECT_EQ(book_file_name("Same", 1), "Same.epub");
  EXPECT_EQ(book_file_name("Same", 2), "Same (2).epub");
  EXPECT_EQ(book_file_name("Same", 9999), "Same (9999).epub");
}

TEST(RevealFile, OnlyExistingRegularFilesAreRevealed) {
  testing::TestApp t;
  const auto file = t.home.root() / "book.epub";
  std::ofstream(file) << "x";
  // The relative paths in the calls below resolve against the working directory, so it must be set
  // before the first call.
  std::filesystem::current_path(t.home.root());

  EXPECT_TRUE(t.call("reveal_file_in_folder", R"({"filePath": "book.epub"})").ok());
  ASSERT_EQ(t.opener->calls.size(), 1u);
  EXPECT_EQ(t.opener->calls[0], "reveal:" + std::filesystem::canonical(file).string());

  // The folder exists but is not a regular file, and gets the same answer as a missing path.
  const std::string folder = R"({"filePath": ")" + t.home.root().string() + R"("})";
  EXPECT_EQ(t.call("reveal_file_in_folder", folder).error(), "FILE_NOT_FOUND");
  EXPECT_EQ(t.call("reveal_file_in_folder", R"({"filePath": "missing.epub"})").error(),
            "FILE_NOT_FOUND");
  t.opener->failure = "no file manager";
  EXPECT_EQ(t.call("reveal_file_in_folder", R"({"filePath": "book.epub"})").error(),
            "Failed to reveal output file: no file manager");
}

TEST(RevealFile, OutputIsRevealedOnlyWhenTheSettingAsks) {
  testing::TestApp t;
  UserSettings settings;
  settings.open_folder_after_conversion = false;
  reveal_output_if_enabled(*t.opener, settings, "/does/not/exist");
  EXPECT_TRUE(t.opener->calls.empty());
  const auto book = t.home.root() / "book.epub";
  std::ofstream(book) << "x";
  // The file exists this time, so the setting alone holds the reveal back.
  reveal_output_if_enabled(*t.opener, settings, book);
  EXPECT_TRUE(t.opener->calls.empty());

  settings.open_folder_after_conversion = true;
  reveal_output_if_enabled(*t.opener, settings, "/does/not/exist");  // logged, not thrown
  EXPECT_TRUE(t.opener->calls.empty());
  reveal_output_if_enabled(*t.opener, settings, book);
  ASSERT_EQ(t.opener->calls.size(), 1u);
  EXPECT_EQ(t.opener->calls[0], "reveal:" + std::filesystem::canonical(book).string());
}

TEST(WindowCommands, RaiseReleasesTheFlagAndAFailedRaiseClearsIt) {
  testing::TestApp t;
  EXPECT_EQ(t.call("bring_window_to_front_and_navigate", R"({"page":"about"})").value(),
            "Window brought to front and navigated to page: about");
  ASSERT_EQ(t.events->snapshot().size(), 1u);
  EXPECT_EQ(t.events->snapshot()[0].name, "navigate_to_page");
  EXPECT_EQ(t.events->snapshot()[0].payload, "about");
  // The command answers before the flag is released, so the test has to outwait the delay before
  // it reads the history.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Raised on top first, released after the short delay.
  EXPECT_EQ(t.window->on_top_history(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(t.window->on_top);

  // Drops the first raise's record, so the history below belongs to the failed call. No sleep
  // follows: after a focus error the flag is already cleared when the answer arrives.
  t.window->on_top_calls.clear();
  t.window->focus_error = "gone";
  EXPECT_EQ(t.call("bring_window_to_front").error(), "Failed to focus window: gone");
  EXPECT_EQ(t.window->on_top_history(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(t.window->on_top);
}

TEST(ConversionResult, WritesItsKeysInOrderWithNulls) {
  ConversionResult r{true, "done", std::nullopt, "a.epub"};
  EXPECT_EQ(json::to_compact(json::to_json(r)),
            R"({"success":true,"message":"done","file_path":null,"filename":"a.epub"})");
}

}  // namespace
}  // namespace nimbrel
