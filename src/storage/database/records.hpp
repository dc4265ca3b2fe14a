/*
 * Plain structs carry rows from the database to the JSON answers, and for three of them a Record
 * specialization pairs each member with its key. A library book points at its conversion through
 * conversion_history_id, which holds the id of a ConversionHistoryRecord. PdfHistoryItem joins the
 * two with the preview sessions and is keyed by the history id. The order of a fields tuple is the
 * order in the JSON text, so moving an entry changes the answers.
 */
#pragma once
// The rows of the library database as the back end handles them, and the
// items of the merged history list. Their JSON keys are the column names, in
// column order; absent values are written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/json_records.hpp"

namespace nimbrel::storage {

// An update replaces file_path, filename and error_message together, and an absent value clears
// the old one. completed_at is kept only with the statuses "success" and "failed".
struct ConversionHistoryRecord {
  std::string id;
  std::string title;
  std::string conversion_type;
  std::optional<std::string> source_draft_id;
  std::optional<std::string> file_path;
  std::optional<std::string> filename;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> completed_at;
  std::string status;
  std::optional<std::string> error_message;
};

struct EbookLibraryRecord {
  std::string id;
  std::string title;
  std::string original_format;
  std::string file_path;
  std::string filename;
  // Read from the file when the book is added; absent if there was no file then.
  std::optional<std::uint64_t> file_size;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> last_accessed;
  // Stored as a JSON array of strings. Order and duplicates are kept, and text of another shape
  // reads as no tags.
  std::vector<std::string> tags;
  std::optional<std::string> notes;
  bool is_favorite = false;
  // Several books may name the same conversion.
  std::optional<std::string> conversion_history_id;
};

// One entry of the Library screen's list.
struct PdfHistoryItem {
  std::string id;
  // The session's id, or the history id itself when only a checkpoint exists. Null when there is
  // just a book.
  std::optional<std::string> session_id;
  std::string title;
  std::uint64_t created_at = 0;
  bool generated = false;
  std::optional<std::string> file_path;
  std::optional<std::string> filename;
  std::optional<std::uint64_t> file_size;
};

// total counts rows of every status, so it can exceed success plus failed.
struct ConversionStatistics {
  std::int64_t total = 0;
  std::int64_t success = 0;
  std::int64_t failed = 0;
};

// The status words the conversion roads write.
inline constexpr std::string_view kStatusProcessing = "processing";
inline constexpr std::string_view kStatusPreviewPreparing = "preview_preparing";
inline constexpr std::string_view kStatusPreview = "preview";
// This and "failed" are the final statuses, matched by exact case.
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFailed = "failed";

}  // namespace nimbrel::storage

template <>
struct nimbrel::json::Record<nimbrel::storage::ConversionHistoryRecord> {
  using R = storage::ConversionHistoryRecord;
  static constexpr std::string_view name = "ConversionHistoryRecord";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("title", &R::title), field("conversion_type", &R::conversion_type),
      field("source_draft_id", &R::source_draft_id), field("file_path", &R::file_path),
      field("filename", &R::filename), field("created_at", &R::created_at),
      field("completed_at", &R::completed_at), field("status", &R::status),
      field("error_message", &R::error_message));
};

template <>
struct nimbrel::json::Record<nimbrel::storage::EbookLibraryRecord> {
  using R = storage::EbookLibraryRecord;
  static constexpr std::string_view name = "EbookLibraryRecord";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("title", &R::title), field("original_format", &R::original_format),
      field("file_path", &R::file_path), field("filename", &R::filename),
      field("file_size", &R::file_size), field("created_at", &R::created_at),
      field("last_accessed", &R::last_accessed), field("tags", &R::tags), field("notes", &R::notes),
      field("is_favorite", &R::is_favorite),
      field("conversion_history_id", &R::conversion_history_id));
};

// A member left out of this tuple would be missing from the answer.
template <>
struct nimbrel::json::Record<nimbrel::storage::PdfHistoryItem> {
  using R = storage::PdfHistoryItem;
  static constexpr std::string_view name = "PdfHistoryItem";
  static constexpr auto fields =
      std::make_tuple(field("id", &R::id), field("session_id", &R::session_id),
                      field("title", &R::title), field("created_at", &R::created_at),
                      field("generated", &R::generated), field("file_path", &R::file_path),
                      field("filename", &R::filename), field("file_size", &R::file_size));
};
