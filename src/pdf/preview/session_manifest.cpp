/*
 * Reads, checks and writes a session's session.json. Reading by id finds the folder, loads the
 * bytes up to a bound and hands them to the parser, which callers already holding the bytes can
 * use directly.
 */
#include "pdf/preview/session_manifest.hpp"

#include <fmt/format.h>

#include "infrastructure/atomic_file.hpp"
#include "infrastructure/session_root.hpp"
#include "pdf/preview/session_files.hpp"

namespace nimbrel::preview {

AppResult<PreviewSessionManifest> read_preview_manifest(std::string_view session_id) {
  auto dir = preview_session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  auto bytes = read_own_file(*dir / "session.json", kMaxManifestBytes);
  if (!bytes)
    return AppError::file(
        fmt::format("Failed to read preview session: {}",
                    own_file_failure(bytes.error(), "session.json", "the session")));
  return parse_preview_manifest(*bytes, session_id);
}

AppResult<PreviewSessionManifest> parse_preview_manifest(std::string_view bytes,
                                                         std::string_view expected_id) {
  auto parsed = json::from_text<PreviewSessionManifest>(bytes);
  if (!parsed)
    return AppError::parse(fmt::format("Invalid preview session: {}", parsed.error()));
  // Checked before the id, so a record wrong in both is reported by its version.
  if (parsed->schema_version != 1)
    return AppError::processing(
        fmt::format("Unsupported preview session version {}", parsed->schema_version));
  // Catches a folder whose session.json names another session; writing such a record back would
  // land in that other session's folder.
  if (parsed->session_id != expected_id)
    return AppError::processing("Preview session identity mismatch");
  return std::move(parsed).value();
}

AppResult<void> write_preview_manifest(const PreviewSessionManifest& manifest) {
  auto dir = preview_session_dir(manifest.session_id);
  if (!dir)
    return std::move(dir).error();
  return write_json_atomic(*dir / "session.json", manifest);
}

}  // namespace nimbrel::preview
