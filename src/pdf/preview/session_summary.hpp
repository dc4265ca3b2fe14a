#pragma once
// What the library's merged history list reads of a preview session. The
// session module extends this record with the rest of its fields.

#include <cstdint>
#include <string>

namespace nimbrel::preview {

struct PreviewSessionSummary {
  // The session's folder name.
  std::string session_id;
  // The conversion_history row of the session.
  std::string history_id;
  // The book title as last saved.
  std::string title;
  // Unix seconds; orders the session listing, newest first.
  std::int64_t updated_at = 0;
};

}  // namespace nimbrel::preview
