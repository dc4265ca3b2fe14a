#pragma once
// Picture conversions the books need: WebP pictures become JPEG, which every
// reading system shows.

#include <string>
#include <string_view>

namespace brevane {

struct WebpConversion {
  std::string bytes;  // JPEG data when converted, else a copy of the input
  bool converted = false;
};

// Encodes 8-bit RGB rows (width x 3 bytes each) as JPEG at quality 90. On
// failure `out` is left as it was and `error` holds the encoder's message.
bool encode_jpeg(const unsigned char* rgb, int width, int height, std::string& out,
                 std::string& error);

// Re-encodes a WebP picture as JPEG at quality 90 (transparent pixels are laid
// over white, since JPEG has no alpha). Never fails: undecodable or
// unencodable data comes back unchanged and flagged as not converted.
WebpConversion convert_webp_to_jpeg(std::string_view webp);

}  // namespace brevane
