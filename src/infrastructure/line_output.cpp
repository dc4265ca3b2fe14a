/*
 * The line functions add a line feed and pass through write_whole, which holds one lock across
 * both the stream flush and the write.
 */
#include "infrastructure/line_output.hpp"

#include <unistd.h>

#include <cstdio>
#include <file_bytes.hpp>
#include <iostream>
#include <mutex>
#include <string>

namespace nimbrel::line_output {
namespace {

// Not recursive: a thread already inside write_whole must not call it again.
std::mutex g_mutex;

// Compares descriptor numbers only, so a pipe, a file or even a duplicate of standard output gets
// no flush.
void flush_streams_of(int fd) {
  if (fd == STDOUT_FILENO) {
    std::cout.flush();
    std::fflush(stdout);
  } else if (fd == STDERR_FILENO) {
    std::clog.flush();
    std::fflush(stderr);
  }
}

}  // namespace

bool write_whole(int fd, std::string_view bytes) {
  std::lock_guard lock(g_mutex);
  flush_streams_of(fd);
  return brevane::write_all(fd, bytes) == 0;
}

bool write_line(int fd, std::string_view text) {
  // Text and line feed are joined first because two write_whole calls would release the lock
  // between them, letting another thread's line in.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  return write_whole(fd, line);
}

bool stdout_line(std::string_view text) {
  return write_line(STDOUT_FILENO, text);
}

bool stderr_line(std::string_view text) {
  return write_line(STDERR_FILENO, text);
}

}  // namespace nimbrel::line_output
