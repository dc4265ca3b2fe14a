#pragma once
// The two ways every session file is written: a record as pretty JSON, or
// raw bytes. Both create the target's folder, write a temporary file beside
// the target, flush it to disk and rename it over the target, so a reader
// sees the complete old or the complete new file, never a mixture.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "infrastructure/atomic_file.hpp"
#include "infrastructure/error.hpp"
#include "infrastructure/json_records.hpp"

namespace nimbrel::preview {

// The pretty JSON text (two-space indent, no newline after the last brace).
AppResult<void> write_json_text_atomic(const std::filesystem::path& target,
                                       std::string_view json_text);

template <class T>
AppResult<void> write_json_atomic(const std::filesystem::path& target, const T& record) {
  return write_json_text_atomic(target, json::to_pretty_text(record));
}

// Many JSON files, each written as write_json_text_atomic writes one (same
// steps, same errors), but flushed to disk side by side when committed: a
// session's thousand page files one flush after another take seconds.
class PreviewFileBatch {
 public:
  PreviewFileBatch();
  // Writes the temporary file; nothing is staged when it fails.
  AppResult<void> stage_json_text(const std::filesystem::path& target, std::string_view json_text);
  template <class T>
  AppResult<void> stage_json(const std::filesystem::path& target, const T& record) {
    return stage_json_text(target, json::to_pretty_text(record));
  }
  // Flushes and renames in staging order; the first file that fails ends it
  // with its error, the files before it in place (AtomicWriteBatch::commit).
  AppResult<void> commit();

 private:
  AtomicWriteBatch batch_;
};

// Raw bytes. Flushed like the JSON write: a restored manifest must not come
// back empty after a power loss.
AppResult<void> write_bytes_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace nimbrel::preview
