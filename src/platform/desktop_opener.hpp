#pragma once
// The opener: links and folders in the default application, files shown in
// the file manager (selected where the file manager supports it).

#include "infrastructure/app_handle.hpp"

namespace nimbrel::platform {

class DesktopOpener final : public Opener {
 public:
  Result<void, std::string> reveal_file(const std::filesystem::path& file) override;
  Result<void, std::string> open_path(const std::filesystem::path& path) override;
  Result<void, std::string> open_url(std::string_view url) override;
};

// Only web, e-mail and telephone links leave the application.
bool is_openable_url(std::string_view url);

}  // namespace nimbrel::platform
