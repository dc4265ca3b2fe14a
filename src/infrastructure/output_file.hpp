#pragma once
// What both export roads (the direct conversion and the preview's export)
// share about the written book: its file name from the title, the export
// result, and showing the file in the file manager.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "epub_generator.hpp"
#include "infrastructure/app_handle.hpp"
#include "infrastructure/error.hpp"
#include "infrastructure/json_records.hpp"

namespace nimbrel {

struct UserSettings;

struct ConversionResult {
  bool success = false;
  std::string message;
  std::optional<std::string> file_path;
  std::optional<std::string> filename;
};

Result<void, std::string> reveal_in_folder(Opener& opener, const std::filesystem::path& path);

// The canonical path of an existing regular file.
AppResult<std::filesystem::path> ensure_output_file(const std::filesystem::path& path);

// Shows the exported file when the settings ask for it; failures are only logged.
void reveal_output_if_enabled(Opener& opener, const UserSettings& settings,
                              const std::filesystem::path& path);

// Where a book is written: the user's export folder when it is set and not
// blank (used as stored), else the Downloads folder, else "download".
std::filesystem::path export_folder(const std::optional<std::string>& output_directory);

// A book title as the stem of its EPUB file name: every character that is not
// a Unicode letter or number, a space, '-' or '_' becomes '_', then trimmed.
std::string sanitize_file_name(std::string_view title);

// The longest file name, in bytes, that the usual file systems take.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The stem of a book's file names: sanitize_file_name of the title, cut at a
// character boundary so that the stem, the widest " (N)" and ".epub" fit
// kMaxFileNameBytes: a long title must not fail the book after its OCR.
std::string book_file_stem(std::string_view title);

// "{stem}.epub" for attempt 1, "{stem} ({attempt}).epub" for the later ones.
std::string book_file_name(std::string_view stem, unsigned attempt);

// Where the writer puts a book of `stem`: into `folder`, under the first of
// its names that no file has, replacing no file but `own_file`, the book that
// this same conversion's earlier export wrote (ignored when it is elsewhere).
brevane::EpubOutputSettings book_output_settings(const std::filesystem::path& folder,
                                                 const std::string& stem,
                                                 const std::optional<std::string>& own_file);

}  // namespace nimbrel

template <>
struct nimbrel::json::Record<nimbrel::ConversionResult> {
  static constexpr std::string_view name = "ConversionResult";
  static constexpr auto fields = std::make_tuple(field("success", &ConversionResult::success),
                                                 field("message", &ConversionResult::message),
                                                 field("file_path", &ConversionResult::file_path),
                                                 field("filename", &ConversionResult::filename));
};
