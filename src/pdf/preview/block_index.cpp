#include "pdf/preview/block_index.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <optional>
#include <utility>

#include "infrastructure/atomic_file.hpp"
#include "pdf/preview/page_files.hpp"
#include "pdf/preview/session_root.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIndexFile = "block_index.txt";
constexpr std::string_view kHeader = "nimbrel block index 1";

struct IndexedPage {
  std::uint64_t file_size = 0;
  // Nanoseconds since 1970; -1 when not known, which no file matches.
  std::int64_t file_time = -1;
  std::vector<IndexedBlock> blocks;
};

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t time = 0;
};

std::optional<FileStamp> stamp_of(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return FileStamp{
      static_cast<std::uint64_t>(info.st_size),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

bool needs_escape(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '%';
}

void append_id(std::string& out, std::string_view id) {
  for (const char c : id) {
    if (needs_escape(static_cast<unsigned char>(c)))
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else
      out += c;
  }
}

std::optional<std::string> read_id(std::string_view text) {
  std::string id;
  id.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      id += text[i];
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= text.size())
      return std::nullopt;
    const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (error != std::errc() || end != text.data() + i + 3)
      return std::nullopt;
    id += static_cast<char>(value);
    i += 2;
  }
  return id;
}

template <class N>
bool read_number(std::string_view text, N& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// The words of a line parted by single blanks.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start <= line.size()) {
    const auto blank = line.find(' ', start);
    const auto end = blank == std::string_view::npos ? line.size() : blank;
    words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// A line that does not read is a page not known.
IndexedPage read_page_line(std::string_view line) {
  const auto words = words_of(line);
  IndexedPage page;
  if (words.size() < 2 || words.size() % 2 != 0 || !read_number(words[0], page.file_size) ||
      !read_number(words[1], page.file_time))
    return {};
  for (std::size_t i = 2; i < words.size(); i += 2) {
    auto id = read_id(words[i]);
    IndexedBlock block;
    if (!id || words[i].empty() || !read_number(words[i + 1], block.order))
      return {};
    block.id = std::move(id).value();
    page.blocks.push_back(std::move(block));
  }
  return page;
}

// An index of another version, or none, knows no page.
std::vector<IndexedPage> read_index(const fs::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes)
    return {};
  std::string_view text = *bytes;
  const auto first = text.find('\n');
  if (first == std::string_view::npos || text.substr(0, first) != kHeader)
    return {};
  std::vector<IndexedPage> pages;
  for (std::size_t start = first + 1; start < text.size();) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos)
      break;  // a last line cut off
    pages.push_back(read_page_line(text.substr(start, end - start)));
    start = end + 1;
  }
  return pages;
}

// Not flushed: a cache that a power loss damages is built again.
void write_index(const fs::path& file, const std::vector<IndexedPage>& pages) {
  std::string text(kHeader);
  text += '\n';
  for (const auto& page : pages) {
    text += fmt::format("{} {}", page.file_size, page.file_time);
    for (const auto& block : page.blocks) {
      text += ' ';
      append_id(text, block.id);
      text += fmt::format(" {}", block.order);
    }
    text += '\n';
  }
  AtomicWriteOptions options;
  options.sync = false;
  (void)write_file_atomic(file, text, options);
}

}  // namespace

AppResult<std::vector<std::vector<IndexedBlock>>> session_page_blocks(std::string_view session_id,
                                                                      std::uint64_t page_count) {
  auto dir = preview_session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  const auto index_file = *dir / kIndexFile;
  auto pages = read_index(index_file);
  bool changed = pages.size() != page_count;
  pages.resize(page_count);
  for (std::uint64_t i = 0; i < page_count; ++i) {
    // Taken before the read: a file replaced meanwhile is read again next time.
    const auto stamp = stamp_of(preview_page_file(*dir, i));
    auto& entry = pages[i];
    if (stamp && stamp->size == entry.file_size && stamp->time == entry.file_time)
      continue;
    auto page = load_preview_page(session_id, i);
    if (!page && page.error().kind == AppErrorKind::Parse) {
      // The reader's own description quotes the page's text, which may be
      // a whole paragraph; the reader needs to know which page it is.
      return AppError::parse(
          fmt::format("Invalid preview page: page {} of the book is damaged", i + 1));
    }
    if (!page)
      return std::move(page).error();
    entry.blocks.clear();
    for (const auto& block : page->blocks)
      entry.blocks.push_back({block.id, block.order});
    entry.file_size = stamp ? stamp->size : 0;
    entry.file_time = stamp ? stamp->time : -1;
    changed = true;
  }
  if (changed)
    write_index(index_file, pages);
  std::vector<std::vector<IndexedBlock>> result;
  result.reserve(page_count);
  for (auto& page : pages)
    result.push_back(std::move(page.blocks));
  return result;
}

void store_page_blocks(std::string_view session_id,
                       const std::vector<std::vector<IndexedBlock>>& pages) {
  auto dir = preview_session_dir(session_id);
  if (!dir)
    return;
  std::vector<IndexedPage> index;
  index.reserve(pages.size());
  for (std::uint64_t i = 0; i < pages.size(); ++i) {
    const auto stamp = stamp_of(preview_page_file(*dir, i));
    index.push_back({stamp ? stamp->size : 0, stamp ? stamp->time : -1, pages[i]});
  }
  write_index(*dir / kIndexFile, index);
}

}  // namespace nimbrel::preview
