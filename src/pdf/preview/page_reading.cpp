/*
 * Turns picture references in a stored page into data: URLs, so that the page's HTML carries its
 * own pictures. inline_preview_images loads a page and passes each block's preview_html through
 * inline_sources, which hands every quoted src to session_image_data_url. That function confines
 * the reference to the session folder, picks a MIME type from the file name, and reads and encodes
 * the file. The result lives in the returned page only: export_html and the file on disk stay as
 * they are. Two further functions serve callers that need a reference resolved to a path, or a
 * path encoded.
 */
#include "pdf/preview/page_reading.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <utility>

#include "html_markup.hpp"
#include "infrastructure/atomic_file.hpp"
#include "infrastructure/base64.hpp"
#include "infrastructure/session_root.hpp"
#include "infrastructure/unicode_text.hpp"
#include "pdf/preview/session_manifest.hpp"
#include "xml_escape.hpp"

namespace nimbrel::preview {
namespace {

// Calls `inline_one(reference, written, out)` for the quoted, non-empty
// `src` of every tag (`written` is the attribute as it stands), copying the
// rest: a page's text may say src="images/…" too (an element the page shows
// as its words), and that stays text.
template <typename InlineOne>
std::string inline_sources(std::string_view html, InlineOne inline_one) {
  std::string out;
  std::size_t copied = 0;
  brevane::HtmlScanner scanner(html);
  brevane::HtmlToken token;
  while (scanner.next(token)) {
    if (token.kind != brevane::HtmlTokenKind::start_tag)
      continue;
    for (const auto& attribute : token.attributes) {
      // The name must be "src" in lower case. The last test keeps the look at the character before
      // the value inside the string.
      if (html.substr(attribute.name_begin, attribute.name_end - attribute.name_begin) != "src" ||
          attribute.value_begin == attribute.value_end || attribute.value_begin == 0)
        continue;
      const char quote = html[attribute.value_begin - 1];
      if (quote != '"' && quote != '\'')
        continue;
      // In <img src="images/a.png" alt="x"> this copies up to the "s" of src, the callback writes
      // the replacement, and copying resumes after the attribute, so alt is kept.
      out.append(html.substr(copied, attribute.name_begin - copied));
      inline_one(html.substr(attribute.value_begin, attribute.value_end - attribute.value_begin),
                 html.substr(attribute.name_begin, attribute.end - attribute.name_begin), out);
      copied = attribute.end;
    }
  }
  // An attribute never ends at offset 0, so zero means nothing was handed to the callback.
  if (copied == 0)
    return std::string(html);
  out.append(html.substr(copied));
  return out;
}

std::optional<std::string_view> mime_type(std::string_view extension) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTypes = {{
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
  }};
  // Only ASCII letters are folded, which is enough for the table: "JPG" finds image/jpeg.
  std::string lower(extension);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [ext, mime] : kTypes)
    if (ext == lower)
      return mime;
  return std::nullopt;
}

// "C:" and the like: a drive prefix where the reference came from Windows.
bool is_drive_prefix(std::string_view component) {
  return component.size() == 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') ||
          (component[0] >= 'a' && component[0] <= 'z'));
}

}  // namespace

namespace {

// Far above any picture a page shows.
constexpr std::size_t kMaxPictureBytes = std::size_t{256} << 20;

// The reference as a path below the session folder, its parts joined by
// "/"; none where it is absolute or climbs out.
std::optional<std::string> confined_relative(std::string_view reference) {
  if (reference.empty() || reference.front() == '/' || reference.front() == '\\')
    return std::nullopt;  // a root, an absolute path or a share
  std::string relative;
  bool first = true;
  std::size_t start = 0;
  // The "<=" lets a trailing separator yield one last empty part, which is skipped; start then
  // passes the size and the loop ends.
  while (start <= reference.size()) {
    std::size_t end = reference.find_first_of("/\\", start);
    if (end == std::string_view::npos)
      end = reference.size();
    const auto component = reference.substr(start, end - start);
    // Any ".." is refused, even in "a/../b", which would stay inside the folder. A drive prefix
    // counts only as the first part.
    if (component == ".." || (first && is_drive_prefix(component)))
      return std::nullopt;
    // Empty and "." parts are dropped and both separators become "/": "images\.\a.png" gives
    // "images/a.png".
    if (!component.empty() && component != ".") {
      if (!relative.empty())
        relative += '/';
      relative += component;
    }
    first = false;
    start = end + 1;
  }
  // A reference such as "./" leaves no part and would name the folder itself.
  if (relative.empty())
    return std::nullopt;
  return relative;
}

AppResult<std::string_view> image_mime_type(std::string_view name) {
  // The last dot decides, so "a.b.png" is a png. The type rests on the name alone; the bytes are
  // not examined.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || !unicode::is_valid_utf8(name))
    return AppError::file("Unsupported preview image");
  const auto mime = mime_type(name.substr(dot + 1));
  if (!mime)
    return AppError::file("Unsupported preview image");
  return *mime;
}

}  // namespace

std::optional<std::filesystem::path> resolve_session_file(const std::filesystem::path& folder,
                                                          std::string_view reference) {
  const auto relative = confined_relative(reference);
  if (!relative)
    return std::nullopt;
  // The right side has to be relative here: joining an absolute path would discard the folder.
  std::filesystem::path joined = folder / *relative;
  struct stat info {};
  // A missing file and a directory both give none.
  if (::stat(joined.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return joined;
}

AppResult<std::string> preview_image_data_url(const std::filesystem::path& path) {
  // The type is settled before the read, so an unsupported name costs no file access.
  auto mime = image_mime_type(path.filename().string());
  if (!mime)
    return std::move(mime).error();
  auto bytes = read_own_file(path, kMaxPictureBytes);
  if (!bytes)
    return AppError::file(
        fmt::format("Failed to read preview image: {}",
                    own_file_failure(bytes.error(), path.filename().string(), "the session")));
  return fmt::format("data:{};base64,{}", *mime, base64::encode(*bytes));
}

AppResult<std::string> session_image_data_url(const std::filesystem::path& folder,
                                              std::string_view reference) {
  const auto relative = confined_relative(reference);
  if (!relative)
    return AppError::file("Unsupported preview image");
  // For a name without a folder rfind gives npos, and npos + 1 wraps to 0, which takes the whole
  // name.
  auto mime = image_mime_type(std::string_view(*relative).substr(relative->rfind('/') + 1));
  if (!mime)
    return std::move(mime).error();
  // Folder and relative path are passed apart, as for the page files, so that the way below the
  // folder is checked for links as well as the file.
  auto bytes = read_own_file_beneath(folder, *relative, kMaxPictureBytes);
  if (!bytes)
    return AppError::file(fmt::format("Failed to read preview image: {}",
                                      own_file_failure(bytes.error(), *relative, "the session")));
  return fmt::format("data:{};base64,{}", *mime, base64::encode(*bytes));
}

AppResult<PreviewPage> inline_preview_images(std::string_view session_id,
                                             std::uint64_t page_index) {
  auto manifest = read_preview_manifest(session_id);
  if (!manifest)
    return std::move(manifest).error();
  if (page_index >= manifest->page_count)
    return AppError::bad_request("Preview page is out of range");
  auto dir = preview_session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  auto page = load_preview_page(session_id, page_index);
  if (!page)
    return std::move(page).error();
  for (auto& block : page->blocks) {
    // inline_sources builds a new string and the assignment follows its return, so the views into
    // the old HTML hold throughout the callback.
    block.preview_html = inline_sources(
        block.preview_html,
        [&](std::string_view reference, std::string_view written, std::string& out) {
          auto url = session_image_data_url(*dir, reference);
          // A picture that can't be read doesn't fail the page; the other pictures are still
          // inlined.
          if (!url) {
            out.append(written);  // left as written, the failure dropped
            return;
          }
          // The URL needs no escaping: the MIME types in the table and the base64 alphabet contain
          // no quote or ampersand.
          out += "src=\"";
          out += *url;
          // The session reference is kept beside the data, as src no longer holds it. It is
          // escaped because a value written in single quotes may contain a double quote, which
          // would end this attribute early.
          out += "\" data-export-src=\"";
          brevane::append_xml_escaped(out, reference, brevane::XmlQuotes::double_quote);
          out += '"';
        });
  }
  return std::move(page).value();
}

}  // namespace nimbrel::preview
