/*
 * Checks the target path, makes its folder and passes the bytes to the shared atomic writer, with
 * sync on and errors worded for previews. Single writes and the batch share the folder check and
 * the options, so a staged file fails with the same words as one written alone. Staged files reach
 * their targets only through commit.
 */
#include "pdf/preview/session_files.hpp"

#include <fmt/format.h>

#include "infrastructure/atomic_file.hpp"

namespace nimbrel::preview {
namespace {

AtomicWriteOptions preview_write_options(bool is_json) {
  AtomicWriteOptions options;
  options.sync = true;
  // Captures is_json by value because the options outlive this call. A failed write step is an
  // internal error for JSON and a file error for raw bytes; the other steps give file errors for
  // both.
  options.describe_failure = [is_json](AtomicWriteStep step, const std::string& message) {
    switch (step) {
      case AtomicWriteStep::create_temp:
        return AppError::file(fmt::format("Failed to create preview temp file: {}", message));
      case AtomicWriteStep::write:
        return is_json ? AppError::internal(
                             fmt::format("Failed to serialize preview data: {}", message))
                       : AppError::file(fmt::format("Failed to write preview data: {}", message));
      case AtomicWriteStep::sync:
        return AppError::file(fmt::format("Failed to sync preview data: {}", message));
      // Falls out to the last return, which also answers for a step that no case names.
      case AtomicWriteStep::rename:
        break;
    }
    return AppError::file(fmt::format("Failed to persist preview data: {}", message));
  };
  return options;
}

// The target's folder, made when missing.
AppResult<void> prepare_folder(const std::filesystem::path& target) {
  const auto parent = target.parent_path();
  // "x.md" has no parent and "a/" has no filename; both are refused before any folder is made.
  if (parent.empty() || target.filename().empty())
    return AppError::file("Invalid preview output path");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  // A folder that already exists sets no error.
  if (ec)
    return AppError::file(fmt::format("Failed to create preview directory: {}", ec.message()));
  return {};
}

AppResult<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                             bool is_json) {
  if (auto folder = prepare_folder(target); !folder)
    return folder;
  return write_file_atomic(target, bytes, preview_write_options(is_json));
}

}  // namespace

AppResult<void> write_json_text_atomic(const std::filesystem::path& target,
                                       std::string_view json_text) {
  return write_atomic(target, json_text, true);
}

PreviewFileBatch::PreviewFileBatch() : batch_(preview_write_options(true)) {}

AppResult<void> PreviewFileBatch::stage_json_text(const std::filesystem::path& target,
                                                  std::string_view json_text) {
  if (auto folder = prepare_folder(target); !folder)
    return folder;
  return batch_.stage(target, json_text);
}

AppResult<void> PreviewFileBatch::commit() {
  return batch_.commit();
}

AppResult<void> write_bytes_atomic(const std::filesystem::path& target, std::string_view bytes) {
  return write_atomic(target, bytes, false);
}

}  // namespace nimbrel::preview
