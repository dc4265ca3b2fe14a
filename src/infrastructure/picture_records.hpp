#pragma once
// The pictures of a conversion's image stage as records: a cut or decoded
// picture's pixels and a stored page picture, found by its id and its page.
// The renders and the PNG files they come from stand in pdf/page_renderer.hpp.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nimbrel::pdf {

// 8-bit RGBA, rows top to bottom without gaps.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// One stored page picture.
struct RebuiltImage {
  std::string image_id;
  std::uint32_t page_index = 0;
  std::filesystem::path path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // True for a picture taken from the OCR service's own picture data.
  bool quality_degraded = false;
};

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

// The stored pictures of a conversion: one hash probe per image link.
using ImageAssets = std::unordered_map<ImageAssetKey, RebuiltImage, ImageAssetKeyHash>;

}  // namespace nimbrel::pdf
