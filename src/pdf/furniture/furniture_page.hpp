#pragma once
// A page's evidence, made once before any judge reads it: its lines trimmed,
// whether it has a text layer, which edges the text rule judges, its edge
// lines, and what its text layer's bands say, as words; and the marks the
// judges leave on its lines.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/furniture/page_lines.hpp"

namespace nimbrel::pdf::furniture {

struct EdgeLine {
  std::uint32_t index = 0;
  bool head = false;      // among the first five lines
  bool foot = false;      // among the last five
  std::string_view text;  // trimmed
};

struct EdgePage {
  std::vector<EdgeLine> lines;
  std::size_t line_count = 0;
  bool read_exactly = false;  // the page has a text layer
  // The lines nearest to the page's border, bare numbers aside, and the
  // ones next to them.
  std::optional<std::uint32_t> outermost_head;
  std::optional<std::uint32_t> outermost_foot;
  std::optional<std::uint32_t> second_head;
  std::optional<std::uint32_t> second_foot;

  bool among_outer_two(std::uint32_t index, int edge) const {
    return edge == 0 ? (index == outermost_head || index == second_head)
                     : (index == outermost_foot || index == second_foot);
  }
};

// A bare page label, "12" or "- iv -" (with strays, on a scan).
bool is_bare_numeral(std::string_view trimmed, bool read_exactly);

// Which edges of a page the text rule judges: its head (0) and its foot (1).
using RuleEdges = std::array<bool, 2>;

// The page's edge lines at the edges the text rule judges; where it judges
// one edge only, a line where the two edges meet counts where it is nearer.
// `body` (if any) is a line the text layer puts in the body.
EdgePage edge_page(const ScannedPage& page, bool read_exactly, RuleEdges rule = {true, true},
                   std::optional<std::size_t> body = std::nullopt);

// The outermost line at one edge of a page: its index, or none.
std::optional<std::size_t> outermost_line(const ScannedPage& page, bool head);

// What a page's text layer says of its edges, as the evidence's words.
struct BandWords {
  std::size_t head_lines = 0;           // lines in the head band
  std::size_t foot_lines = 0;           // and in the foot band
  std::vector<std::string> head;        // the head band's words, from the top down
  std::vector<std::string> foot;        // the foot band's, from the bottom up
  std::vector<std::string> body_first;  // the body's first line
  std::vector<std::string> body_last;   // and its last
  // The outermost line where no band line is, when it stands apart.
  std::optional<std::vector<std::string>> apart_top;
  std::optional<std::vector<std::string>> apart_bottom;
};

struct FurniturePage {
  const ScannedPage* scanned = nullptr;
  std::vector<std::string_view> trimmed;  // per line
  bool read_exactly = false;              // the page has a text layer
  bool judged_by_bands = false;           // and shares enough words with it
  RuleEdges rule = {true, true};          // the edges the text rule judges
  std::optional<std::size_t> body;        // the text layer's body line at an edge
  BandWords band;                         // on a page judged by the bands
  // Per line, its words as the evidence compares them (pages that have a
  // text layer to compare with).
  std::vector<std::vector<std::string>> words;
  EdgePage edges;     // at the edges the text rule judges
  EdgePage numbered;  // at both edges, where the text rule judges one
};

// Per page, per line, the rule that took it; kKept for none.
using Marks = std::vector<std::vector<FurnitureRule>>;

inline bool taken(const Marks& marks, std::size_t k, std::size_t i) {
  return marks[k][i] != FurnitureRule::kKept;
}

// The first rule that takes a line names it.
inline void take(Marks& marks, std::size_t k, std::size_t i, FurnitureRule rule) {
  if (marks[k][i] == FurnitureRule::kKept)
    marks[k][i] = rule;
}

}  // namespace nimbrel::pdf::furniture
