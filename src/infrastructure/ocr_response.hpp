#pragma once
// The OCR result of a conversion, the same on both OCR routes: per page its
// markdown, the boxes of its pictures and the size of the page image the
// boxes refer to. Written back in one pretty JSON form (ocr_response.json,
// the preview checkpoint, the debug copy), without the service's extra keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/json_records.hpp"

namespace nimbrel::pdf {

struct OcrPageDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::uint32_t> dpi;
};

struct MistralImage {
  std::string id;
  std::int32_t top_left_x = 0;
  std::int32_t top_left_y = 0;
  std::int32_t bottom_right_x = 0;
  std::int32_t bottom_right_y = 0;
  // As the service sent it: bare base64 or a data URL.
  std::optional<std::string> image_base64;
};

struct MistralPage {
  // 0-based position in the PDF that was sent to OCR.
  std::uint32_t index = 0;
  std::string markdown;
  std::vector<MistralImage> images;
  std::optional<OcrPageDimensions> dimensions;
};

struct MistralOcrResponse {
  std::vector<MistralPage> pages;
};

// Reads a whole OCR answer; the error is the reader's message with its position.
Result<MistralOcrResponse, std::string> parse_ocr_response(std::string_view text);

// The pretty form (two-space indent, no newline at the end).
std::string write_ocr_response(const MistralOcrResponse& response);

}  // namespace nimbrel::pdf

template <>
struct nimbrel::json::Record<nimbrel::pdf::OcrPageDimensions> {
  using R = pdf::OcrPageDimensions;
  static constexpr std::string_view name = "OcrPageDimensions";
  static constexpr auto fields = std::make_tuple(
      field("width", &R::width), field("height", &R::height), field("dpi", &R::dpi).with_default());
};

template <>
struct nimbrel::json::Record<nimbrel::pdf::MistralImage> {
  using R = pdf::MistralImage;
  static constexpr std::string_view name = "MistralImage";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("top_left_x", &R::top_left_x), field("top_left_y", &R::top_left_y),
      field("bottom_right_x", &R::bottom_right_x), field("bottom_right_y", &R::bottom_right_y),
      field("image_base64", &R::image_base64).with_default());
};

template <>
struct nimbrel::json::Record<nimbrel::pdf::MistralPage> {
  using R = pdf::MistralPage;
  static constexpr std::string_view name = "MistralPage";
  static constexpr auto fields =
      std::make_tuple(field("index", &R::index), field("markdown", &R::markdown),
                      field("images", &R::images).with_default(),
                      field("dimensions", &R::dimensions).with_default());
};

template <>
struct nimbrel::json::Record<nimbrel::pdf::MistralOcrResponse> {
  using R = pdf::MistralOcrResponse;
  static constexpr std::string_view name = "MistralOcrResponse";
  static constexpr auto fields = std::make_tuple(field("pages", &R::pages));
};
