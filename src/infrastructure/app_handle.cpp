/*
 * Keeps a locked registry of callbacks for page events, and a set-once path shared by the whole
 * process. Registration returns the id that later removes the entry. Delivery collects the
 * matching entries under the lock and calls them after releasing it, in order of registration
 * because the map is sorted by id.
 */
#include "infrastructure/app_handle.hpp"

#include <iterator>
#include <vector>

namespace nimbrel {

std::uint64_t EventListeners::listen(std::string event, std::string from, Listener listener) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  entries_[id] = {std::move(event), std::move(from), false,
                  std::make_shared<Listener>(std::move(listener))};
  return id;
}

std::uint64_t EventListeners::once(std::string event, std::string from, Listener listener) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  entries_[id] = {std::move(event), std::move(from), true,
                  std::make_shared<Listener>(std::move(listener))};
  return id;
}

void EventListeners::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

void EventListeners::deliver(const PageEvent& event) {
  std::vector<std::shared_ptr<Listener>> matching;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const Entry& entry = it->second;
      if (entry.event != event.name || (!entry.from.empty() && entry.from != event.source)) {
        ++it;
        continue;
      }
      // The copied pointer keeps the callable alive if an earlier listener of this round removes
      // its entry; it is still called then.
      matching.push_back(entry.listener);
      // Erased under the lock, so two concurrent deliveries cannot both run a one-time listener.
      it = entry.once ? entries_.erase(it) : std::next(it);
    }
  }
  // A listener may register or remove listeners itself.
  for (const auto& listener : matching)
    (*listener)(event);
}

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
