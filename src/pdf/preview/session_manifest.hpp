#pragma once
// session.json: what belongs to a session's book as a whole (title, author,
// the source page range, the number of page files, the status, the table of
// contents, the typography, the cover). Every operation reads it anew and
// writes the whole record back; nothing is cached.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/error.hpp"
#include "infrastructure/json_records.hpp"

namespace nimbrel::preview {

// "preparing" and "corrupt" are only ever made from a checkpoint, for a
// summary; session.json holds the other three.
enum class PreviewSessionStatus { preparing, ready, finalizing, exported, corrupt };

// One table-of-contents entry, pointing at a block of a page.
struct PreviewChapter {
  std::uint64_t block_order = 0;
  std::string id;
  std::uint64_t page_index = 0;
  std::string block_id;
  std::string title;
  std::uint8_t level = 1;
  bool operator==(const PreviewChapter&) const = default;
};

struct PreviewStyleOptions {
  std::string font_family = "serif";
  std::uint16_t font_size = 100;  // percent
  float line_height = 1.6F;
  bool operator==(const PreviewStyleOptions&) const = default;
};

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

// Reads {session}/session.json and checks it belongs to `session_id`.
AppResult<PreviewSessionManifest> read_preview_manifest(std::string_view session_id);

// Parses and checks: the record's rules, then version 1, then the id (byte
// for byte: an id in another letter case is another session).
AppResult<PreviewSessionManifest> parse_preview_manifest(std::string_view bytes,
                                                         std::string_view expected_id);

// Writes session.json of the record's own session_id atomically.
AppResult<void> write_preview_manifest(const PreviewSessionManifest& manifest);

}  // namespace nimbrel::preview

template <>
struct nimbrel::json::EnumText<nimbrel::preview::PreviewSessionStatus> {
  using S = preview::PreviewSessionStatus;
  static constexpr std::array values{
      std::pair{S::preparing, std::string_view{"preparing"}},
      std::pair{S::ready, std::string_view{"ready"}},
      std::pair{S::finalizing, std::string_view{"finalizing"}},
      std::pair{S::exported, std::string_view{"exported"}},
      std::pair{S::corrupt, std::string_view{"corrupt"}},
  };
};

template <>
struct nimbrel::json::Record<nimbrel::preview::PreviewChapter> {
  using R = preview::PreviewChapter;
  static constexpr std::string_view name = "PreviewChapter";
  static constexpr auto fields =
      std::make_tuple(field("block_order", &R::block_order), field("id", &R::id),
                      field("page_index", &R::page_index), field("block_id", &R::block_id),
                      field("title", &R::title), field("level", &R::level));
};

template <>
struct nimbrel::json::Record<nimbrel::preview::PreviewStyleOptions> {
  using R = preview::PreviewStyleOptions;
  static constexpr std::string_view name = "PreviewStyleOptions";
  static constexpr auto fields =
      std::make_tuple(field("font_family", &R::font_family), field("font_size", &R::font_size),
                      field("line_height", &R::line_height));
};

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
