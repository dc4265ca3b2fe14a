#pragma once
// The page-marked markdown: every OCR page becomes the line
// "<!--NIMBREL_PAGE:{n}-->" (n = the page's number in the source PDF), a line
// feed and the page's markdown, with the links of stored pictures pointing
// into the work directory's "images" folder; pages are joined by a blank line.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pdf/ocr_response.hpp"

namespace nimbrel::pdf {

// A stored picture is found by its id and its page's OCR index.
struct ImageAssetKey {
  std::string image_id;
  std::uint32_t page_index = 0;
  bool operator==(const ImageAssetKey&) const = default;
};

struct ImageAssetKeyHash {
  std::size_t operator()(const ImageAssetKey& key) const noexcept {
    return std::hash<std::string>{}(key.image_id) ^
           (std::hash<std::uint32_t>{}(key.page_index) << 1);
  }
};

// The stored file of every rebuilt or recovered picture.
using StoredImagePaths =
    std::unordered_map<ImageAssetKey, std::filesystem::path, ImageAssetKeyHash>;

// "<!--NIMBREL_PAGE:{n}-->"
std::string page_marker_line(std::uint64_t page_number);

// The page's block: marker line, line feed, markdown with rewired links.
std::string rewire_page_images(const MistralPage& page, const StoredImagePaths& images,
                               std::uint32_t start_page);

// The blocks of all pages in list order, joined by "\n\n".
std::string assemble_page_markdown(const std::vector<MistralPage>& pages,
                                   const StoredImagePaths& images, std::uint32_t start_page);

// A page of page-marked markdown as a reader splits it again.
struct MarkedPage {
  std::uint32_t page_number = 0;
  std::string markdown;
};

// Splits at the marker lines; text before the first marker is dropped.
std::vector<MarkedPage> split_page_markers(std::string_view text);

}  // namespace nimbrel::pdf
