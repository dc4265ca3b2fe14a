#include "infrastructure/output_file.hpp"

#include <fmt/format.h>

#include "infrastructure/logging.hpp"
#include "infrastructure/paths.hpp"
#include "infrastructure/settings.hpp"
#include "infrastructure/unicode_text.hpp"

namespace nimbrel {

AppResult<std::filesystem::path> ensure_output_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec)
    return AppError::io(ec);
  if (!std::filesystem::is_regular_file(canonical, ec)) {
    return AppError::file(fmt::format("Generated output is not a file: {}", canonical.string()));
  }
  return canonical;
}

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

}  // namespace nimbrel
