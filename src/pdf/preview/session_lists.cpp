#include "pdf/preview/session_lists.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "infrastructure/async_runtime.hpp"
#include "infrastructure/atomic_file.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/session_root.hpp"
#include "infrastructure/unicode_text.hpp"
#include "infrastructure/uuid.hpp"
#include "pdf/preview/exported_book.hpp"
#include "pdf/preview/ocr_checkpoint.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "pdf/preview/session_snapshots.hpp"
#include "storage/database/pdf_history.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;

std::mutex g_entry_hook_mutex;
SessionEntryHook g_entry_hook;

SessionEntryHook entry_hook() {
  std::lock_guard lock(g_entry_hook_mutex);
  return g_entry_hook;
}

std::shared_ptr<spdlog::logger> log() {
  return logging::get("nimbrel::pdf::preview");
}

// Whether the entry is a folder, links followed: the type the listing gave,
// else the entry's metadata.
Result<bool, std::error_code> is_folder_entry(const fs::path& root, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_LNK)
    return entry.d_type == DT_DIR;
  struct stat info {};
  if (::stat((root / entry.d_name).c_str(), &info) != 0)
    return fail(std::error_code(errno, std::generic_category()));
  return S_ISDIR(info.st_mode) != 0;
}

// The session folders' names, in listing order; none when the root is not
// there yet. An entry that cannot be read is skipped with a warning, so one
// bad entry never hides the sessions listed after it.
AppResult<std::vector<std::string>> session_folder_names() {
  const auto root = preview_sessions_root();
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0)
    return std::vector<std::string>{};
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), &::closedir);
  if (!dir) {
    return AppError::file(fmt::format("Failed to list preview sessions: {}",
                                      std::error_code(errno, std::generic_category()).message()));
  }
  const SessionEntryHook hook = entry_hook();
  std::vector<std::string> names;
  long last_failed_at = -1;
  for (;;) {
    const long at = ::telldir(dir.get());
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    std::error_code failed;
    if (entry == nullptr) {
      if (errno == 0)
        break;
      failed = std::error_code(errno, std::generic_category());
    } else if (hook) {
      failed = hook(entry->d_name);
    }
    if (failed) {
      // Failing again where the last failure left off: the folder gives no more.
      if (at == last_failed_at) {
        log()->warn("Stopped listing preview sessions at an entry that cannot be read: {}",
                    failed.message());
        break;
      }
      last_failed_at = at;
      log()->warn("Skipped an entry of the preview sessions folder that cannot be read: {}",
                  failed.message());
      continue;
    }
    const std::string name = entry->d_name;
    if (!unicode::is_valid_utf8(name) || !uuid::parse(name))
      continue;
    auto folder = is_folder_entry(root, *entry);
    if (!folder) {
      log()->warn("Skipped the preview session entry {} that cannot be read: {}", name,
                  folder.error().message());
      continue;
    }
    if (*folder)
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

// The Library's summary of one session: its committed state (the snapshot
// made when missing), or its checkpoint when it has no session.json; none
// when the session cannot be read.
std::optional<PreviewSessionSummary> editable_book(const fs::path& root, const std::string& id) {
  const auto folder = root / id;
  if (!is_plain_file(folder / "session.json")) {
    if (auto checkpoint = read_ocr_checkpoint(folder, id))
      return summarize_preparing_session(*checkpoint);
    return std::nullopt;
  }
  // The working copy must read, though only the committed state is shown.
  auto working_bytes = read_own_file(folder / "session.json", kMaxManifestBytes);
  if (!working_bytes)
    return std::nullopt;
  auto working = parse_preview_manifest(*working_bytes, id);
  if (!working)
    return std::nullopt;
  {
    // A missing committed snapshot is made here: that write holds the lock.
    // A session being exported is summed up from its working copy until
    // the export's commit makes the snapshot.
    AppResult<std::optional<FileLock>> writing = std::optional<FileLock>();
    if (!is_plain_file(folder / "committed" / "session.json"))
      writing = lock_session_for_editing(id);
    if (!writing) {
      auto summary = summarize_preview_session(*working, false);
      if (!summary)
        return std::nullopt;
      return std::move(summary).value();
    }
    if (!ensure_committed_snapshot(id))
      return std::nullopt;
  }
  auto bytes = read_own_file(folder / "committed" / "session.json", kMaxManifestBytes);
  if (!bytes)
    return std::nullopt;
  // A session untouched since its last commit holds the same text twice:
  // the same text reads as the same manifest.
  auto committed =
      *bytes == *working_bytes ? std::move(working) : parse_preview_manifest(*bytes, id);
  if (!committed)
    return std::nullopt;
  auto summary = summarize_preview_session(*committed, false);
  if (!summary)
    return std::nullopt;
  return std::move(summary).value();
}

}  // namespace

AppResult<std::vector<PreviewSessionSummary>> list_preview_sessions(storage::DatabaseManager* db) {
  auto names = session_folder_names();
  if (!names)
    return std::move(names).error();
  std::vector<PreviewSessionSummary> summaries;
  for (const auto& id : *names) {
    auto manifest = read_preview_manifest(id);
    if (manifest && db != nullptr &&
        (manifest->status == PreviewSessionStatus::finalizing ||
         manifest->status == PreviewSessionStatus::exported) &&
        adopt_interrupted_export(*db, id) == Adoption::adopted)
      manifest = read_preview_manifest(id);
    if (manifest) {
      if (manifest->status == PreviewSessionStatus::exported)
        continue;
      // An export that never ended is editable again; one that still runs
      // holds the session's lock and keeps its status, and one whose book
      // could not be filed yet keeps it for the adoption that commits it.
      if (manifest->status == PreviewSessionStatus::finalizing) {
        // Read again under the lock: an export that ended since the first
        // read wrote a newer manifest, which the repair must not replace.
        if (const auto idle = lock_idle_session(id)) {
          const auto note = read_exported_book_note(id);
          if (auto now = read_preview_manifest(id)) {
            manifest = std::move(now);
            if (manifest->status == PreviewSessionStatus::finalizing &&
                !(note && note->publishing)) {
              manifest->status = PreviewSessionStatus::ready;
              manifest->updated_at = unix_now();
              (void)write_preview_manifest(*manifest);
            }
          }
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
  const auto root = preview_sessions_root();
  // Every session is read on its own, so the sessions are read side by side
  // on the runtime's idle workers; the slots keep the folder's order for the
  // stable sort.
  constexpr std::size_t kHelpers = 7;
  std::vector<std::optional<PreviewSessionSummary>> found(names->size());
  run_spread(async_runtime(), names->size(), kHelpers,
             [&](std::size_t i) { found[i] = editable_book(root, (*names)[i]); });
  std::vector<PreviewSessionSummary> summaries;
  summaries.reserve(found.size());
  for (auto& summary : found)
    if (summary)
      summaries.push_back(std::move(*summary));
  sort_newest_first(summaries);
  return summaries;
}

void set_session_entry_hook_for_testing(SessionEntryHook hook) {
  std::lock_guard lock(g_entry_hook_mutex);
  g_entry_hook = std::move(hook);
}

void install_editable_book_source() {
  storage::EditableBookSource source;
  source.list_editable_books = [] { return list_editable_books(); };
  source.pending_checkpoints = [](const std::vector<std::string_view>& ids) {
    return pending_checkpoints(ids);
  };
  storage::set_editable_book_source(std::move(source));
}

}  // namespace nimbrel::preview
