#pragma once
// The device identity: 32 hexadecimal digits in `.device_id` of the data
// folder, created on first need (or imported from the older product's
// folder) and never changed afterwards.

#include <filesystem>
#include <optional>
#include <string>

#include "infrastructure/error.hpp"

namespace nimbrel {

// Reads or creates the identity. Creation is serialised within the process
// and the file is written atomically, so concurrent first calls agree.
AppResult<std::string> get_or_create_device_id();

// The identity stored in `path`, or none (problems are logged as warnings).
std::optional<std::string> read_device_id_file(const std::filesystem::path& path);
AppResult<void> write_device_id_file(const std::filesystem::path& path, const std::string& id);

}  // namespace nimbrel
