#include "pdf/preview/session_leftovers.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "atomic_file.hpp"
#include "infrastructure/atomic_file.hpp"
#include "infrastructure/concurrency.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/session_root.hpp"
#include "infrastructure/uuid.hpp"
#include "pdf/preview/session_manifest.hpp"
#include "pdf/preview/session_snapshots.hpp"
#include "storage/database/database_manager.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;

// Hidden, and not a name that any snapshot or listing looks at.
constexpr std::string_view kLockFileName = ".session.lock";

// Where the atomic writes of a session land: the working copy's files and
// the snapshots' copies of them (a snapshot copies what lies in pages/).
constexpr std::string_view kWrittenFolders[] = {
    "", "pages", "cover", "draft/pages", "draft/cover", "committed/pages", "committed/cover"};

bool is_real_folder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::optional<FileLock> lock_session_folder_for_writing(const fs::path& folder) {
  auto lock = wait_for_lock(folder / kLockFileName, LockMode::shared);
  if (!lock)
    return std::nullopt;
  return std::move(lock).value();
}

std::optional<FileLock> lock_session_for_writing(std::string_view session_id) {
  auto dir = preview_session_dir(session_id);
  if (!dir || !is_real_folder(*dir))
    return std::nullopt;
  return lock_session_folder_for_writing(*dir);
}

namespace {

AppResult<std::optional<FileLock>> lock_session_waiting(std::string_view session_id,
                                                        LockMode mode) {
  auto dir = preview_session_dir(session_id);
  if (!dir || !is_real_folder(*dir))
    return std::optional<FileLock>();
  auto lock = wait_for_lock_at_most(*dir / kLockFileName, mode, kExportWait);
  if (lock)
    return std::optional<FileLock>(std::move(lock).value());
  if (lock.error() == std::errc::operation_would_block)
    return AppError::bad_request(std::string(kBeingExported));
  // A lock file that cannot be opened leaves the work to fail on its own.
  return std::optional<FileLock>();
}

}  // namespace

AppResult<std::optional<FileLock>> lock_session_for_editing(std::string_view session_id) {
  return lock_session_waiting(session_id, LockMode::exclusive);
}

AppResult<std::optional<FileLock>> lock_session_for_export(std::string_view session_id) {
  return lock_session_waiting(session_id, LockMode::exclusive);
}

std::optional<FileLock> lock_idle_session(std::string_view session_id) {
  auto dir = preview_session_dir(session_id);
  if (!dir || !is_real_folder(*dir))
    return std::nullopt;
  return try_lock(*dir / kLockFileName, LockMode::exclusive);
}

void remove_session_leftovers(std::string_view session_id, bool pages_too) {
  const auto idle = lock_idle_session(session_id);
  if (!idle)
    return;
  const fs::path folder = *preview_session_dir(session_id);
  remove_abandoned_snapshot_folders(folder);
  for (const std::string_view sub : kWrittenFolders) {
    if (!pages_too && sub.ends_with("pages"))
      continue;
    remove_abandoned_temporary_files(sub.empty() ? folder : folder / sub);
  }
}

void remove_leftovers_of_all_sessions() {
  std::error_code ec;
  fs::directory_iterator it(preview_sessions_root(), ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (uuid::parse(name))
      remove_session_leftovers(name);
  }
}

namespace {

// What a preparation that no process runs any more left in the folder named
// after its history row.
enum class PreparationLeft {
  nothing,     // no folder, or one neither a session nor a checkpoint
  session,     // a whole session; the preparation's own files removed
  checkpoint,  // an OCR checkpoint that the Convert page's recovery finishes
  kept,        // a folder someone writes in
};

// A preparation cut off or failed before its OCR answer was kept: nothing
// in its folder can be finished, listed or discarded, and the copy of the
// chosen pages can be as large as the PDF.
void remove_preparation_folder(const fs::path& dir, std::string_view id) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec)
    logging::get("nimbrel")->warn("Failed to remove the folder of failed conversion {}: {}", id,
                                  ec.message());
}

// No session (a session.json of any kind counts) and no OCR checkpoint.
bool holds_nothing_to_keep(const fs::path& dir, std::string_view id) {
  struct stat info {};
  return ::lstat((dir / "session.json").c_str(), &info) != 0 && errno == ENOENT &&
         !has_pending_checkpoint(id);
}

PreparationLeft settle_preparation_folder(const std::string& id) {
  auto dir = preview_session_dir(id);
  if (!dir || !is_real_folder(*dir))
    return PreparationLeft::nothing;
  const auto idle = lock_idle_session(id);
  if (!idle)
    return PreparationLeft::kept;
  struct stat info {};
  std::error_code ec;
  if (::lstat((*dir / "session.json").c_str(), &info) == 0) {
    // Session creation writes session.json whole before it removes these;
    // one that does not read is no preparation's, and stays for the user.
    if (!read_preview_manifest(id))
      return has_pending_checkpoint(id) ? PreparationLeft::checkpoint : PreparationLeft::nothing;
    fs::remove(*dir / "pending_conversion.json", ec);
    fs::remove(*dir / "selected-pages.pdf", ec);
    return PreparationLeft::session;
  }
  if (has_pending_checkpoint(id))
    return PreparationLeft::checkpoint;
  remove_preparation_folder(*dir, id);
  return PreparationLeft::nothing;
}

// The folder of a failed preparation whose row already says so, left by a
// version that did not remove it at once (or a removal that failed), when
// nobody writes in it: only a folder without a session and a checkpoint.
void remove_folder_of_failed_preparation(const std::string& id) {
  auto dir = preview_session_dir(id);
  if (!dir || !is_real_folder(*dir))
    return;
  const auto idle = lock_idle_session(id);
  if (!idle || !holds_nothing_to_keep(*dir, id))
    return;
  remove_preparation_folder(*dir, id);
}

}  // namespace

void fail_interrupted_conversions(storage::DatabaseManager& db) {
  auto log = logging::get("nimbrel");
  // No conversion is between creating its row and locking it while this holds.
  const auto starts = lock_conversion_starts();
  auto ids = db.processing_conversion_ids();
  if (!ids) {
    log->warn("Failed to look for interrupted conversions: {}", ids.error().display());
    return;
  }
  auto preparing = db.conversion_ids_with_status("preview_preparing");
  if (!preparing)
    log->warn("Failed to look for interrupted preparations: {}", preparing.error().display());
  // The first ones say "processing", the rest "preview_preparing".
  const std::size_t processing_rows = ids->size();
  if (preparing)
    ids->insert(ids->end(), preparing->begin(), preparing->end());
  for (std::size_t at = 0; at < ids->size(); ++at) {
    const std::string& id = (*ids)[at];
    if (history_row_locked(id))
      continue;
    const PreparationLeft left = settle_preparation_folder(id);
    if (left == PreparationLeft::checkpoint || left == PreparationLeft::kept)
      continue;
    if (left == PreparationLeft::session) {
      if (auto done =
              db.update_conversion_history(id, std::nullopt, std::nullopt, "preview", std::nullopt);
          !done)
        log->warn("Failed to close prepared conversion {}: {}", id, done.error().display());
      continue;
    }
    AppResult<bool> failed = true;
    if (at < processing_rows) {
      failed = db.fail_processing_conversion(id, std::string(kConversionInterrupted));
    } else if (auto closed = db.update_conversion_history(id, std::nullopt, std::nullopt, "failed",
                                                          std::string(kConversionInterrupted));
               !closed) {
      failed = std::move(closed).error();
    }
    if (!failed)
      log->warn("Failed to close interrupted conversion {}: {}", id, failed.error().display());
    else if (*failed)
      log->info("Conversion {} was interrupted; its history row now says failed", id);
  }
  if (auto failed = db.conversion_ids_with_status("failed")) {
    for (const std::string& id : *failed)
      if (!history_row_locked(id))
        remove_folder_of_failed_preparation(id);
  } else {
    log->warn("Failed to look for failed preparations: {}", failed.error().display());
  }
  if (starts)
    remove_abandoned_history_locks();
}

void remove_failed_preparation(std::string_view id) {
  auto dir = preview_session_dir(id);
  if (!dir || !is_real_folder(*dir) || !holds_nothing_to_keep(*dir, id))
    return;
  remove_preparation_folder(*dir, id);
}

void remove_interrupted_leftovers(const fs::path& export_folder) {
  remove_leftovers_of_all_sessions();
  brevane::remove_abandoned_book_temporaries(export_folder);
}

}  // namespace nimbrel::preview
