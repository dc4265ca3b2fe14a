#include "pdf/preview/session_lists.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "infrastructure/atomic_file.hpp"
#include "infrastructure/unicode_text.hpp"
#include "infrastructure/uuid.hpp"
#include "pdf/preview/ocr_checkpoint.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "pdf/preview/session_root.hpp"
#include "pdf/preview/session_snapshots.hpp"
#include "storage/database/pdf_history.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;

// The session folders' names, in listing order; none when the root is not
// there yet.
AppResult<std::vector<std::string>> session_folder_names() {
  const auto root = preview_sessions_root();
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0)
    return std::vector<std::string>{};
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec)
    return AppError::file(fmt::format("Failed to list preview sessions: {}", ec.message()));
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec)
      break;  // an entry that cannot be read
    std::error_code type_ec;
    const std::string name = it->path().filename().string();
    if (!unicode::is_valid_utf8(name) || !uuid::parse(name) || !it->is_directory(type_ec))
      continue;
    names.push_back(name);
  }
  return names;
}

void sort_newest_first(std::vector<PreviewSessionSummary>& summaries) {
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const PreviewSessionSummary& a, const PreviewSessionSummary& b) {
                     return a.updated_at > b.updated_at;
                   });
}

bool is_plain_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

AppResult<std::vector<PreviewSessionSummary>> list_preview_sessions() {
  auto names = session_folder_names();
  if (!names)
    return std::move(names).error();
  std::vector<PreviewSessionSummary> summaries;
  for (const auto& id : *names) {
    auto manifest = read_preview_manifest(id);
    if (manifest) {
      if (manifest->status == PreviewSessionStatus::exported)
        continue;
      // An export that never ended is editable again; one that still runs
      // holds the session's lock and keeps its status.
      if (manifest->status == PreviewSessionStatus::finalizing) {
        if (const auto idle = lock_idle_session(id)) {
          manifest->status = PreviewSessionStatus::ready;
          manifest->updated_at = unix_now();
          (void)write_preview_manifest(*manifest);
        }
      }
      if (auto summary = summarize_preview_session(*manifest, false))
        summaries.push_back(std::move(summary).value());
      continue;
    }
    if (auto checkpoint = read_ocr_checkpoint_by_id(id))
      summaries.push_back(summarize_preparing_session(*checkpoint));
  }
  sort_newest_first(summaries);
  return summaries;
}

AppResult<std::vector<PreviewSessionSummary>> list_editable_books() {
  auto names = session_folder_names();
  if (!names)
    return std::move(names).error();
  std::vector<PreviewSessionSummary> summaries;
  const auto root = preview_sessions_root();
  for (const auto& id : *names) {
    const auto folder = root / id;
    if (is_plain_file(folder / "session.json")) {
      // A missing committed snapshot is made here: that write holds the lock.
      std::optional<FileLock> writing;
      if (!is_plain_file(folder / "committed" / "session.json"))
        writing = lock_session_for_writing(id);
      if (!read_preview_manifest(id) || !ensure_committed_snapshot(id))
        continue;
      auto bytes = read_file_bytes(folder / "committed" / "session.json");
      if (!bytes)
        continue;
      auto committed = parse_preview_manifest(*bytes, id);
      if (!committed)
        continue;
      if (auto summary = summarize_preview_session(*committed, false))
        summaries.push_back(std::move(summary).value());
      continue;
    }
    if (auto checkpoint = read_ocr_checkpoint(folder, id))
      summaries.push_back(summarize_preparing_session(*checkpoint));
  }
  sort_newest_first(summaries);
  return summaries;
}

void install_editable_book_source() {
  storage::EditableBookSource source;
  source.list_editable_books = [] { return list_editable_books(); };
  source.has_pending_checkpoint = [](const std::string& id) { return has_pending_checkpoint(id); };
  storage::set_editable_book_source(std::move(source));
}

}  // namespace nimbrel::preview
