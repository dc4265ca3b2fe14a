/*
 * Gives a finished book its name and place, and shows it in the file manager. A title passes
 * through sanitize_file_name and book_file_stem, then book_output_settings hands the writer a
 * callback that asks book_file_name for one candidate per attempt. Revealing goes through
 * ensure_output_file first, so the opener only gets the canonical path of a regular file.
 */
#include "infrastructure/output_file.hpp"

#include <fmt/format.h>

#include "infrastructure/logging.hpp"
#include "infrastructure/paths.hpp"
#include "infrastructure/settings.hpp"
#include "infrastructure/unicode_text.hpp"

namespace nimbrel {

AppResult<std::filesystem::path> ensure_output_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Fails when the path does not exist, so a missing file gives an I/O error, while an existing
  // folder gets the message below. Symbolic links are resolved, so the caller may get a different
  // path from the one passed in.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec)
    return AppError::io(ec);
  if (!std::filesystem::is_regular_file(canonical, ec)) {
    return AppError::file(fmt::format("Generated output is not a file: {}", canonical.string()));
  }
  return canonical;
}

// Every failure of the file check becomes the one code FILE_NOT_FOUND, even when the path exists
// but is a folder.
Result<void, std::string> reveal_in_folder(Opener& opener, const std::filesystem::path& path) {
  auto file = ensure_output_file(path);
  if (!file)
    return fail(std::string("FILE_NOT_FOUND"));
  if (auto r = opener.reveal_file(*file); !r) {
    return fail(fmt::format("Failed to reveal output file: {}", r.error()));
  }
  return {};
}

std::filesystem::path export_folder(const std::optional<std::string>& output_directory) {
  if (output_directory && !unicode::trim(*output_directory).empty())
    return *output_directory;
  if (auto downloads = paths::downloads_dir())
    return *downloads;
  return "download";
}

void reveal_output_if_enabled(Opener& opener, const UserSettings& settings,
                              const std::filesystem::path& path) {
  if (!settings.open_folder_after_conversion)
    return;
  if (auto r = reveal_in_folder(opener, path); !r) {
    logging::get("nimbrel")->warn("Failed to reveal output file: {}", r.error());
  }
}

std::string sanitize_file_name(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  // next_code_point moves pos forward. A refused character becomes one '_' however many bytes it
  // had: "A/B: C" gives "A_B_ C".
  for (std::size_t pos = 0; pos < title.size();) {
    const char32_t c = unicode::next_code_point(title, pos);
    if (c == U' ' || c == U'-' || c == U'_' || unicode::is_alphanumeric(c)) {
      unicode::append_utf8(out, c);
    } else {
      out += '_';
    }
  }
  return std::string(unicode::trim(out));
}

namespace {

constexpr std::string_view kBookExtension = ".epub";
// The widest suffix a book's name can get.
constexpr std::string_view kWidestSuffix = " (9999)";
// A fifth digit would outgrow the room that book_file_stem reserves.
static_assert(brevane::kMaxNameAttempts <= 9999);

}  // namespace

// Leaves 255 - 7 - 5 = 243 bytes for the stem, so a title of 100 three-byte letters is cut to 81.
std::string book_file_stem(std::string_view title) {
  const std::string stem = sanitize_file_name(title);
  // A cut that ends on a space would leave one before the extension.
  return std::string(unicode::trim_end(unicode::utf8_prefix(
      stem, kMaxFileNameBytes - kWidestSuffix.size() - kBookExtension.size())));
}

std::string book_file_name(std::string_view stem, unsigned attempt) {
  if (attempt <= 1)
    return fmt::format("{}{}", stem, kBookExtension);
  return fmt::format("{} ({}){}", stem, attempt, kBookExtension);
}

brevane::EpubOutputSettings book_output_settings(const std::filesystem::path& folder,
                                                 const std::string& stem,
                                                 const std::optional<std::string>& own_file) {
  brevane::EpubOutputSettings output{folder.string()};
  // Captures the stem by value because the callback leaves with the returned settings.
  output.next_name = [stem](unsigned attempt) { return book_file_name(stem, attempt); };
  // Folders are compared on disk, not as text, so another spelling or a link still matches. A bare
  // file name counts as lying in ".". If the comparison fails, own_file stays unset.
  if (own_file) {
    const std::filesystem::path own(*own_file);
    std::error_code ec;
    if (own.has_filename() && std::filesystem::equivalent(
                                  own.parent_path().empty() ? "." : own.parent_path(), folder, ec))
      output.own_file = own.filename().string();
  }
  return output;
}

}  // namespace nimbrel
