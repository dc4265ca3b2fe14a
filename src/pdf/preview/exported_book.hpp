#pragma once
// Which book file a session's export wrote, and the book it is about to put
// into the export folder, in exported_book.json beside session.json. The
// note stays out of the snapshots: it tells about the export folder, not
// about the book's edits, so no draft or committed state that an opening
// restores may take it back to an older book.
//
// A file is told by its size and modification time (nanoseconds): both are
// known from the temporary before the rename, which keeps them, and cost one
// stat to check, where a hash would read a book of tens of megabytes at each
// export. Any program that writes a file at the path sets a new time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/error.hpp"
#include "infrastructure/json_records.hpp"

namespace nimbrel::storage {
class DatabaseManager;
}

namespace nimbrel::preview {

struct BookFileIdentity {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const BookFileIdentity&) const = default;
};

// A book the export renames into place, with what its rows need, until they
// are written.
struct PublishingBook {
  BookFileIdentity file;  // its path: where the book goes
  std::string history_id;
  std::string title;
  // Where the made book waits until the session is committed and the rows
  // name it (the file's size and time are the temporary's). Notes of
  // earlier versions, which renamed the book first, have none.
  std::optional<std::string> temporary;
  bool operator==(const PublishingBook&) const = default;
};

struct ExportedBookNote {
  std::uint32_t schema_version = 1;
  // The book the session's last finished export wrote and filed.
  std::optional<BookFileIdentity> written;
  // Set just before the rename, cleared once the rows are written: a note
  // that still has it after the export ended tells of an export cut off.
  std::optional<PublishingBook> publishing;
  bool operator==(const ExportedBookNote&) const = default;
};

inline constexpr std::string_view kExportedBookFileName = "exported_book.json";

// The identity of the regular file at `path` (links are not followed); none
// when there is none.
std::optional<BookFileIdentity> identity_of_file(const std::filesystem::path& path);

// None when the session has no note or it cannot be read.
std::optional<ExportedBookNote> read_exported_book_note(std::string_view session_id);
AppResult<void> write_exported_book_note(std::string_view session_id, const ExportedBookNote& note);

// The file a new export of the session may replace: the one its library book
// names (DatabaseManager::own_book_file), and only while it is the very file
// the session wrote. A session whose export predates the note is judged by
// the library book alone. None: the book takes a free name.
std::optional<std::string> own_book_of_session(storage::DatabaseManager& db,
                                               std::string_view session_id);

// The history row and the library book of an exported book, in one
// transaction: a process killed in between leaves neither. `waiting`: the
// file the book waits in until it takes `file_path` (its size is stored).
AppResult<void> record_exported_book(storage::DatabaseManager& db, const std::string& history_id,
                                     const std::string& title, const std::string& file_path,
                                     const std::string& filename,
                                     const std::optional<std::string>& waiting = std::nullopt);

enum class Adoption {
  none,     // no export was cut off, or the session is busy
  adopted,  // the cut-off export's book is filed and the session committed
  dropped,  // the export was cut off before its book appeared
};

// An export cut off after its book appeared and before its rows were
// written (the process was killed): the book the note names, when it is
// still the file the session wrote, gets its rows, and a session left
// "finalizing" or "exported" is committed as a finished export commits it.
// Runs only while nobody writes in the session.
Adoption adopt_interrupted_export(storage::DatabaseManager& db, std::string_view session_id);

// adopt_interrupted_export for every session that has a note.
void adopt_interrupted_exports(storage::DatabaseManager& db);

}  // namespace nimbrel::preview

template <>
struct nimbrel::json::Record<nimbrel::preview::BookFileIdentity> {
  using R = preview::BookFileIdentity;
  static constexpr std::string_view name = "BookFileIdentity";
  static constexpr auto fields = std::make_tuple(field("path", &R::path), field("size", &R::size),
                                                 field("modified_ns", &R::modified_ns));
};

template <>
struct nimbrel::json::Record<nimbrel::preview::PublishingBook> {
  using R = preview::PublishingBook;
  static constexpr std::string_view name = "PublishingBook";
  static constexpr auto fields = std::make_tuple(
      field("file", &R::file), field("history_id", &R::history_id), field("title", &R::title),
      field("temporary", &R::temporary).omitted_if_absent());
};

template <>
struct nimbrel::json::Record<nimbrel::preview::ExportedBookNote> {
  using R = preview::ExportedBookNote;
  static constexpr std::string_view name = "ExportedBookNote";
  static constexpr auto fields =
      std::make_tuple(field("schema_version", &R::schema_version), field("written", &R::written),
                      field("publishing", &R::publishing));
};
