#pragma once
// A page of the conversion as the furniture's judges read it, and the names
// of the rules a line may fall to.

#include <cstdint>
#include <string_view>
#include <vector>

namespace nimbrel::pdf {

// One page of the conversion as the furniture rules read it: its lines (split
// at "\n", a "\r" before it dropped) and whether each holds code.
struct ScannedPage {
  std::string_view text;
  std::vector<std::string_view> lines;
  std::vector<bool> code;
};

ScannedPage scan_page(std::string_view text);

// The rule that took a line for furniture, in the order in which they judge;
// the first that takes a line names it.
enum class FurnitureRule : std::uint8_t {
  kKept,                 // no furniture
  kBandLine,             // its words are the next words of the text layer's band
  kNumberBeyondBands,    // a bare page number where no band is, apart from the body
  kRepeatedOnHalf,       // the same text at the same edge of half of the pages
  kRepeatedNearby,       // the same head at the same edge of neighbouring pages
  kSlipOfRecurringHead,  // a scan's reading, with a slip or strays, of such a head
  kCurrentHeading,       // a head that repeats the current heading
  kPageNumber,           // a page label that follows a numbering printed on the pages
  kMisreadPageOfPages,   // a scan's misreading of its page's page-of-pages head
};

}  // namespace nimbrel::pdf
