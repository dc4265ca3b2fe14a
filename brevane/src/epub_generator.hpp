#pragma once
// Markdown to EPUB: splits the text into chapters at its headings, renders
// each to XHTML, collects the pictures it references, adds the cover, title
// page and style sheet, and writes the book through the container.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atomic_file.hpp"
#include "book_builder_error.hpp"
#include "book_language.hpp"

namespace brevane {

class EpubContainer;

struct EpubOptions {
  std::optional<std::string> author;  // used only when not blank after trimming
  std::optional<std::string> additional_css;
  std::optional<std::string> cover_image_path;
  bool include_title_page = false;
  // Files the caller has already read (and checked as it read them), so
  // that nothing can be put in their place between its check and the book:
  // the markdown's text instead of reading markdown_path; the pictures by
  // reference text as written, instead of reading any picture file (a
  // reference not given is left out as a missing file is); the cover's
  // bytes instead of opening cover_image_path, which still names its kind.
  std::optional<std::string> markdown_text;
  std::optional<std::map<std::string, std::string>> picture_bytes;
  std::optional<std::string> cover_image_bytes;
};

struct EpubOutputSettings {
  std::string output_dir;
  // Unset: the book replaces a file of its name. Set: it replaces no file
  // but `own_file` (a name in output_dir that an earlier write of this book
  // made), and takes the first free one of the output file name,
  // next_name(2), next_name(3), ... up to kMaxNameAttempts (write_new_file_atomic).
  std::function<std::string(unsigned attempt)> next_name = nullptr;
  std::string own_file = {};
  // With next_name: runs before the book is renamed into place
  // (write_new_file_atomic's before_rename).
  BeforeRename before_publish = nullptr;
  // With before_publish: whether a refusal of it leaves the temporary.
  KeepRefusedTemporary keep_refused_temporary = nullptr;
};

struct EpubChapter {
  std::string title;  // empty: read in order, no table-of-contents entry
  std::string html;   // cleaned XHTML body content
  uint8_t level = 1;  // table-of-contents level, 1 to 6
};

struct ImageResource {
  std::string bytes;
  std::string media_type;
};

// Reference text as written in the HTML -> the picture.
using ImageResources = std::map<std::string, ImageResource>;

// The build: reads the markdown, splits and cleans the chapters, gathers the
// pictures and the cover, and writes the book into `settings.output_dir`.
// Returns the book's path.
Result<std::string> generate_epub(const std::string& markdown_path, const std::string& title,
                                  const std::string& output_filename, bool include_math_css,
                                  const EpubOutputSettings& settings, EpubOptions options);

// Chapters start at headings with the class "chapter-marker"; a text without
// any starts them at level-1 headings. Always at least one chapter.
std::vector<EpubChapter> split_markdown_into_chapters(std::string_view markdown);
std::vector<EpubChapter> split_chapters_at_markers(std::string_view markdown);
std::vector<EpubChapter> split_chapters_by_h1(std::string_view markdown);

// Drops attributes reading systems reject and closes void elements.
std::string clean_chapter_html(std::string_view html);

// Pictures referenced from `html` (src or href), read from below
// `markdown_dir`. Never fails: missing or unreadable files, and references
// that would leave the folder, are left out with a warning.
ImageResources collect_image_resources(const std::filesystem::path& markdown_dir,
                                       std::string_view html);

// The same from pictures already read: `given` maps a reference text to its
// bytes; a reference not in it is left out with the missing file's warning.
ImageResources collect_image_resources(std::map<std::string, std::string> given,
                                       std::string_view html);

// The references of `html` that collect_image_resources reads as files below
// the markdown's folder (relative, with no drive, scheme or ".." part), in
// their order, repeats included.
std::vector<std::string> confined_picture_references(std::string_view html);

// Every <img> whose source is none of `in_book` (a data: URL excepted)
// becomes its alternative text, escaped, or nothing without one, and a link
// to a local picture file the book does not hold loses its target: a book must
// not point at a picture it does not hold.
std::string drop_missing_pictures(std::string_view html, const ImageResources& in_book);

// Adds the cover picture, or returns why it could not.
Result<void> add_epub_cover(EpubContainer& container, const std::string& cover_path);
// The same with the cover's bytes already read; `cover_path` names its kind.
Result<void> add_epub_cover(EpubContainer& container, const std::string& cover_path,
                            const std::string& cover_bytes);

std::string_view base_stylesheet();
std::string_view math_stylesheet();
std::string assemble_stylesheet(bool include_math_css,
                                const std::optional<std::string>& additional_css);

// The documents declare the book's language and, read right to left, its direction.
std::string render_chapter_document(std::string_view title, std::string_view html,
                                    const BookVoice& voice = {});
std::string render_title_page(std::string_view title, const BookVoice& voice = {});

}  // namespace brevane
