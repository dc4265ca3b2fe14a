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

// Writes all of `data` to `fd`, again after an interrupted or short write;
// 0, or the system's error number of the write that failed.
int write_all(int fd, std::string_view data);

}  // namespace brevane
