#pragma once
// session.json: what belongs to a session's book as a whole (title, author,
// the source page range, the number of page files, the status, the table of
// contents, the typography, the cover). Every operation reads it anew and
// writes the whole record back; nothing is cached.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/error.hpp"
#include "infrastructure/json_records.hpp"
#include "infrastructure/preview_session_records.hpp"

namespace nimbrel::preview {

struct PreviewSessionManifest {
  std::uint32_t schema_version = 1;
  std::string session_id;
  std::string title;
  std::optional<std::string> author;
  std::string source_pdf_path;
  std::uint32_t start_page = 0;
  std::uint32_t end_page = 0;
  std::uint64_t page_count = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  PreviewSessionStatus status = PreviewSessionStatus::ready;
  std::vector<PreviewChapter> chapters;
  PreviewStyleOptions style;
  // "cover/cover.jpg" or "cover/cover.png", relative to the session folder.
  std::optional<std::string> cover_file;
  std::string history_id;
  bool operator==(const PreviewSessionManifest&) const = default;
};

// The bound a session.json is read up to, far above any manifest.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{64} << 20;

// Reads {session}/session.json (its own regular file, never through a link)
// and checks it belongs to `session_id`.
AppResult<PreviewSessionManifest> read_preview_manifest(std::string_view session_id);

// Parses and checks: the record's rules, then version 1, then the id (byte
// for byte: an id in another letter case is another session).
AppResult<PreviewSessionManifest> parse_preview_manifest(std::string_view bytes,
                                                         std::string_view expected_id);

// Writes session.json of the record's own session_id atomically.
AppResult<void> write_preview_manifest(const PreviewSessionManifest& manifest);

}  // namespace nimbrel::preview

template <>
struct nimbrel::json::Record<nimbrel::preview::PreviewSessionManifest> {
  using R = preview::PreviewSessionManifest;
  static constexpr std::string_view name = "PreviewSessionManifest";
  static constexpr auto fields = std::make_tuple(
      field("schema_version", &R::schema_version), field("session_id", &R::session_id),
      field("title", &R::title), field("author", &R::author),
      field("source_pdf_path", &R::source_pdf_path), field("start_page", &R::start_page),
      field("end_page", &R::end_page), field("page_count", &R::page_count),
      field("created_at", &R::created_at), field("updated_at", &R::updated_at),
      field("status", &R::status), field("chapters", &R::chapters), field("style", &R::style),
      field("cover_file", &R::cover_file), field("history_id", &R::history_id));
};
