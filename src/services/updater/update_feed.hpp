#pragma once
// The update manifest: semantic versions, its release time, and the strict
// reading of the one JSON document the feed serves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/result.hpp"

namespace nimbrel::updater {

// The platform entry this program installs.
inline constexpr std::string_view kPlatform = "linux-x86_64";

// A version by Semantic Versioning 2.0.0.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;
};

std::optional<SemVer> parse_semver(std::string_view text);
// Precedence: negative, zero or positive; build metadata does not count.
int compare(const SemVer& a, const SemVer& b);

// An RFC 3339 time written as "2025-10-01 12:00:00.0 +00:00:00": the date,
// the time with unpadded hours and the fraction without trailing zeros (at
// least one digit), and the UTC offset as written, with seconds.
std::optional<std::string> format_release_time(std::string_view rfc3339);

struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  // Only the JSON value true.
  bool required = false;
  std::string url;
  std::string signature;
};

// Reads the manifest text; none when `current_version` is as new or newer.
Result<std::optional<UpdateOffer>, std::string> read_manifest(std::string_view text,
                                                              std::string_view current_version);

}  // namespace nimbrel::updater
