/*
 * Keeps pending conversions in one mutex-guarded map that is created on first use and shared by
 * the whole process.
 */
#include "pdf/pending_conversions.hpp"

#include <map>
#include <mutex>

namespace nimbrel::pdf::pending_conversions {
namespace {

struct PendingMap {
  std::mutex mutex;
  std::map<std::string, PendingConversion> records;
};

PendingMap& pending_map() {
  static PendingMap map;
  return map;
}

}  // namespace

void insert(PendingConversion record) {
  auto& map = pending_map();
  std::lock_guard lock(map.mutex);
  // The key is copied out first because the record, id included, is moved into the map next.
  auto id = record.conversion_id;
  map.records.insert_or_assign(std::move(id), std::move(record));
}

std::optional<PendingConversion> take(const std::string& conversion_id) {
  auto& map = pending_map();
  std::lock_guard lock(map.mutex);
  // Extracting unlinks the node, so the record can be moved out instead of copied.
  auto node = map.records.extract(conversion_id);
  if (node.empty())
    return std::nullopt;
  return std::move(node.mapped());
}

std::optional<PendingConversion> copy(const std::string& conversion_id) {
  auto& map = pending_map();
  std::lock_guard lock(map.mutex);
  auto it = map.records.find(conversion_id);
  if (it == map.records.end())
    return std::nullopt;
  return it->second;
}

}  // namespace nimbrel::pdf::pending_conversions
