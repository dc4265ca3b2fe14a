#pragma once
// The application's version: the build's own, from the project version in
// CMakeLists.txt. The version command, the About page, the update check and
// the failure reports all name this one, so they cannot disagree after an
// update.

#include <string_view>

namespace nimbrel {

inline constexpr std::string_view kAppVersion = NIMBREL_VERSION;

}  // namespace nimbrel
