/*
 * Gives tests scoped resources and whole-content helpers. TempDir and LogCapture undo their effect
 * in their destructors, so a test that leaves early still cleans up. The functions work in one go:
 * a file, a command's output or an archive is read completely into memory and returned by value.
 * run_command hands its text to the shell, so paths with spaces or quotes go through shell_quote
 * first.
 */
#pragma once

// Shared by the package's tests: temporary folders, captured log lines,
// files and external commands.

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "file_bytes.hpp"

namespace brevane::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  // mkdtemp overwrites the six X characters in place and creates the folder, so the pattern has to
  // be a writable string.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "brevane-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Registers a logger under `name` for the lifetime of the object and keeps its lines.
class LogCapture {
 public:
  explicit LogCapture(const std::string& name) : name_(name) {
    // Registering a name already in use throws, so an earlier logger of that name is dropped
    // first; it is not put back afterwards.
    spdlog::drop(name_);
    // The sink keeps a reference to the stream member, so a logger pointer held elsewhere must not
    // be used after this object is gone.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    // Level and message without a time, as in "info ready", keep the lines the same from run to
    // run.
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>(name_, sink);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  ~LogCapture() { spdlog::drop(name_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const { return stream_.str(); }

 private:
  std::string name_;
  std::ostringstream stream_;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes;
  read_all(file, bytes);
  return bytes;
}

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

struct CommandResult {
  // Stays -1 when the command could not be started or was ended by a signal; real exit codes are 0
  // to 255.
  int exit_code = -1;
  std::string output;  // standard output and standard error
};

inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  std::array<char, 4096> buffer{};
  size_t read = 0;
  // Reads to the end before pclose waits, since a command blocked on a full pipe would not finish.
  while ((read = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), read);
  }
  const int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline bool tool_available(const std::string& name) {
  return run_command("command -v " + name).exit_code == 0;
}

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A quote cannot be escaped inside single quotes, so it closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

}  // namespace brevane::testing

#include <zip.h>

#include <map>

namespace brevane::testing {

// Every entry of a ZIP file: name -> bytes, plus the names in archive order.
struct ZipContents {
  // Keeps archive order and repeated names, which the sorted map loses.
  std::vector<std::string> names;
  std::map<std::string, std::string> files;
};

inline ZipContents read_zip(const fs::path& path) {
  ZipContents contents;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) {
    return contents;
  }
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_index(archive, index, 0, &stat);
    std::string data(stat.size, '\0');
    if (zip_file_t* file = zip_fopen_index(archive, index, 0)) {
      zip_fread(file, data.data(), data.size());
      zip_fclose(file);
    }
    // The name belongs to the archive, so it is copied before zip_close.
    contents.names.emplace_back(stat.name);
    contents.files[stat.name] = std::move(data);
  }
  zip_close(archive);
  return contents;
}

}  // namespace brevane::testing
