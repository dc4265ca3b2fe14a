#pragma once
// The records the preview commands answer with, never stored: one search hit,
// and a session's summary (infrastructure/preview_session_records.hpp, where
// the library's merged history list reads it too) made from its files.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/json_records.hpp"
#include "infrastructure/preview_session_records.hpp"
#include "pdf/preview/session_manifest.hpp"

namespace nimbrel::preview {

struct PreparingPreviewCheckpoint;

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
struct nimbrel::json::Record<nimbrel::preview::PreviewSearchMatch> {
  using R = preview::PreviewSearchMatch;
  static constexpr std::string_view name = "PreviewSearchMatch";
  static constexpr auto fields = std::make_tuple(
      field("page_index", &R::page_index), field("source_page_number", &R::source_page_number),
      field("block_id", &R::block_id), field("block_order", &R::block_order),
      field("line", &R::line), field("match_start", &R::match_start),
      field("match_length", &R::match_length));
};
