#include "pdf/preview/block_index.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>
#include <utility>

#include "infrastructure/atomic_file.hpp"
#include "infrastructure/session_root.hpp"
#include "pdf/preview/page_files.hpp"
#include "pdf/preview/session_files.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIndexFile = "block_index.txt";
constexpr std::string_view kHeader = "nimbrel block index 1";
// Some hundred bytes a page: far above any book's index.
constexpr std::size_t kMaxIndexBytes = 64u << 20;

// A page as the index knows it: its file's stamp and its blocks as the
// file writes them, "id order id order ...", ids encoded.
struct IndexedPage {
  std::uint64_t file_size = 0;
  // Nanoseconds since 1970; -1 when not known, which no file matches.
  std::int64_t file_time = -1;
  std::string_view blocks;
};

// The pages folder, opened once for a walk over its files: looking each one
// up by its name inside the folder costs a third less than by its whole path,
// which is what a thousand pages are looked at with.
class PagesFolder {
 public:
  explicit PagesFolder(const fs::path& session_folder)
      : folder_(session_folder / "pages"),
        fd_(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~PagesFolder() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  PagesFolder(const PagesFolder&) = delete;
  PagesFolder& operator=(const PagesFolder&) = delete;

  // None when the page's file is not there or not a plain file; `foreign`,
  // when given, tells which: a link or another kind of entry at the name.
  std::optional<PageFileStamp> stamp_of(const std::string& name, bool* foreign = nullptr) const {
    struct stat info {};
    const int found = fd_ >= 0 ? ::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW)
                               : ::lstat((folder_ / name).c_str(), &info);
    if (foreign != nullptr)
      *foreign = found == 0 && !S_ISREG(info.st_mode);
    if (found != 0 || !S_ISREG(info.st_mode))
      return std::nullopt;
    return page_file_stamp(info);
  }

 private:
  fs::path folder_;
  int fd_;
};

std::optional<PageFileStamp> seen_stamp(const PageFileStamps& seen, const std::string& name) {
  const auto at = std::lower_bound(
      seen.begin(), seen.end(), name,
      [](const auto& entry, const std::string& wanted) { return entry.first < wanted; });
  if (at == seen.end() || at->first != name)
    return std::nullopt;
  return at->second;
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

// The id a word of the file stands for; none when an escape is cut off or
// not two hex digits.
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

// The next word of `text` from `at`, words parted by single blanks; `at`
// moves past it and its blank. An empty text has one empty word.
std::string_view next_word(std::string_view text, std::size_t& at) {
  const auto blank = text.find(' ', at);
  const auto end = blank == std::string_view::npos ? text.size() : blank;
  const auto word = text.substr(at, end - at);
  at = end + 1;
  return word;
}

// Whether the blocks' part of a line reads: pairs of a non-empty id whose
// escapes are whole and an order. Checked whole when the index is read, so
// that a damaged line is a page not known, as before.
bool blocks_read(std::string_view blocks) {
  if (blocks.empty())
    return true;
  for (std::size_t at = 0; at <= blocks.size();) {
    const auto id = next_word(blocks, at);
    if (at > blocks.size())
      return false;  // an id without its order
    const auto order_text = next_word(blocks, at);
    std::uint64_t order = 0;
    if (id.empty() || !read_number(order_text, order))
      return false;
    if (id.find('%') != std::string_view::npos && !read_id(id))
      return false;
  }
  return true;
}

// A line that does not read is a page not known.
IndexedPage read_page_line(std::string_view line) {
  IndexedPage page;
  std::size_t at = 0;
  const auto size = next_word(line, at);
  if (at > line.size())
    return {};
  const auto time = next_word(line, at);
  const auto blocks = at > line.size() ? std::string_view() : line.substr(at);
  if (at == line.size())
    return {};  // a blank after the time and nothing more
  if (!read_number(size, page.file_size) || !read_number(time, page.file_time) ||
      !blocks_read(blocks))
    return {};
  page.blocks = blocks;
  return page;
}

// An index of another version, or none, knows no page. The pages' blocks
// point into `text`.
std::vector<IndexedPage> read_index(const fs::path& file, std::string& text) {
  // Only a regular file of a size an index can have: a link to a device or
  // to a file outside is no index of this session.
  auto bytes = read_own_file(file, kMaxIndexBytes);
  if (!bytes)
    return {};
  text = std::move(bytes).value();
  const std::string_view view = text;
  const auto first = view.find('\n');
  if (first == std::string_view::npos || view.substr(0, first) != kHeader)
    return {};
  std::vector<IndexedPage> pages;
  for (std::size_t start = first + 1; start < view.size();) {
    const auto end = view.find('\n', start);
    if (end == std::string_view::npos)
      break;  // a last line cut off
    pages.push_back(read_page_line(view.substr(start, end - start)));
    start = end + 1;
  }
  return pages;
}

// The blocks' part of a line for blocks read from a page.
std::string encode_blocks(const std::vector<IndexedBlock>& blocks) {
  std::string text;
  for (const auto& block : blocks) {
    if (!text.empty())
      text += ' ';
    append_id(text, block.id);
    text += fmt::format(" {}", block.order);
  }
  return text;
}

// Not flushed: a cache that a power loss damages is built again.
void write_index(const fs::path& file, const std::vector<IndexedPage>& pages) {
  std::string text(kHeader);
  text += '\n';
  for (const auto& page : pages) {
    text += fmt::format("{} {}", page.file_size, page.file_time);
    if (!page.blocks.empty()) {
      text += ' ';
      text += page.blocks;
    }
    text += '\n';
  }
  AtomicWriteOptions options;
  options.sync = false;
  (void)write_file_atomic(file, text, options);
}

}  // namespace

PageFileStamp page_file_stamp(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::optional<std::uint64_t> PageBlockIndex::order_of(std::uint64_t page_index,
                                                      std::string_view block_id) const {
  if (page_index >= blocks_.size())
    return std::nullopt;
  const auto blocks = blocks_[page_index];
  if (blocks.empty())
    return std::nullopt;
  for (std::size_t at = 0; at <= blocks.size();) {
    const auto id = next_word(blocks, at);
    const auto order_text = next_word(blocks, at);
    const bool same =
        id.find('%') == std::string_view::npos ? id == block_id : read_id(id) == block_id;
    std::uint64_t order = 0;
    if (same && read_number(order_text, order))
      return order;
  }
  return std::nullopt;
}

AppResult<PageBlockIndex> session_page_blocks(std::string_view session_id, std::uint64_t page_count,
                                              const PageFileStamps* seen) {
  auto dir = preview_session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  const auto index_file = *dir / kIndexFile;
  PageBlockIndex index;
  auto pages = read_index(index_file, index.texts_.emplace_back());
  bool changed = pages.size() != page_count;
  pages.resize(page_count);
  const PagesFolder folder(*dir);
  for (std::uint64_t i = 0; i < page_count; ++i) {
    // Taken before the read: a file replaced meanwhile is read again next time.
    const auto name = preview_page_file_name(i);
    std::optional<PageFileStamp> stamp;
    if (seen != nullptr)
      stamp = seen_stamp(*seen, name);
    bool foreign = false;
    if (!stamp)
      stamp = folder.stamp_of(name, &foreign);
    // Read through a link or from a FIFO, a page would be another file's,
    // or the read would never end.
    if (foreign)
      return AppError::file(not_own_page_message(i));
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
    std::vector<IndexedBlock> blocks;
    blocks.reserve(page->blocks.size());
    for (const auto& block : page->blocks)
      blocks.push_back({block.id, block.order});
    entry.blocks = index.texts_.emplace_back(encode_blocks(blocks));
    entry.file_size = stamp ? stamp->size : 0;
    entry.file_time = stamp ? stamp->time : -1;
    changed = true;
  }
  if (changed)
    write_index(index_file, pages);
  index.blocks_.reserve(pages.size());
  for (const auto& page : pages)
    index.blocks_.push_back(page.blocks);
  return index;
}

bool correct_page_blocks(std::string_view session_id, const std::vector<PreviewPage>& pages) {
  auto dir = preview_session_dir(session_id);
  if (!dir)
    return false;
  const auto index_file = *dir / kIndexFile;
  std::string text;
  auto lines = read_index(index_file, text);
  if (lines.size() < pages.size())
    lines.resize(pages.size());
  const PagesFolder folder(*dir);
  std::deque<std::string> encoded;
  bool changed = false;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::vector<IndexedBlock> blocks;
    blocks.reserve(pages[i].blocks.size());
    for (const auto& block : pages[i].blocks)
      blocks.push_back({block.id, block.order});
    auto read = encode_blocks(blocks);
    if (read == lines[i].blocks)
      continue;
    const auto stamp = folder.stamp_of(preview_page_file_name(i));
    lines[i] = {stamp ? stamp->size : 0, stamp ? stamp->time : -1, encoded.emplace_back(read)};
    changed = true;
  }
  if (changed)
    write_index(index_file, lines);
  return changed;
}

void store_page_blocks(std::string_view session_id,
                       const std::vector<std::vector<IndexedBlock>>& pages) {
  auto dir = preview_session_dir(session_id);
  if (!dir)
    return;
  std::vector<IndexedPage> index;
  index.reserve(pages.size());
  const PagesFolder folder(*dir);
  for (std::uint64_t i = 0; i < pages.size(); ++i) {
    const auto stamp = folder.stamp_of(preview_page_file_name(i));
    index.push_back({stamp ? stamp->size : 0, stamp ? stamp->time : -1, {}});
  }
  std::vector<std::string> encoded;
  encoded.reserve(pages.size());
  for (std::uint64_t i = 0; i < pages.size(); ++i)
    index[i].blocks = encoded.emplace_back(encode_blocks(pages[i]));
  write_index(*dir / kIndexFile, index);
}

}  // namespace nimbrel::preview
