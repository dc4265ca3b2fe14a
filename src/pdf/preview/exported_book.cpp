#include "pdf/preview/exported_book.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "atomic_file.hpp"
#include "infrastructure/atomic_file.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/session_root.hpp"
#include "infrastructure/uuid.hpp"
#include "pdf/preview/session_files.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "pdf/preview/session_manifest.hpp"
#include "pdf/preview/session_snapshots.hpp"
#include "storage/database/database_manager.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;

// A note names one book: far above any.
constexpr std::size_t kMaxNoteBytes = std::size_t{1} << 20;

std::optional<fs::path> note_path(std::string_view session_id) {
  auto dir = preview_session_dir(session_id);
  if (!dir)
    return std::nullopt;
  return *dir / kExportedBookFileName;
}

bool is_file_of(const BookFileIdentity& identity) {
  return identity_of_file(identity.path) == identity;
}

// The temporary a made book waits in, as the note knows it.
std::optional<BookFileIdentity> waiting_file(const PublishingBook& book) {
  if (!book.temporary)
    return std::nullopt;
  BookFileIdentity waiting = book.file;
  waiting.path = *book.temporary;
  return waiting;
}

// An export cut off once its session said "exported" (its commit may have
// begun; the working copy says "ready" again once it is done) and before
// its book took its name: the book is certain from then on, so the
// temporary it waits in takes its name now, in the place of the session's
// earlier book (`written`) or under a name nothing has. Cut off before, the
// export counts as failed and the temporary goes.
bool publish_waiting_book(std::string_view session_id, const PublishingBook& book,
                          const std::optional<BookFileIdentity>& written) {
  const auto waiting = waiting_file(book);
  if (!waiting || !is_file_of(*waiting))
    return false;
  auto manifest = read_preview_manifest(session_id);
  if (!manifest || manifest->status == PreviewSessionStatus::finalizing) {
    std::error_code ec;
    fs::remove(waiting->path, ec);
    return false;
  }
  const bool replaces_own = written && written->path == book.file.path && is_file_of(*written);
  const int renamed =
      replaces_own ? ::rename(book.temporary->c_str(), book.file.path.c_str())
                   : brevane::rename_no_replace(book.temporary->c_str(), book.file.path.c_str());
  if (renamed != 0) {
    logging::get("nimbrel")->warn("Failed to put the book {} of session {} in place: {}",
                                  book.file.path, session_id, std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

std::optional<BookFileIdentity> identity_of_file(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return BookFileIdentity{
      path.string(), static_cast<std::uint64_t>(info.st_size),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::optional<ExportedBookNote> read_exported_book_note(std::string_view session_id) {
  const auto path = note_path(session_id);
  if (!path)
    return std::nullopt;
  auto bytes = read_own_file(*path, kMaxNoteBytes);
  if (!bytes)
    return std::nullopt;
  auto note = json::from_text<ExportedBookNote>(*bytes);
  if (!note || note->schema_version != 1)
    return std::nullopt;
  return std::move(note).value();
}

AppResult<void> write_exported_book_note(std::string_view session_id,
                                         const ExportedBookNote& note) {
  auto dir = preview_session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  return write_json_atomic(*dir / kExportedBookFileName, note);
}

std::optional<std::string> own_book_of_session(storage::DatabaseManager& db,
                                               std::string_view session_id) {
  auto manifest = read_preview_manifest(session_id);
  if (!manifest)
    return std::nullopt;
  auto own = db.own_book_file(manifest->history_id);
  if (!own || !*own)
    return std::nullopt;
  const auto note = read_exported_book_note(session_id);
  if (!note || !note->written)
    return std::move(own).value();
  // Whatever else lies at that path now is the user's.
  if (note->written->path != **own || !is_file_of(*note->written))
    return std::nullopt;
  return std::move(own).value();
}

AppResult<void> record_exported_book(storage::DatabaseManager& db, const std::string& history_id,
                                     const std::string& title, const std::string& file_path,
                                     const std::string& filename,
                                     const std::optional<std::string>& waiting) {
  // A failure of any step leaves the rows as they were before the export:
  // the user is told it failed, and the earlier book keeps its rows.
  return db.in_one_transaction(
      [&](storage::DatabaseManager& tx) -> AppResult<void> {
        if (auto titled = tx.update_conversion_title(history_id, title); !titled)
          return titled;
        if (auto done = tx.update_conversion_history(history_id, file_path, filename, "success",
                                                     std::nullopt);
            !done)
          return done;
        if (auto filed =
                tx.upsert_ebook_for_conversion(history_id, title, file_path, filename, waiting);
            !filed)
          return std::move(filed).error();
        return {};
      },
      true);
}

Adoption adopt_interrupted_export(storage::DatabaseManager& db, std::string_view session_id) {
  auto note = read_exported_book_note(session_id);
  if (!note || !note->publishing)
    return Adoption::none;
  // A running export holds the folder's lock: its note is no leftover.
  const auto idle = lock_idle_session(session_id);
  if (!idle)
    return Adoption::none;
  note = read_exported_book_note(session_id);
  if (!note || !note->publishing)
    return Adoption::none;
  auto log = logging::get("nimbrel");
  const PublishingBook book = *note->publishing;
  note->publishing.reset();
  if (!is_file_of(book.file) && !publish_waiting_book(session_id, book, note->written)) {
    // Cut off before the book could take its name: it never appeared, and
    // the session's own file is still the one the note has as written.
    if (auto written = write_exported_book_note(session_id, *note); !written)
      log->warn("Failed to update the exported book of session {}: {}", session_id,
                written.error().display());
    return Adoption::dropped;
  }
  const std::string filename = fs::path(book.file.path).filename().string();
  if (auto recorded =
          record_exported_book(db, book.history_id, book.title, book.file.path, filename);
      !recorded) {
    // The note stays, so the next opening or start tries again.
    log->warn("Failed to file the book {} of session {}: {}", book.file.path, session_id,
              recorded.error().display());
    return Adoption::none;
  }
  // The working copy is still the state the book was made from.
  if (auto manifest = read_preview_manifest(session_id);
      manifest && (manifest->status == PreviewSessionStatus::finalizing ||
                   manifest->status == PreviewSessionStatus::exported)) {
    if (auto committed = commit_exported_session(session_id); !committed)
      log->warn("Failed to commit session {} after its export: {}", session_id,
                committed.error().display());
  }
  note->written = book.file;
  if (auto written = write_exported_book_note(session_id, *note); !written)
    log->warn("Failed to update the exported book of session {}: {}", session_id,
              written.error().display());
  log->info("The book {} of an export cut off is filed in the library", book.file.path);
  return Adoption::adopted;
}

void adopt_interrupted_exports(storage::DatabaseManager& db) {
  std::error_code ec;
  fs::directory_iterator it(preview_sessions_root(), ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!uuid::parse(name))
      continue;
    std::error_code exists_error;
    if (fs::exists(it->path() / kExportedBookFileName, exists_error))
      (void)adopt_interrupted_export(db, name);
  }
}

}  // namespace nimbrel::preview
