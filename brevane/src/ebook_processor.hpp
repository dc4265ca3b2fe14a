#pragma once
// The package's entry point for the application: a markdown file in, the
// EPUB file out, with the book's options taken from the caller.

#include <string>

#include "book_builder_error.hpp"
#include "epub_generator.hpp"

namespace brevane {

// The package's entry: turns the markdown file at `markdown_path` (pictures
// referenced relative to its folder) into `settings.output_dir` /
// `output_filename` and returns that path. The book is replaced atomically:
// on failure an earlier file of that name stays as it was.
Result<std::string> convert_markdown_to_epub(
    const std::string& markdown_path, const std::string& title, const std::string& output_filename,
    bool include_math_css, const EpubOutputSettings& settings, EpubOptions options);

}  // namespace brevane
