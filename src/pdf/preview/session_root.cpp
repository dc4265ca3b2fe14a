#include "pdf/preview/session_root.hpp"

#include "infrastructure/paths.hpp"
#include "infrastructure/uuid.hpp"

namespace nimbrel::preview {

std::filesystem::path preview_sessions_root() {
  return paths::data_root() / "preview_sessions";
}

bool has_pending_checkpoint(std::string_view id) {
  // Only a UUID names a session folder; anything else could step outside the root.
  auto canonical = uuid::parse(id);
  if (!canonical)
    return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(
      preview_sessions_root() / std::string(id) / "pending_conversion.json", ec);
}

}  // namespace nimbrel::preview
