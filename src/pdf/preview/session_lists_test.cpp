/*
 * Checks that one unreadable entry in the sessions folder costs only that entry. Three sessions
 * are written to disk with matching history rows, then a hook makes the reading of one fail while
 * both walks and the merged history list run over the same folder. The hook is then cleared and a
 * looping link takes the place of the bad entry. Expected results are worked out after each walk,
 * because the folder's own order decides which session fails.
 */
#include "pdf/preview/session_lists.hpp"

#include <gtest/gtest.h>

#include "infrastructure/session_root.hpp"
#include "pdf/preview/page_files.hpp"
#include "pdf/testing/test_pdf.hpp"
#include "storage/database/database_test_support.hpp"
#include "storage/database/pdf_history.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;
using pdf::testing::LogCapture;

// A ready session of one page, made as the editor leaves it on disk.
void write_session(const std::string& id, const std::string& title, std::int64_t updated_at) {
  // The status keeps its default of ready, so list_preview_sessions neither leaves the session out
  // as exported nor repairs it.
  PreviewSessionManifest manifest;
  manifest.session_id = id;
  manifest.history_id = id;
  manifest.title = title;
  manifest.page_count = 1;
  manifest.start_page = 1;
  manifest.end_page = 1;
  manifest.updated_at = updated_at;
  ASSERT_TRUE(write_preview_manifest(manifest));
  PreviewPage page;
  page.source_page_number = 1;
  ASSERT_TRUE(write_preview_page(id, page));
}

// A failed listing gives an empty list, so the comparison at the caller fails instead of reading a
// value that is not there.
std::vector<std::string> titles(const AppResult<std::vector<PreviewSessionSummary>>& listed) {
  std::vector<std::string> out;
  if (listed)
    for (const auto& summary : *listed)
      out.push_back(summary.title);
  return out;
}

// Restores the real folder walk however the test ends.
struct EntryHook {
  explicit EntryHook(SessionEntryHook hook) { set_session_entry_hook_for_testing(std::move(hook)); }
  ~EntryHook() { set_session_entry_hook_for_testing(nullptr); }
  // A copy's destructor would clear the hook while the first object still counts on it.
  EntryHook(const EntryHook&) = delete;
  EntryHook& operator=(const EntryHook&) = delete;
};

TEST(SessionLists, AnEntryThatCannotBeReadIsSkippedWithAWarningAndTheRestListed) {
  storage::testing::TestDatabase t;
  const std::vector<std::pair<std::string, std::string>> sessions = {
      {"1c9a3a52-7d0e-4b8f-9a61-2f3e4d5c6b7a", "Alpha"},
      {"5e2b8c41-0a9d-4c7e-8f30-6a5b4c3d2e1f", "Beta"},
      {"9f8e7d6c-5b4a-4392-8170-e1d2c3b4a596", "Gamma"}};
  // The times rise with the index, 100, 101 and 102, so newest first is the reverse of this list:
  // Gamma, Beta, Alpha.
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    write_session(sessions[i].first, sessions[i].second, static_cast<std::int64_t>(100 + i));
    t.insert_history(sessions[i].first, "Row " + sessions[i].second,
                     static_cast<std::int64_t>(10 + i));
  }
  for (const auto& listed : {list_preview_sessions(), list_editable_books()})
    EXPECT_EQ(titles(listed), (std::vector<std::string>{"Gamma", "Beta", "Alpha"}));

  // The second session folder in listing order fails, so that good sessions
  // stand on both sides of it.
  std::vector<std::string> seen;
  std::string bad;
  // Reads `bad` when called, so it must run after the walk that sets it.
  auto without_the_bad_one = [&] {
    std::vector<std::string> ids;
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it)
      if (it->first != bad)
        ids.push_back(it->first);
    return ids;
  };
  LogCapture logs;
  EntryHook hook([&](const std::string& name) -> std::error_code {
    if (name.size() == 36)
      seen.push_back(name);
    // Only 36-character names are counted, so "." and ".." do not shift the count. The second
    // check keeps a shorter name met while the count stands at 2 from failing as well.
    if (seen.size() == 2 && seen.back() == name) {
      bad = name;
      return std::make_error_code(std::errc::io_error);
    }
    return {};
  });
  for (const bool editable : {false, true}) {
    // The count starts anew for each walk; otherwise it would already be past 2 and nothing would
    // fail.
    seen.clear();
    auto listed = editable ? list_editable_books() : list_preview_sessions();
    ASSERT_TRUE(listed) << listed.error().display();
    std::vector<std::string> ids;
    for (const auto& summary : *listed)
      ids.push_back(summary.session_id);
    EXPECT_EQ(ids, without_the_bad_one()) << "editable books: " << editable;
  }
  EXPECT_NE(logs.text().find("warning nimbrel::pdf::preview: Skipped an entry of the preview "
                             "sessions folder that cannot be read: Input/output error"),
            std::string::npos)
      << logs.text();

  // The Library's history list shows both good sessions as well.
  storage::EditableBookSource source;
  source.list_editable_books = [] { return list_editable_books(); };
  source.pending_checkpoints = [](const std::vector<std::string_view>& ids) {
    return pending_checkpoints(ids);
  };
  seen.clear();
  auto items = storage::get_pdf_history_items(t.db(), source, std::nullopt);
  ASSERT_TRUE(items) << items.error();
  std::vector<std::string> shown;
  // An item without a session id shows up as "-" and breaks the comparison instead of being passed
  // over.
  for (const auto& item : *items)
    shown.push_back(item.session_id.value_or("-"));
  EXPECT_EQ(shown, without_the_bad_one());
  set_session_entry_hook_for_testing(nullptr);

  // A session entry whose metadata cannot be read (a link that loops) is
  // skipped too, and named in the warning.
  const auto root = preview_sessions_root();
  // The name must parse as a UUID: the walk drops other names before it looks at their type,
  // without a warning.
  const std::string loop = "0d1c2b3a-4958-4766-8574-a3b2c1d0e9f8";
  fs::create_symlink(root / loop, root / loop);
  LogCapture loop_logs;
  EXPECT_EQ(titles(list_editable_books()), (std::vector<std::string>{"Gamma", "Beta", "Alpha"}));
  EXPECT_NE(
      loop_logs.text().find("warning nimbrel::pdf::preview: Skipped the preview session entry " +
                            loop + " that cannot be read: Too many levels of symbolic links"),
      std::string::npos)
      << loop_logs.text();
}

}  // namespace
}  // namespace nimbrel::preview
