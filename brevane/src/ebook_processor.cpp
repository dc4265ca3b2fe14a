/*
 * Wraps generate_epub with log lines and a timing, and hands its result, error included, back to
 * the caller unchanged.
 */
#include "ebook_processor.hpp"

#include <chrono>

#include "logger.hpp"

namespace brevane {

Result<std::string> convert_markdown_to_epub(
    const std::string& markdown_path, const std::string& title, const std::string& output_filename,
    bool include_math_css, const EpubOutputSettings& settings, EpubOptions options) {
  auto log = logger("brevane::ebook_processor");
  log->info("Starting markdown to EPUB conversion: {}", markdown_path);
  // A steady clock never runs backwards, so a change of the system time during a long build cannot
  // distort the logged duration.
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> result = generate_epub(markdown_path, title, output_filename,
                                             include_math_css, settings, std::move(options));
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  log->info("EPUB generation completed in {:.2f} seconds", elapsed.count());
  return result;
}

}  // namespace brevane
