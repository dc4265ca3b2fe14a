/*
 * Collects the metadata, resources and chapters of a book in memory and packs them into an EPUB
 * archive returned as a byte string. The add methods normalize or check each file name and record
 * it in one shared set of taken names, so two parts of the book cannot claim the same entry.
 * Generation is const: it derives the package document, the NCX and the navigation page from the
 * collected state, then writes these, the items and the documents into an in-memory ZIP. Both
 * tables of contents are built from the same nested entry list, so they agree in order and depth.
 */
#include "epub_container.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <random>

#include "book_language.hpp"
#include "file_bytes.hpp"
#include "xml_escape.hpp"

namespace brevane {
namespace {

// Failures travel as return values; a default-constructed status, the `return {}` used below, is
// the success case and tests true.
ContainerStatus container_error(std::string message) {
  return BookBuilderError::generation(std::move(message));
}

// Prefixed to names only while the archive is written. Links in the package, NCX and navigation
// files leave it out because those files sit in this folder themselves and hrefs resolve relative
// to them.
constexpr std::string_view kContentFolder = "OEBPS/";
constexpr std::string_view kPackageName = "content.opf";
constexpr std::string_view kNcxName = "toc.ncx";
constexpr std::string_view kNavName = "nav.xhtml";

// Draws 128 random bits as two 64-bit halves, then overwrites the version and variant bits. If the
// low 16 bits of the first half are 0xABCD they become 0x4BCD, so the third group prints as 4bcd;
// the fourth group begins with 8, 9, a or b.
std::string random_uuid() {
  std::random_device device;
  // Two draws are combined because one yields only an unsigned int, which would leave the upper
  // half of the seed empty.
  std::mt19937_64 engine((static_cast<uint64_t>(device()) << 32) ^ device());
  uint64_t high = engine();
  uint64_t low = engine();
  high = (high & ~0xF000ULL) | 0x4000ULL;                       // version 4
  low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF,
                     high & 0xFFFF, low >> 48, low & 0xFFFFFFFFFFFFULL);
}

// The trailing Z in the format is a literal that claims UTC, so the time must be broken down with
// gmtime_r and not with a local-time call.
std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc);
}

// Entry names never climb out of the content folder and never carry "." steps.
std::optional<std::string> normalized_entry_path(std::string_view path) {
  // Absolute paths and drive prefixes such as "C:" are refused outright. Otherwise the path is
  // rebuilt from its parts with forward slashes, so "img\.\a.png" and "img//a.png" both become
  // "img/a.png". Equal files thus get equal strings, which the duplicate checks depend on.
  if (path.empty() || path.front() == '/' || path.front() == '\\' ||
      (path.size() >= 2 && path[1] == ':')) {
    return std::nullopt;
  }
  std::string result;
  size_t pos = 0;
  // The bound is inclusive so that the last part is handled the same way as the others; once it is
  // taken, pos is size + 1 and the loop ends. A trailing slash only adds an empty part, which is
  // skipped.
  while (pos <= path.size()) {
    size_t end = path.find_first_of("/\\", pos);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    // Any parent step is refused, even one that would stay inside the folder: "a/../b.png" yields
    // nullopt, not "b.png".
    if (part == "..") {
      return std::nullopt;
    }
    if (!result.empty()) {
      result.push_back('/');
    }
    result.append(part);
  }
  // Paths made only of dots and separators, such as "./", leave nothing that could name a file.
  if (result.empty()) {
    return std::nullopt;
  }
  return result;
}

// Writes one list per nesting level and recurses inside the still open list item, since a child
// list belongs within its parent's li. Titles in the book's own words get a direction attribute
// computed from their text; English ones get the attributes for English words.
void write_nav_list(std::string& out, const std::vector<TocNode>& nodes, int indent,
                    const BookVoice& voice) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  out += pad + "<ol>\n";
  for (const auto& node : nodes) {
    out += fmt::format("{}  <li><a href=\"{}\"{}>{}</a>", pad, xml_escape(node.entry.href),
                       node.entry.in_english
                           ? english_words_attributes(voice)
                           : text_direction_attribute(node.entry.title, voice.direction),
                       xml_escape(node.entry.title));
    // An ol without any li is not valid in a navigation document, so leaves must not recurse.
    if (!node.children.empty()) {
      out += "\n";
      write_nav_list(out, node.children, indent + 4, voice);
      out += pad + "  ";
    }
    out += "</li>\n";
  }
  out += pad + "</ol>\n";
}

// Numbers the points in reading order, parent before children. The counter is passed by reference
// so it keeps running across the recursion: A with child B, followed by C, gives 1, 2 and 3. The
// ids are built from it too, so restarting it per level would produce duplicates.
void write_nav_points(std::string& out, const std::vector<TocNode>& nodes, int indent,
                      int& play_order) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  for (const auto& node : nodes) {
    ++play_order;
    out += fmt::format(
        "{0}<navPoint id=\"navpoint-{1}\" playOrder=\"{1}\">\n"
        "{0}  <navLabel><text>{2}</text></navLabel>\n"
        "{0}  <content src=\"{3}\"/>\n",
        pad, play_order, xml_escape(node.entry.title), xml_escape(node.entry.href));
    write_nav_points(out, node.children, indent + 2, play_order);
    out += pad + "</navPoint>\n";
  }
}

// Counts levels of nesting: 0 for no entries, 1 for a flat list, 2 once any entry has children.
int toc_depth(const std::vector<TocNode>& nodes) {
  int depth = 0;
  for (const auto& node : nodes) {
    depth = std::max(depth, 1 + toc_depth(node.children));
  }
  return depth;
}

}  // namespace

// Turns the flat list into a tree by walking down the most recent branch until its last entry is
// no longer shallower than the new one. Skipped levels create no filler nodes: levels 1, 3, 2 give
// one root with two children, the 3 and the 2 side by side. A list starting 2, 1 gives two roots.
std::vector<TocNode> nest_toc_entries(const std::vector<TocEntry>& entries) {
  std::vector<TocNode> roots;
  for (const auto& entry : entries) {
    // Points into the tree being built, so it is looked up again for each entry; the push_back
    // below may move the nodes of that level.
    std::vector<TocNode>* level = &roots;
    while (!level->empty() && level->back().entry.level < entry.level) {
      level = &level->back().children;
    }
    level->push_back(TocNode{entry, {}});
  }
  return roots;
}

// Identifier and timestamp are fixed here, so generating twice from one object repeats the same
// values. The names of the three generated files are reserved up front, which makes a later item
// or document with such a name fail instead of producing a second entry.
EpubContainer::EpubContainer() : identifier_("urn:uuid:" + random_uuid()), modified_(utc_now()) {
  for (std::string_view own : {kPackageName, kNcxName, kNavName}) {
    taken_names_.insert(std::string(own));
  }
}

// An unknown key changes nothing and is reported. An empty author or generator is later left out
// of the output, while the title element is written even when empty.
ContainerStatus EpubContainer::set_metadata(std::string_view key, std::string value) {
  if (key == "title") {
    title_ = std::move(value);
  } else if (key == "author") {
    author_ = std::move(value);
  } else if (key == "generator") {
    generator_ = std::move(value);
  } else {
    return container_error(fmt::format("unknown metadata key: {}", key));
  }
  return {};
}

ContainerStatus EpubContainer::add_item(Item item) {
  auto name = normalized_entry_path(item.href);
  if (!name) {
    return container_error(fmt::format("path leaves the content folder: {}", item.href));
  }
  // The insert both tests and reserves the name. It comes after the path check, so a refused path
  // reserves nothing.
  if (!taken_names_.insert(*name).second) {
    return container_error(fmt::format("a file named {} is already in the book", *name));
  }
  // From here on the normalized form is the only one used, for the manifest href as well as the
  // archive entry.
  item.href = std::move(*name);
  items_.push_back(std::move(item));
  return {};
}

ContainerStatus EpubContainer::add_cover_image(const std::string& file_name, std::istream& file,
                                               const std::string& media_type) {
  std::string bytes;
  if (!read_all(file, bytes)) {
    return container_error(fmt::format("failed to read {}", file_name));
  }
  // The fourth field is the manifest property; the package document also looks for this value to
  // write the EPUB 2 cover entry.
  return add_item({"cover-image", file_name, media_type, "cover-image", std::move(bytes)});
}

// The name is fixed, so a second call fails as a duplicate and the first stylesheet stays.
ContainerStatus EpubContainer::set_stylesheet(std::string css) {
  return add_item({"stylesheet", "stylesheet.css", "text/css", "", std::move(css)});
}

// Adding the same path again succeeds without effect: the first bytes are kept and the new ones
// dropped. A name held by something other than a resource still fails in add_item.
ContainerStatus EpubContainer::add_resource(const std::string& path, std::string bytes,
                                            const std::string& media_type) {
  auto name = normalized_entry_path(path);
  if (name && resource_names_.count(*name) != 0) {
    return {};  // "./a.png" and "a.png" are one file in the book
  }
  // The id is numbered from the resources accepted so far, so a failed call uses up no number: the
  // first success is resource-1, the next resource-2.
  ContainerStatus status = add_item({fmt::format("resource-{}", resource_names_.size() + 1), path,
                                     media_type, "", std::move(bytes)});
  if (status) {
    // Dereferencing is valid here because add_item normalizes the same path and fails when that
    // gives no name.
    resource_names_.insert(*name);
  }
  return status;
}

// Unlike items, a document must arrive with its name already normalized: "./ch1.xhtml" is refused
// rather than rewritten, because file_name is used unchanged in the manifest, the contents links
// and the archive.
ContainerStatus EpubContainer::add_content(ContentDocument document) {
  auto name = normalized_entry_path(document.file_name);
  if (!name || *name != document.file_name) {
    return container_error(fmt::format("invalid content document name: {}", document.file_name));
  }
  if (!taken_names_.insert(*name).second) {
    return container_error(fmt::format("a file named {} is already in the book", *name));
  }
  documents_.push_back(std::move(document));
  return {};
}

// True when a name is held by something other than a resource, which is the case where
// add_resource would fail. Existing resources do not count, since adding them again is allowed,
// and an unusable path gives false.
bool EpubContainer::is_reserved_path(const std::string& path) const {
  auto name = normalized_entry_path(path);
  return name && taken_names_.count(*name) != 0 && resource_names_.count(*name) == 0;
}

// Documents without a title, or with an empty one, stay in the spine but get no contents entry.
std::vector<TocEntry> EpubContainer::toc_entries() const {
  std::vector<TocEntry> entries;
  for (const auto& document : documents_) {
    if (document.toc_title && !document.toc_title->empty()) {
      entries.push_back({*document.toc_title, document.file_name, document.toc_level,
                         document.toc_title_in_english});
    }
  }
  // Readers and validators need at least one entry: point at the first document.
  if (entries.empty() && !documents_.empty()) {
    entries.push_back(
        {title_.empty() ? std::string("Start") : title_, documents_.front().file_name, 1});
  }
  return entries;
}

std::string EpubContainer::package_document() const {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += fmt::format(
      "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"{}.0\" "
      "unique-identifier=\"book-id\" xml:lang=\"{}\">\n",
      version_, xml_escape(voice_.language));
  out += "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n";
  out += fmt::format("    <dc:identifier id=\"book-id\">{}</dc:identifier>\n", identifier_);
  out += fmt::format("    <dc:title>{}</dc:title>\n", xml_escape(title_));
  // The author is optional, so no empty creator element is written.
  if (!author_.empty()) {
    out += fmt::format("    <dc:creator>{}</dc:creator>\n", xml_escape(author_));
  }
  out += fmt::format("    <dc:language>{}</dc:language>\n", xml_escape(voice_.language));
  out += fmt::format("    <meta property=\"dcterms:modified\">{}</meta>\n", modified_);
  if (!generator_.empty()) {
    out += fmt::format("    <meta name=\"generator\" content=\"{}\"/>\n", xml_escape(generator_));
  }
  for (const auto& item : items_) {
    if (item.properties == "cover-image") {
      // For EPUB 2 reading systems, which do not know the property.
      out += fmt::format("    <meta name=\"cover\" content=\"{}\"/>\n", item.id);
    }
  }
  out += "  </metadata>\n  <manifest>\n";
  out += fmt::format(
      "    <item id=\"nav\" href=\"{}\" media-type=\"application/xhtml+xml\" "
      "properties=\"nav\"/>\n",
      kNavName);
  out += fmt::format("    <item id=\"ncx\" href=\"{}\" media-type=\"application/x-dtbncx+xml\"/>\n",
                     kNcxName);
  for (const auto& item : items_) {
    out +=
        fmt::format("    <item id=\"{}\" href=\"{}\" media-type=\"{}\"{}/>\n", item.id,
                    xml_escape(item.href), xml_escape(item.media_type),
                    item.properties.empty() ? std::string()
                                            : fmt::format(" properties=\"{}\"", item.properties));
  }
  // The doc-N ids are derived from the position in documents_, and the spine loop below repeats
  // the same numbering. Both must change together or the spine would refer to missing manifest
  // items.
  for (size_t i = 0; i < documents_.size(); ++i) {
    out +=
        fmt::format("    <item id=\"doc-{}\" href=\"{}\" media-type=\"application/xhtml+xml\"/>\n",
                    i + 1, xml_escape(documents_[i].file_name));
  }
  out += voice_.direction == TextDirection::right_to_left
             ? "  </manifest>\n  <spine toc=\"ncx\" page-progression-direction=\"rtl\">\n"
             : "  </manifest>\n  <spine toc=\"ncx\">\n";
  for (size_t i = 0; i < documents_.size(); ++i) {
    out += fmt::format("    <itemref idref=\"doc-{}\"/>\n", i + 1);
  }
  out += "  </spine>\n</package>\n";
  return out;
}

// The NCX serves EPUB 2 reading systems; its dtb:uid repeats the package identifier, as the format
// requires the two to match.
std::string EpubContainer::ncx_document() const {
  const auto nodes = nest_toc_entries(toc_entries());
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += fmt::format(
      "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\" xml:lang=\"{}\">\n",
      xml_escape(voice_.language));
  out += "  <head>\n";
  out += fmt::format("    <meta name=\"dtb:uid\" content=\"{}\"/>\n", identifier_);
  out +=
      fmt::format("    <meta name=\"dtb:depth\" content=\"{}\"/>\n", std::max(1, toc_depth(nodes)));
  out += "    <meta name=\"dtb:totalPageCount\" content=\"0\"/>\n";
  out += "    <meta name=\"dtb:maxPageNumber\" content=\"0\"/>\n";
  out += "  </head>\n";
  out += fmt::format("  <docTitle><text>{}</text></docTitle>\n", xml_escape(title_));
  if (!author_.empty()) {
    out += fmt::format("  <docAuthor><text>{}</text></docAuthor>\n", xml_escape(author_));
  }
  out += "  <navMap>\n";
  // Incremented before use, so the first point gets playOrder 1.
  int play_order = 0;
  write_nav_points(out, nodes, 4, play_order);
  out += "  </navMap>\n</ncx>\n";
  return out;
}

std::string EpubContainer::nav_document() const {
  const auto nodes = nest_toc_entries(toc_entries());
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n";
  out += fmt::format(
      "<html xmlns=\"http://www.w3.org/1999/xhtml\" "
      "xmlns:epub=\"http://www.idpf.org/2007/ops\"{}>\n",
      document_voice_attributes(voice_));
  out += "<head>\n    <meta charset=\"UTF-8\"/>\n";
  out += fmt::format("    <title>{}</title>\n", xml_escape(title_));
  const std::string english = english_words_attributes(voice_);
  out += fmt::format(
      "</head>\n<body>\n  <nav epub:type=\"toc\" id=\"toc\">\n    <h1{}>Table of Contents</h1>\n",
      english);
  write_nav_list(out, nodes, 4, voice_);
  out += "  </nav>\n";
  // Collected before anything is written, so that the landmarks section can be dropped entirely
  // when no document is marked as a title page.
  std::string landmarks;
  for (const auto& document : documents_) {
    if (document.title_page) {
      // The "Title Page" fallback is English as well, so a missing title needs the same attributes
      // as one flagged as English.
      const bool own_words = document.toc_title_in_english || !document.toc_title;
      landmarks += fmt::format("      <li><a epub:type=\"titlepage\" href=\"{}\"{}>{}</a></li>\n",
                               xml_escape(document.file_name), own_words ? english : std::string(),
                               xml_escape(document.toc_title.value_or("Title Page")));
    }
  }
  if (!landmarks.empty()) {
    out += "  <nav epub:type=\"landmarks\" id=\"landmarks\" hidden=\"hidden\">\n";
    out +=
        "    <h1" + english + ">Landmarks</h1>\n    <ol>\n" + landmarks + "    </ol>\n  </nav>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

namespace {

std::string zip_error_text(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text == nullptr ? std::string("unknown ZIP error") : std::string(text);
}

std::string archive_error_text(zip_t* archive) {
  return zip_error_text(zip_get_error(archive));
}

// Adds one entry whose bytes stay owned by the caller until the archive closes.
ContainerStatus add_entry(zip_t* archive, const std::string& name, const std::string& data,
                          bool store) {
  // The last argument, 0, tells libzip not to free the bytes. It does not copy them either, but
  // reads them when the archive is closed.
  zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
  if (source == nullptr) {
    return container_error(fmt::format("{}: {}", name, archive_error_text(archive)));
  }
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // Only a successful add hands the source to the archive, so it is freed by hand here and must
    // not be freed in the later failure below.
    zip_source_free(source);
    return container_error(fmt::format("{}: {}", name, archive_error_text(archive)));
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, entry, store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0) {
    return container_error(fmt::format("{}: {}", name, archive_error_text(archive)));
  }
  return {};
}

}  // namespace

// Builds the archive in a memory buffer, closes it, then reads the buffer back into out. Failures
// up to and including zip_close leave out untouched.
ContainerStatus EpubContainer::generate(std::string& out) const {
  // Without a document the spine and both contents lists would be empty.
  if (documents_.empty()) {
    return container_error("the book has no content document");
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return container_error(std::move(text));
  }
  // The archive takes over one reference and drops it on closing. This extra one, held by the
  // guard, keeps the buffer alive so the finished bytes can still be read.
  zip_source_keep(buffer);
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> buffer_guard(buffer, &zip_source_free);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return container_error(std::move(text));
  }
  zip_error_fini(&error);

  const std::string folder(kContentFolder);
  // Every entry's bytes must live until zip_close.
  std::vector<std::pair<std::string, std::string>> own_files = {
      {"mimetype", "application/epub+zip"},
      {"META-INF/container.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
       "  <rootfiles>\n"
       "    <rootfile full-path=\"" +
           folder + std::string(kPackageName) +
           "\" media-type=\"application/oebps-package+xml\"/>\n"
           "  </rootfiles>\n"
           "</container>\n"},
      {folder + std::string(kPackageName), package_document()},
      {folder + std::string(kNcxName), ncx_document()},
      {folder + std::string(kNavName), nav_document()},
  };
  ContainerStatus status;
  // The mimetype entry must come first and be stored uncompressed, so that a reader can recognize
  // the format at a fixed offset. That is why the list order matters and only index 0 is stored.
  // The status in each loop condition stops all three loops at the first error.
  for (size_t i = 0; i < own_files.size() && status; ++i) {
    status = add_entry(archive, own_files[i].first, own_files[i].second, i == 0);
  }
  // libzip copies entry names; only the bytes have to stay alive.
  for (size_t i = 0; i < items_.size() && status; ++i) {
    status = add_entry(archive, folder + items_[i].href, items_[i].data, false);
  }
  for (size_t i = 0; i < documents_.size() && status; ++i) {
    status = add_entry(archive, folder + documents_[i].file_name, documents_[i].xhtml, false);
  }
  if (!status) {
    // Drops the archive without writing it; own_files is still alive at this point.
    zip_discard(archive);
    return status;
  }
  if (zip_close(archive) != 0) {
    // The message belongs to the archive, so it is copied before the discard. A failed zip_close
    // does not free the archive, which makes the discard necessary.
    std::string text = archive_error_text(archive);
    zip_discard(archive);
    return container_error(std::move(text));
  }

  // Closing the archive committed its bytes to the buffer, which is now reopened as a plain
  // source; the position at its end gives the size.
  if (zip_source_open(buffer) != 0) {
    return container_error(zip_error_text(zip_source_error(buffer)));
  }
  zip_source_seek(buffer, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  out.resize(size > 0 ? static_cast<size_t>(size) : 0);
  const zip_int64_t read = zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  // A negative size means the position could not be read; it was treated as 0 for the resize and
  // is reported only here, after the source is closed.
  if (size < 0 || read != size) {
    return container_error("failed to read the finished archive");
  }
  return {};
}

}  // namespace brevane
