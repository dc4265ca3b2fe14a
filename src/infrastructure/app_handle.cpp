#include "infrastructure/app_handle.hpp"

namespace nimbrel {

void ResourceDirCell::set(std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  if (!dir_)
    dir_ = std::move(dir);
}

std::optional<std::filesystem::path> ResourceDirCell::get() const {
  std::lock_guard lock(mutex_);
  return dir_;
}

ResourceDirCell& resource_dir_cell() {
  static ResourceDirCell cell;
  return cell;
}

}  // namespace nimbrel
