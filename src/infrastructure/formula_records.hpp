#pragma once
// A formula travels in two records: `ExtractedFormula` is what Step 1 cuts out
// of the markdown, `FormulaData` the same formula after rendering, with its
// hash and PNG picture; `FormulaRenderResult` is the renderer page's answer.
// Records only, so that the conversion request and the renderer service can
// hold formulas; the operations on them stand in pdf/formula/formula_records.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/json_records.hpp"

namespace nimbrel::pdf {

struct ExtractedFormula {
  std::string latex;  // without delimiters, trimmed, entities decoded
  bool is_block = false;
  bool operator==(const ExtractedFormula&) const = default;
};

struct FormulaData {
  std::string latex;
  std::string hash;  // formula_hash(latex)
  std::string svg;   // PNG bytes as standard base64 despite the name; "" = no picture
  bool is_block = false;
  std::uint32_t width = 0;  // device pixels, three per CSS pixel
  std::uint32_t height = 0;
  bool operator==(const FormulaData&) const = default;
};

// The renderer page's answer to one render request (`formula-rendered`).
struct FormulaRenderResult {
  std::string request_id;
  bool success = false;
  std::optional<std::string> base64;   // PNG, standard base64, no data-URL prefix
  std::optional<std::uint32_t> width;  // device pixels
  std::optional<std::uint32_t> height;
  std::optional<std::string> error;
  bool operator==(const FormulaRenderResult&) const = default;
};

}  // namespace nimbrel::pdf

template <>
struct nimbrel::json::Record<nimbrel::pdf::ExtractedFormula> {
  using R = pdf::ExtractedFormula;
  static constexpr std::string_view name = "ExtractedFormula";
  static constexpr auto fields =
      std::make_tuple(field("latex", &R::latex), field("is_block", &R::is_block));
};

template <>
struct nimbrel::json::Record<nimbrel::pdf::FormulaData> {
  using R = pdf::FormulaData;
  static constexpr std::string_view name = "FormulaData";
  static constexpr auto fields =
      std::make_tuple(field("latex", &R::latex), field("hash", &R::hash), field("svg", &R::svg),
                      field("is_block", &R::is_block), field("width", &R::width).with_default(),
                      field("height", &R::height).with_default());
};

template <>
struct nimbrel::json::Record<nimbrel::pdf::FormulaRenderResult> {
  using R = pdf::FormulaRenderResult;
  static constexpr std::string_view name = "FormulaRenderResult";
  static constexpr auto fields =
      std::make_tuple(field("request_id", &R::request_id), field("success", &R::success),
                      field("base64", &R::base64), field("width", &R::width),
                      field("height", &R::height), field("error", &R::error));
};
