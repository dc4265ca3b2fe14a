#pragma once
// The commands over the conversion history. The record operations themselves
// are DatabaseManager's (create_conversion_history and the others).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/database/database_manager.hpp"

namespace nimbrel::storage {

// [total, success, failed].
Result<std::vector<std::int64_t>, std::string> get_conversion_statistics(DatabaseManager& db);

Result<std::vector<ConversionHistoryRecord>, std::string> get_conversion_history(
    DatabaseManager& db, std::optional<std::int64_t> limit);

// The statuses after which a conversion has its final outcome (completed_at).
bool is_final_status(std::string_view status);

}  // namespace nimbrel::storage
