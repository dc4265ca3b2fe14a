#pragma once
// Lines that other programs read (the harnesses' event lines, nimbrel-cmd's
// answer, the log) are written whole: each goes out in one write(2), under
// one lock that every writer of the process takes. Lines from several threads
// never run into each other, and a line of at most PIPE_BUF bytes is not cut
// by another process (a web view's helper, say) writing to the same pipe.

#include <string_view>

namespace nimbrel::line_output {

// Writes `bytes` as they are; a short write is continued under the same lock.
// Output still buffered in the C and C++ streams of standard output or error
// goes out first, so the order of earlier lines holds. False when the
// descriptor refuses the bytes.
bool write_whole(int fd, std::string_view bytes);

// `text` and a line feed, as one write.
bool write_line(int fd, std::string_view text);

bool stdout_line(std::string_view text);
bool stderr_line(std::string_view text);

}  // namespace nimbrel::line_output
