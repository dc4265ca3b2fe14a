#pragma once
// What the contents check needs of every page of a session, kept in
// block_index.txt beside the manifest, so that opening a long book reads
// none of its pages: each page's block ids and orders, with the size and
// modification time of the page file they were read from. A page save keeps
// its blocks' ids and orders, so an entry stays true of its page; the file's
// size and time tell a page file that changed in some other way (put back
// from an older copy, rebuilt, damaged on disk), which is then read again,
// and a page that no longer parses fails the check by its number. The index
// is a cache: a missing or unreadable one is built again from the pages
// (sessions made before it have none), a failed write costs a later read.
//
// The file: the line "nimbrel block index 1", then one line a page, in page
// order: the file's size, its time in nanoseconds since 1970, then each
// block's id and order, all parted by one blank; in an id, blanks, control
// characters and "%" are written as "%" and two hex digits. Plain text read
// by hand: a thousand pages of JSON took longer to decode than to read.

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/error.hpp"
#include "pdf/preview/page_files.hpp"

namespace nimbrel::preview {

struct IndexedBlock {
  std::string id;
  std::uint64_t order = 0;
};

// What the index knows a page file by.
struct PageFileStamp {
  std::uint64_t size = 0;
  std::int64_t time = 0;  // modification time, nanoseconds since 1970
  bool operator==(const PageFileStamp&) const = default;
};

// The stamp of a file from its metadata.
PageFileStamp page_file_stamp(const struct stat& info);

// The stamps of the files of a pages folder by file name, sorted by name, as
// a walk over the folder has just seen them.
using PageFileStamps = std::vector<std::pair<std::string, PageFileStamp>>;

// What the index knows of pages 0 to page_count - 1 of the working copy,
// each page's blocks in its own line of the file, decoded only when asked.
class PageBlockIndex {
 public:
  // The order of the first block of that id on the page; none when the page
  // has no such block or is beyond the book.
  std::optional<std::uint64_t> order_of(std::uint64_t page_index, std::string_view block_id) const;

 private:
  friend AppResult<PageBlockIndex> session_page_blocks(std::string_view, std::uint64_t,
                                                       const PageFileStamps*);
  // The texts that `blocks_` points into: the index as read, and the blocks
  // of the pages read from their files. A deque keeps them where they are.
  std::deque<std::string> texts_;
  std::vector<std::string_view> blocks_;  // per page: "id order id order ...", ids encoded
};

// The blocks of pages 0 to page_count - 1 of the working copy: from the index
// where its entry matches the page file, else read from the page (and the
// index written back). A page that does not parse is the Parse error
// "Invalid preview page: page {n} of the book is damaged" with its 1-based
// number; other failures to read a page are returned as they are.
//
// `seen`, when given, holds the stamps of the working page files that the
// caller has just seen (a restore that put them back); a page it names is
// not looked at again, a page it lacks is.
AppResult<PageBlockIndex> session_page_blocks(std::string_view session_id, std::uint64_t page_count,
                                              const PageFileStamps* seen = nullptr);

// Pages 0 to pages.size() - 1 just read whole (the export's): where a page's
// blocks (ids, orders, count) differ from its index line, which its file's
// stamp had vouched for, the line is replaced by them. True when a line was.
bool correct_page_blocks(std::string_view session_id, const std::vector<PreviewPage>& pages);

// Records the blocks of page files just written, page i at index i (a new
// session's). A failure is left unreported: the next check reads the pages.
void store_page_blocks(std::string_view session_id,
                       const std::vector<std::vector<IndexedBlock>>& pages);

}  // namespace nimbrel::preview
