/*
 * Turns the base64 pictures of an OCR page into PNG files, strictly one after the other: the
 * payload is cut out of its data URL, decoded to bytes, decoded to RGBA pixels and written. Any
 * step that fails ends the page with an error, and those of the decoding steps name the page and
 * the picture.
 */
#include "image_rebuild/fallback.hpp"

#include <fmt/format.h>

#include <span>

#include "image_rebuild/picture_decoder.hpp"
#include "infrastructure/base64.hpp"
#include "infrastructure/logging.hpp"

namespace nimbrel::image_rebuild {

std::string_view base64_payload(std::string_view text) {
  if (text.size() <= 4 || !text.starts_with("data:"))
    return text;
  const auto comma = text.find(',');
  if (comma == std::string_view::npos)
    return text;
  std::string_view rest = text.substr(comma + 1);
  // Without a further comma find gives npos, and substr then keeps the whole rest.
  return rest.substr(0, rest.find(','));
}

AppResult<std::vector<pdf::RebuiltImage>> recover_images_from_base64(
    const pdf::MistralPage& page, const std::filesystem::path& images_folder) {
  std::vector<pdf::RebuiltImage> recovered;
  recovered.reserve(page.images.size());
  for (std::size_t number = 0; number < page.images.size(); ++number) {
    const pdf::MistralImage& image = page.images[number];
    if (!image.image_base64) {
      return AppError::processing(fmt::format(
          "Fallback failed: Page {} image {} has no base64 payload", page.index, image.id));
    }
    auto bytes = base64::decode_strict(base64_payload(*image.image_base64));
    if (!bytes) {
      return AppError::processing(
          fmt::format("Fallback failed: base64 decode error for Page {} image {}: {}", page.index,
                      image.id, bytes.error()));
    }
    // The span only views the decoded string, so `bytes` must live until the decoder returns.
    auto picture = decode_picture(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!picture) {
      return AppError::processing(
          fmt::format("Fallback failed: image decode error for Page {} image {}: {}", page.index,
                      image.id, picture.error()));
    }
    // The file is named by page index and position; the final true sets quality_degraded.
    auto stored = pdf::write_png_asset(image.id, page.index, number, *picture, images_folder, true);
    if (!stored)
      return std::move(stored).error();
    logging::get("nimbrel::image_rebuild::fallback")
        ->warn(
            "Fallback warning: Page {} image {} recovered via Mistral Base64 "
            "(quality_degraded=true)",
            page.index, image.id);
    recovered.push_back(std::move(stored).value());
  }
  return recovered;
}

}  // namespace nimbrel::image_rebuild
