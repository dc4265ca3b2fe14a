#include "pdf/preview/session_snapshots.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "infrastructure/atomic_file.hpp"
#include "infrastructure/uuid.hpp"
#include "pdf/preview/ocr_checkpoint.hpp"
#include "pdf/preview/session_files.hpp"
#include "pdf/preview/session_root.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;

std::string_view kind_name(SnapshotKind kind) {
  return kind == SnapshotKind::draft ? "draft" : "committed";
}

std::string errno_text() {
  return std::error_code(errno, std::generic_category()).message();
}

// An entry counts as there when its metadata can be read (links not followed).
bool can_inspect(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool is_plain_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

AppResult<fs::path> session_dir(std::string_view session_id) {
  return preview_session_dir(session_id);
}

// Swaps two existing entries in one step. Returns 0, or -1 with errno; where
// the file system cannot exchange, errno is EINVAL or ENOSYS.
int exchange_entries(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

bool exchange_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// A staged copy reaches the disk before it replaces anything.
bool flush_folder_filesystem(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool ok = ::syncfs(fd) == 0;
  ::close(fd);
  return ok;
}

// The renames inside `folder` made durable.
void flush_folder_entry(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

AppResult<void> remove_tree(const fs::path& path, std::string_view message) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec)
    return AppError::file(fmt::format(fmt::runtime(message), ec.message()));
  return {};
}

// Moves a staged entry into the working copy's place in one step when an
// entry is already there (the old one then lies at `staged` until removed);
// file systems that cannot exchange get a removal and a rename.
AppResult<void> swap_into_place(const fs::path& staged, const fs::path& target,
                                std::string_view reset_error, std::string_view restore_error) {
  if (can_inspect(target)) {
    if (exchange_entries(staged, target) == 0)
      return {};
    if (!exchange_unsupported(errno))
      return AppError::file(fmt::format(fmt::runtime(restore_error), errno_text()));
    if (auto removed = remove_tree(target, reset_error); !removed)
      return removed;
  }
  if (::rename(staged.c_str(), target.c_str()) != 0)
    return AppError::file(fmt::format(fmt::runtime(restore_error), errno_text()));
  return {};
}

AppResult<PreviewSessionManifest> rewrite_ready(std::string_view session_id, bool touch) {
  auto manifest = read_preview_manifest(session_id);
  if (!manifest)
    return std::move(manifest).error();
  manifest->status = PreviewSessionStatus::ready;
  if (touch)
    manifest->updated_at = unix_now();
  if (auto written = write_preview_manifest(*manifest); !written)
    return std::move(written).error();
  return std::move(manifest).value();
}

}  // namespace

AppResult<void> copy_preview_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec)
    return AppError::file(fmt::format("Failed to create preview snapshot: {}", ec.message()));
  fs::directory_iterator it(source, ec);
  if (ec)
    return AppError::file(fmt::format("Failed to read preview state: {}", ec.message()));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec)
      return AppError::file(fmt::format("Failed to inspect preview state: {}", ec.message()));
    const auto status = it->symlink_status(ec);
    if (ec)
      return AppError::file(fmt::format("Failed to inspect preview state: {}", ec.message()));
    const auto name = it->path().filename();
    if (fs::is_symlink(status))
      continue;
    if (fs::is_directory(status)) {
      if (auto copied = copy_preview_tree(it->path(), destination / name); !copied)
        return copied;
      continue;
    }
    fs::copy_file(it->path(), destination / name, fs::copy_options::overwrite_existing, ec);
    if (ec)
      return AppError::file(fmt::format("Failed to copy preview file: {}", ec.message()));
  }
  if (ec)
    return AppError::file(fmt::format("Failed to inspect preview state: {}", ec.message()));
  return {};
}

AppResult<void> snapshot_preview_state(std::string_view session_id, SnapshotKind kind) {
  auto dir = session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  const auto folder = *dir;
  const std::string kind_text(kind_name(kind));
  const auto target = folder / kind_text;
  const auto token = uuid::new_v4();
  const auto staging = folder / fmt::format(".{}-next-{}", kind_text, token);
  const auto previous = folder / fmt::format(".{}-previous-{}", kind_text, token);

  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec)
    return AppError::file(fmt::format("Failed to create preview state: {}", ec.message()));
  fs::copy_file(folder / "session.json", staging / "session.json",
                fs::copy_options::overwrite_existing, ec);
  if (ec)
    return AppError::file(fmt::format("Failed to snapshot preview manifest: {}", ec.message()));
  if (auto copied = copy_preview_tree(folder / "pages", staging / "pages"); !copied)
    return copied;
  if (is_folder(folder / "cover")) {
    if (auto copied = copy_preview_tree(folder / "cover", staging / "cover"); !copied)
      return copied;
  }
  if (!flush_folder_filesystem(staging))
    return AppError::file(fmt::format("Failed to create preview state: {}", errno_text()));

  if (can_inspect(target)) {
    // One step: the kind's folder is never missing, and the old snapshot
    // lies in the staging folder afterwards.
    if (exchange_entries(staging, target) == 0) {
      flush_folder_entry(folder);
      return remove_tree(staging, "Failed to clean previous preview snapshot: {}");
    }
    if (!exchange_unsupported(errno)) {
      const auto error = errno_text();
      fs::remove_all(staging, ec);
      return AppError::file(fmt::format("Failed to commit preview snapshot: {}", error));
    }
    if (::rename(target.c_str(), previous.c_str()) != 0)
      return AppError::file(fmt::format("Failed to rotate preview snapshot: {}", errno_text()));
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    const auto error = errno_text();
    if (can_inspect(previous))
      ::rename(previous.c_str(), target.c_str());
    fs::remove_all(staging, ec);
    return AppError::file(fmt::format("Failed to commit preview snapshot: {}", error));
  }
  flush_folder_entry(folder);
  if (can_inspect(previous))
    return remove_tree(previous, "Failed to clean previous preview snapshot: {}");
  return {};
}

AppResult<void> restore_preview_snapshot(std::string_view session_id, SnapshotKind kind) {
  auto dir = session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  const auto folder = *dir;
  const auto snapshot = folder / std::string(kind_name(kind));
  if (!is_plain_file(snapshot / "session.json") || !is_folder(snapshot / "pages"))
    return AppError::not_found("Preview snapshot was not found");

  const auto staging = folder / fmt::format(".working-next-{}", uuid::new_v4());
  if (auto copied = copy_preview_tree(snapshot, staging); !copied)
    return copied;
  if (!flush_folder_filesystem(staging))
    return AppError::file(fmt::format("Failed to create preview snapshot: {}", errno_text()));

  if (auto swapped =
          swap_into_place(staging / "pages", folder / "pages", "Failed to reset preview pages: {}",
                          "Failed to restore preview pages: {}");
      !swapped)
    return swapped;
  if (is_folder(staging / "cover")) {
    if (auto swapped = swap_into_place(staging / "cover", folder / "cover",
                                       "Failed to reset preview cover: {}",
                                       "Failed to restore preview cover: {}");
        !swapped)
      return swapped;
  } else if (can_inspect(folder / "cover")) {
    if (auto removed = remove_tree(folder / "cover", "Failed to reset preview cover: {}"); !removed)
      return removed;
  }
  auto manifest = read_file_bytes(staging / "session.json");
  if (!manifest)
    return AppError::file(
        fmt::format("Failed to restore preview manifest: {}", manifest.error().message()));
  if (auto written = write_bytes_atomic(folder / "session.json", *manifest); !written)
    return written;
  flush_folder_entry(folder);
  return remove_tree(staging, "Failed to clean preview staging: {}");
}

AppResult<void> ensure_committed_snapshot(std::string_view session_id) {
  auto dir = session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  if (is_plain_file(*dir / "committed" / "session.json"))
    return {};
  return snapshot_preview_state(session_id, SnapshotKind::committed);
}

AppResult<PreviewSessionSummary> save_preview_draft(std::string_view session_id) {
  auto manifest = read_preview_manifest(session_id);
  if (!manifest)
    return std::move(manifest).error();
  if (manifest->status != PreviewSessionStatus::ready)
    return AppError::bad_request("Preview session is not editable");
  if (auto ensured = ensure_committed_snapshot(session_id); !ensured)
    return std::move(ensured).error();
  if (auto taken = snapshot_preview_state(session_id, SnapshotKind::draft); !taken)
    return std::move(taken).error();
  return summarize_preview_session(*manifest, true);
}

AppResult<void> discard_preview_working(std::string_view session_id) {
  if (auto ensured = ensure_committed_snapshot(session_id); !ensured)
    return ensured;
  auto dir = session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  const auto kind = is_plain_file(*dir / "draft" / "session.json") ? SnapshotKind::draft
                                                                   : SnapshotKind::committed;
  if (auto restored = restore_preview_snapshot(session_id, kind); !restored)
    return restored;
  if (auto ready = rewrite_ready(session_id, false); !ready)
    return std::move(ready).error();
  return {};
}

AppResult<PreviewSessionSummary> commit_exported_session(std::string_view session_id) {
  auto manifest = rewrite_ready(session_id, true);
  if (!manifest)
    return std::move(manifest).error();
  if (auto taken = snapshot_preview_state(session_id, SnapshotKind::committed); !taken)
    return std::move(taken).error();
  auto dir = session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  if (can_inspect(*dir / "draft")) {
    if (auto removed = remove_tree(*dir / "draft", "Failed to clear preview draft: {}"); !removed)
      return std::move(removed).error();
  }
  return summarize_preview_session(*manifest, true);
}

AppResult<void> mark_session_ready(std::string_view session_id) {
  if (auto ready = rewrite_ready(session_id, true); !ready)
    return std::move(ready).error();
  return {};
}

AppResult<PreviewSessionManifest> discard_preview_session(std::string_view session_id) {
  auto dir = session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  auto manifest = read_preview_manifest(session_id);
  if (!manifest) {
    auto checkpoint = read_ocr_checkpoint(*dir, session_id);
    if (!checkpoint)
      return std::move(checkpoint).error();
    const auto& pending = checkpoint->pending;
    PreviewSessionManifest made;
    made.schema_version = 1;
    made.session_id = std::string(session_id);
    made.title = pending.ebook_title;
    made.author = pending.ebook_author;
    made.source_pdf_path = pending.source_pdf_path;
    made.start_page = pending.start_page;
    made.end_page = pending.end_page;
    made.page_count = static_cast<std::uint64_t>(pending.end_page) - pending.start_page + 1;
    made.created_at = checkpoint->created_at;
    made.updated_at = checkpoint->updated_at;
    made.status = PreviewSessionStatus::preparing;
    made.history_id = checkpoint->history_id;
    manifest = std::move(made);
  }
  if (auto removed = remove_tree(*dir, "Failed to discard preview draft: {}"); !removed)
    return std::move(removed).error();
  return std::move(manifest).value();
}

}  // namespace nimbrel::preview
