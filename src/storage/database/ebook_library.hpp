#pragma once
// The library commands of the Library screen. The record operations are
// DatabaseManager's (list_ebooks_library, add_ebook_to_library,
// upsert_ebook_for_conversion and the updates behind these commands).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/database/database_manager.hpp"

namespace nimbrel::storage {

Result<std::vector<EbookLibraryRecord>, std::string> get_ebooks_library(
    DatabaseManager& db, std::optional<std::int64_t> limit);
Result<std::string, std::string> update_ebook_favorite(DatabaseManager& db,
                                                       const std::string& ebook_id,
                                                       bool is_favorite);
Result<std::string, std::string> update_ebook_tags(DatabaseManager& db, const std::string& ebook_id,
                                                   const std::vector<std::string>& tags);
Result<std::string, std::string> update_ebook_notes(DatabaseManager& db,
                                                    const std::string& ebook_id,
                                                    const std::optional<std::string>& notes);
Result<std::string, std::string> update_ebook_last_accessed(DatabaseManager& db,
                                                            const std::string& ebook_id);
Result<std::string, std::string> delete_ebook_from_library(DatabaseManager& db,
                                                           const std::string& ebook_id,
                                                           bool delete_file);
Result<std::vector<EbookLibraryRecord>, std::string> search_ebooks(DatabaseManager& db,
                                                                   const std::string& query);

// The stored form of a tag list: compact JSON, non-ASCII kept as UTF-8.
std::string encode_tags(const std::vector<std::string>& tags);
// A stored tags value; anything but a JSON array of strings reads as empty.
std::vector<std::string> decode_tags(std::string_view text);

}  // namespace nimbrel::storage
