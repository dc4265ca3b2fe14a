#pragma once
// Whole files and streams in and out: a read error told apart from the end,
// a write that retries until every byte is written.

#include <filesystem>
#include <istream>
#include <string>
#include <string_view>
#include <system_error>

namespace brevane {

// Reads the rest of `stream` into `out`; false when the stream fails before its end.
bool read_all(std::istream& stream, std::string& out);

// The whole content of a file into `out`. Unlike a stream read, a folder or a
// read that breaks off is an error (EISDIR, EIO, ...), never an empty or
// short text; none when it was read.
std::error_code read_file_bytes(const std::filesystem::path& path, std::string& out);

// The bytes of a file of a folder the program keeps, read only where it is
// a regular file of at most `max_bytes`: opened without following a link and
// without waiting (a FIFO or a device at the name is refused before it is
// read), checked on the open file, so what is checked is what is read.
// ELOOP for a link, EINVAL for another kind of entry, EFBIG for a file
// larger than the bound; none when it was read.
std::error_code read_regular_file(const std::filesystem::path& path, size_t max_bytes,
                                  std::string& out);

// The same for `relative` ("/" between its parts) inside `folder`:
// no part below `folder` may be a link ("." parts are skipped; a ".." part
// is EPERM), each folder opened from the one before, so no part can be
// swapped for a link between the look and the read.
std::error_code read_regular_file_beneath(const std::filesystem::path& folder,
                                          std::string_view relative, size_t max_bytes,
                                          std::string& out);

// The open of read_regular_file alone, for a reader that takes a part of
// the file: `fd` is the checked file's, open for reading, the caller's to
// close; -1 with the error when it is refused.
std::error_code open_regular_file(const std::filesystem::path& path, size_t max_bytes, int& fd);

// For many files of one folder: opens the folder `relative` below `folder`
// (empty: `folder` itself) as read_regular_file_beneath opens the folders
// on its way; `fd` is the caller's to close.
std::error_code open_folder_beneath(const std::filesystem::path& folder, std::string_view relative,
                                    int& fd);
// read_regular_file for the entry `name` (one part, no "/") of an open folder.
std::error_code read_regular_file_at(int folder_fd, const std::string& name, size_t max_bytes,
                                     std::string& out);

// Whether a failed read above met something other than a regular file of
// the folder (a link, a FIFO, a device, a ".." part), not a missing file.
bool is_foreign_entry(const std::error_code& error);

// Writes all of `data` to `fd`, again after an interrupted or short write;
// 0, or the system's error number of the write that failed.
int write_all(int fd, std::string_view data);

}  // namespace brevane
