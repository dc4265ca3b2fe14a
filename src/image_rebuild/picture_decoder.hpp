#pragma once
// Decodes the pictures the OCR service sends (PNG, JPEG, GIF, WebP, BMP,
// recognised by their leading signature) to 8-bit RGBA at their own size.
// A picture that claims more than 64 megapixels is refused before any pixel
// memory is allocated.

#include <cstdint>
#include <span>
#include <string>

#include "infrastructure/picture_records.hpp"
#include "infrastructure/result.hpp"

namespace nimbrel::image_rebuild {

inline constexpr std::uint64_t kMaxDecodedPixels = 64'000'000;

// The error is the decoder's message.
Result<pdf::RgbaImage, std::string> decode_picture(std::span<const std::uint8_t> bytes);

}  // namespace nimbrel::image_rebuild
