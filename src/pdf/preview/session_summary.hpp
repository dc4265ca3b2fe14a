#pragma once
// The records the preview commands answer with, never stored: a session's
// summary and one search hit. The library's merged history list reads the
// summaries in memory.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/json_records.hpp"
#include "pdf/preview/session_manifest.hpp"

namespace nimbrel::preview {

struct PreparingPreviewCheckpoint;

// Members in an order of their own; the JSON keys follow the Record below.
struct PreviewSessionSummary {
  // The session's folder name.
  std::string session_id;
  // The conversion_history row of the session.
  std::string history_id;
  // The book title as last saved.
  std::string title;
  // Unix seconds; orders the session listing, newest first.
  std::int64_t updated_at = 0;
  std::optional<std::string> author = std::nullopt;
  std::uint64_t page_count = 0;
  // The manifest's start_page.
  std::uint32_t first_source_page = 0;
  PreviewSessionStatus status = PreviewSessionStatus::ready;
  std::vector<PreviewChapter> chapters = {};
  PreviewStyleOptions style = {};
  // Only in the answers for a single session.
  std::optional<std::string> cover_data_url = std::nullopt;
  // Where the cover picker starts: the session's pictures, else the PDF's folder.
  std::optional<std::string> cover_default_directory = std::nullopt;
};

struct PreviewSearchMatch {
  std::uint64_t page_index = 0;
  std::uint32_t source_page_number = 0;
  std::string block_id;
  std::uint64_t block_order = 0;
  // The line holding the hit, in its own case, trimmed.
  std::string line;
  // Byte offset in the lower-cased, untrimmed line.
  std::uint64_t match_start = 0;
  std::uint64_t match_length = 0;
};

// From a manifest; fails only when its session_id names no session folder.
AppResult<PreviewSessionSummary> summarize_preview_session(const PreviewSessionManifest& manifest,
                                                           bool include_cover);

// From a checkpoint, for a session that has no session.json yet.
PreviewSessionSummary summarize_preparing_session(const PreparingPreviewCheckpoint& checkpoint);

}  // namespace nimbrel::preview

template <>
struct nimbrel::json::Record<nimbrel::preview::PreviewSessionSummary> {
  using R = preview::PreviewSessionSummary;
  static constexpr std::string_view name = "PreviewSessionSummary";
  static constexpr auto fields = std::make_tuple(
      field("session_id", &R::session_id), field("history_id", &R::history_id),
      field("title", &R::title), field("author", &R::author), field("page_count", &R::page_count),
      field("first_source_page", &R::first_source_page), field("updated_at", &R::updated_at),
      field("status", &R::status), field("chapters", &R::chapters), field("style", &R::style),
      field("cover_data_url", &R::cover_data_url),
      field("cover_default_directory", &R::cover_default_directory));
};

template <>
struct nimbrel::json::Record<nimbrel::preview::PreviewSearchMatch> {
  using R = preview::PreviewSearchMatch;
  static constexpr std::string_view name = "PreviewSearchMatch";
  static constexpr auto fields = std::make_tuple(
      field("page_index", &R::page_index), field("source_page_number", &R::source_page_number),
      field("block_id", &R::block_id), field("block_order", &R::block_order),
      field("line", &R::line), field("match_start", &R::match_start),
      field("match_length", &R::match_length));
};
