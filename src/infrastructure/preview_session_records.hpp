#pragma once
// A preview session's summary, the record the preview commands answer with
// and the library's merged history list reads in memory, with the parts of
// session.json it carries (status, contents entries, typography). Records
// only; reading and writing sessions stands in pdf/preview/.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
