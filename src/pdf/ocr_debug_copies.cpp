/*
 * Writes diagnostic copies of an OCR answer or its markdown into the debug folder. Both dump
 * functions go the same way: prepare_target() creates the folder and builds the file name,
 * write_whole() writes the bytes, and the path is logged and returned. Failures come back as error
 * values, so the caller decides whether they matter.
 */
#include "pdf/ocr_debug_copies.hpp"

#include <ctime>
#include <fstream>
#include <system_error>

#include "infrastructure/logging.hpp"
#include "infrastructure/output_file.hpp"
#include "infrastructure/paths.hpp"
#include "infrastructure/unicode_text.hpp"

namespace nimbrel::pdf {
namespace {

constexpr std::string_view kLogTarget = "nimbrel::pdf::mistral_ocr";
constexpr std::string_view kResponseSuffix = "_response.json";
constexpr std::string_view kMarkdownSuffix = ".md";
constexpr std::string_view kLongestDebugSuffix = kResponseSuffix;
// If the markdown suffix ever became the longer one, the name would be cut too late; this stops
// the build instead.
static_assert(kResponseSuffix.size() >= kMarkdownSuffix.size());

// Gives 15 characters, such as "20240131_235959", which fit the buffer. Two copies of the same
// kind and name within one second get the same path, and the later one replaces the earlier.
std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &tm);
  return std::string(buffer, n);
}

AppResult<std::filesystem::path> prepare_target(std::string_view name, std::string_view suffix) {
  const std::filesystem::path dir = ocr_debug_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return AppError::file("Failed to create debug directory: " + ec.message());
  // Cut for the longest suffix, so that both copies of one conversion share a stem.
  const std::string stamp = utc_stamp();
  // The 1 stands for the "_" before the stamp. With a limit of 255 bytes, a stamp of 15 and a
  // suffix of 14, the name keeps at most 225 bytes. The cut comes after sanitizing, as that can
  // change the byte length.
  const std::string stem(
      unicode::utf8_prefix(sanitize_debug_name(name),
                           kMaxFileNameBytes - 1 - stamp.size() - kLongestDebugSuffix.size()));
  return dir / (stem + "_" + stamp + std::string(suffix));
}

// Replaces the file's contents in one go; a diagnostic copy needs no rename.
std::optional<std::string> write_whole(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    return std::error_code(errno, std::generic_category()).message();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write error such as a full disk may appear only here; the
  // stream is therefore tested afterwards.
  out.close();
  if (!out)
    return std::error_code(errno, std::generic_category()).message();
  return std::nullopt;
}

}  // namespace

// Works by code point, so a letter of several bytes is copied whole and a replaced character gives
// one "_". As "/" and "." are replaced too, the result is a single path component: "a/b.pdf"
// becomes "a_b_pdf".
std::string sanitize_debug_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t before = pos;
    const char32_t c = unicode::next_code_point(text, pos);
    if (c == '-' || (c != '_' && unicode::is_alphanumeric(c))) {
      out.append(text.substr(before, pos - before));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

// Only names the folder; prepare_target() creates it.
std::filesystem::path ocr_debug_dir() {
  return paths::data_root() / "debug" / "mistral_ocr";
}

AppResult<std::filesystem::path> dump_ocr_response(const MistralOcrResponse& response,
                                                   std::string_view name) {
  auto target = prepare_target(name, kResponseSuffix);
  if (!target.ok())
    return target.error();
  // A value here means failure; write_whole() returns nothing when it succeeds.
  if (auto failure = write_whole(*target, write_ocr_response(response))) {
    return AppError::file("Failed to write JSON debug file: " + *failure);
  }
  logging::get(kLogTarget)->info("Saved Mistral OCR JSON response to: {}", target->string());
  return *target;
}

AppResult<std::filesystem::path> dump_ocr_markdown(std::string_view markdown,
                                                   std::string_view name) {
  auto target = prepare_target(name, kMarkdownSuffix);
  if (!target.ok())
    return target.error();
  if (auto failure = write_whole(*target, markdown)) {
    return AppError::file("Failed to write debug file: " + *failure);
  }
  logging::get(kLogTarget)->info("Saved Mistral OCR debug output to: {}", target->string());
  return *target;
}

}  // namespace nimbrel::pdf
