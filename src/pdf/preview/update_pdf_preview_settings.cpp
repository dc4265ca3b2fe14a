#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "image_processor.hpp"
#include "image_rebuild/picture_decoder.hpp"
#include "infrastructure/atomic_file.hpp"
#include "infrastructure/session_root.hpp"
#include "infrastructure/unicode_text.hpp"
#include "pdf/page_renderer.hpp"
#include "pdf/preview/book_settings.hpp"
#include "pdf/preview/ocr_checkpoint.hpp"
#include "pdf/preview/page_reading.hpp"
#include "pdf/preview/preview_commands.hpp"
#include "pdf/preview/session_files.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "utf8_text.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;

// Control characters and the like, which no document of an EPUB can hold.
constexpr const char kUnstorableTitle[] =
    "Book title holds a character an EPUB cannot store (a control character or U+FFFE/U+FFFF)";
constexpr const char kUnstorableAuthor[] =
    "Book author holds a character an EPUB cannot store (a control character or U+FFFE/U+FFFF)";
constexpr const char kUnstorableChapterTitle[] =
    "Chapter title holds a character an EPUB cannot store (a control character or U+FFFE/U+FFFF)";

enum class CoverFormat { jpeg, png, webp };

// The lower-cased text behind the file name's last dot; none for a name
// without a dot, a name whose only dot leads it, or bytes that are not text.
std::optional<std::string> cover_extension(const std::string& cover_path) {
  const std::string name = fs::path(cover_path).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (!unicode::is_valid_utf8(extension))
    return std::nullopt;
  for (auto& c : extension)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return extension;
}

std::optional<CoverFormat> cover_format(const std::optional<std::string>& extension) {
  if (!extension)
    return std::nullopt;
  if (*extension == "jpg" || *extension == "jpeg")
    return CoverFormat::jpeg;
  if (*extension == "png")
    return CoverFormat::png;
  if (*extension == "webp")
    return CoverFormat::webp;
  return std::nullopt;
}

// The shared decoder goes by the bytes' signature; the cover is read as the
// format its name promises, so a GIF renamed to .png is refused like any
// other picture that does not decode as PNG.
bool has_signature(std::string_view bytes, CoverFormat format) {
  switch (format) {
    case CoverFormat::jpeg:
      return bytes.starts_with("\xFF\xD8\xFF");
    case CoverFormat::png:
      return bytes.starts_with("\x89PNG\r\n\x1a\n");
    case CoverFormat::webp:
      return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
  }
  return false;
}

std::string_view format_name(CoverFormat format) {
  switch (format) {
    case CoverFormat::jpeg:
      return "JPEG";
    case CoverFormat::png:
      return "PNG";
    case CoverFormat::webp:
      return "WebP";
  }
  return "";
}

AppResult<pdf::RgbaImage> decode_cover(const std::string& cover_path, CoverFormat format) {
  // Reading a FIFO would hang the window's thread, which runs this command.
  if (is_irregular_file(cover_path))
    return AppError::file(fmt::format("Failed to open cover image: {}", kNotARegularFile));
  // Plain read: the picture the user chose as the cover, from anywhere.
  auto bytes = read_file_bytes(fs::path(cover_path));
  if (!bytes)
    return AppError::file(fmt::format("Failed to open cover image: {}", bytes.error().message()));
  if (!has_signature(*bytes, format)) {
    return AppError::file(fmt::format("Failed to open cover image: the file is not a {} picture",
                                      format_name(format)));
  }
  auto decoded = image_rebuild::decode_picture(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!decoded)
    return AppError::file(fmt::format("Failed to open cover image: {}", decoded.error()));
  return std::move(decoded).value();
}

AppResult<std::string> encode_cover(const pdf::RgbaImage& image, bool as_jpeg) {
  if (!as_jpeg) {
    auto png = pdf::encode_png(image);
    if (!png)
      return AppError::file(fmt::format("Failed to save cover image: {}", png.error().message));
    return std::string(png->begin(), png->end());
  }
  // JPEG has no alpha: what little transparency there is lies over white.
  const std::size_t pixels = std::size_t{image.width} * image.height;
  std::vector<unsigned char> rgb(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned alpha = image.pixels[i * 4 + 3];
    for (std::size_t c = 0; c < 3; ++c) {
      const unsigned value = image.pixels[i * 4 + c];
      rgb[i * 3 + c] =
          static_cast<unsigned char>((value * alpha + 255 * (255 - alpha) + 127) / 255);
    }
  }
  std::string jpeg;
  std::string error;
  if (!brevane::encode_jpeg(rgb.data(), static_cast<int>(image.width),
                            static_cast<int>(image.height), jpeg, error))
    return AppError::file(fmt::format("Failed to save cover image: {}", error));
  return jpeg;
}

// Decodes the picked file, encodes it again in memory and replaces
// cover/cover.jpg or cover/cover.png through the atomic byte write, so a
// failure at any step leaves the current cover file whole. Returns the new
// cover_file.
AppResult<std::string> import_cover(const fs::path& session_dir, const std::string& cover_path) {
  const auto format = cover_format(cover_extension(cover_path));
  if (!format)
    return AppError::bad_request("Unsupported cover image format");
  auto image = decode_cover(cover_path, *format);
  if (!image)
    return std::move(image).error();
  const bool as_jpeg = *format == CoverFormat::jpeg;
  auto encoded = encode_cover(*image, as_jpeg);
  if (!encoded)
    return std::move(encoded).error();

  const fs::path folder = session_dir / "cover";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return AppError::file(fmt::format("Failed to create cover directory: {}", ec.message()));
  const std::string name = as_jpeg ? "cover.jpg" : "cover.png";
  if (auto written = write_bytes_atomic(folder / name, *encoded); !written)
    return AppError::file(fmt::format("Failed to save cover image: {}", written.error().message));
  return "cover/" + name;
}

}  // namespace

AppResult<PreviewSessionSummary> update_preview_settings(
    const UpdatePreviewSettingsRequest& request) {
  auto manifest = read_preview_manifest(request.session_id);
  if (!manifest)
    return std::move(manifest).error();
  if (manifest->status != PreviewSessionStatus::ready)
    return AppError::bad_request("Preview session is not editable");
  if (auto style = validate_preview_style(request.style); !style)
    return std::move(style).error();
  const auto title = unicode::trim(request.title);
  if (title.empty())
    return AppError::bad_request("Book title is required");
  // Counted as sent: the trimming comes after the limit.
  if (unicode::code_point_count(request.title) > kMaxBookTextLength)
    return AppError::bad_request("Book title must be 250 characters or fewer");
  if (!brevane::is_xml_text(request.title))
    return AppError::bad_request(kUnstorableTitle);
  if (request.author && unicode::code_point_count(*request.author) > kMaxBookTextLength)
    return AppError::bad_request("Book author must be 250 characters or fewer");
  if (request.author && !brevane::is_xml_text(*request.author))
    return AppError::bad_request(kUnstorableAuthor);
  for (const auto& chapter : request.chapters)
    if (!brevane::is_xml_text(chapter.title))
      return AppError::bad_request(kUnstorableChapterTitle);
  auto chapters =
      validate_preview_chapters(request.session_id, manifest->page_count, request.chapters);
  if (!chapters)
    return std::move(chapters).error();
  auto dir = preview_session_dir(request.session_id);
  if (!dir)
    return std::move(dir).error();

  // A removed cover's file goes only once session.json no longer names it,
  // and only when it lies inside the session folder.
  std::optional<fs::path> removed_cover;
  if (request.remove_cover) {
    if (manifest->cover_file)
      removed_cover = resolve_session_file(*dir, *manifest->cover_file);
    manifest->cover_file = std::nullopt;
  } else if (request.cover_path) {
    auto cover_file = import_cover(*dir, *request.cover_path);
    if (!cover_file)
      return std::move(cover_file).error();
    manifest->cover_file = std::move(cover_file).value();
  }

  manifest->title = std::string(title);
  const auto author = request.author ? unicode::trim(*request.author) : std::string_view{};
  manifest->author = author.empty() ? std::nullopt : std::optional<std::string>(author);
  manifest->chapters = std::move(chapters).value();
  manifest->style = request.style;
  manifest->updated_at = unix_now();
  if (auto written = write_preview_manifest(*manifest); !written)
    return std::move(written).error();

  if (removed_cover) {
    std::error_code ignored;
    fs::remove(*removed_cover, ignored);
  }
  return summarize_preview_session(*manifest, true);
}

Result<PreviewSessionSummary, std::string> update_pdf_preview_settings(
    const UpdatePreviewSettingsRequest& request) {
  const auto writing = lock_session_for_editing(request.session_id);
  if (!writing)
    return fail(writing.error().display());
  auto summary = update_preview_settings(request);
  if (!summary)
    return fail(summary.error().display());
  return std::move(summary).value();
}

}  // namespace nimbrel::preview
