#pragma once
// The EPUB 3 archive in memory: metadata, cover, style sheet, resources and
// content documents are collected first, then written as one ZIP with the
// package document, the NCX and the navigation document generated from them.

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "book_builder_error.hpp"
#include "book_language.hpp"

namespace brevane {

// Success, or the container writer's message as a Generation error.
using ContainerStatus = Result<void>;

struct TocEntry {
  std::string title;
  std::string href;
  uint8_t level = 1;
  bool in_english = false;  // the writer's own words, whatever the book's language
};

// A table-of-contents entry with the entries nested below it.
struct TocNode {
  TocEntry entry;
  std::vector<TocNode> children;
};

// Nests entries by level, keeping their order: starting at the top, a new
// entry goes below the last entry of the current level while that entry's
// level is lower than the new one's, and is appended where the walk stops.
std::vector<TocNode> nest_toc_entries(const std::vector<TocEntry>& entries);

struct ContentDocument {
  std::string file_name;
  std::string xhtml;
  std::optional<std::string> toc_title;  // an entry only when non-empty
  uint8_t toc_level = 1;
  bool title_page = false;  // listed as the title-page landmark
  // The entry's title is the writer's own English ("Title Page"), not the book's words.
  bool toc_title_in_english = false;
};

// The EPUB 3 container: collects the book's parts in memory and writes the
// ZIP with "mimetype" first and stored, everything else deflated, plus
// META-INF/container.xml, the package document, the NCX and the navigation
// document. Every text from the book is XML-escaped in the files it writes.
class EpubContainer {
 public:
  EpubContainer();

  void set_epub_version(int version) { version_ = version; }
  // Keys "title", "author" and "generator".
  ContainerStatus set_metadata(std::string_view key, std::string value);
  // A BCP 47 tag: the package's language, and that of the navigation documents.
  void set_language(std::string language) { voice_.language = std::move(language); }
  // Right to left: the navigation document reads so, and so do the pages (the spine's
  // page-progression-direction).
  void set_direction(TextDirection direction) { voice_.direction = direction; }
  ContainerStatus add_cover_image(const std::string& file_name, std::istream& file,
                                  const std::string& media_type);
  ContainerStatus set_stylesheet(std::string css);
  // `path` is relative to the content documents.
  ContainerStatus add_resource(const std::string& path, std::string bytes,
                               const std::string& media_type);
  ContainerStatus add_content(ContentDocument document);
  // True when `path` names one of the book's own files (cover, stylesheet,
  // package files, content documents) rather than a resource.
  bool is_reserved_path(const std::string& path) const;

  // The whole book, or the error message.
  ContainerStatus generate(std::string& out) const;

  // The package document, NCX and navigation document as generate() writes them.
  std::string package_document() const;
  std::string ncx_document() const;
  std::string nav_document() const;

 private:
  struct Item {
    std::string id;
    std::string href;
    std::string media_type;
    std::string properties;
    std::string data;
  };

  ContainerStatus add_item(Item item);
  std::vector<TocEntry> toc_entries() const;

  int version_ = 3;
  std::string title_;
  std::string author_;
  std::string generator_;
  BookVoice voice_;
  std::string identifier_;
  std::string modified_;
  std::vector<Item> items_;
  std::unordered_set<std::string> taken_names_;
  std::unordered_set<std::string> resource_names_;  // the part of taken_names_ added as resources
  std::vector<ContentDocument> documents_;
};

}  // namespace brevane
