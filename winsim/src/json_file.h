// Reading and writing the stand-in's small JSON files (sessions, machine facts, service
// states): decode errors become kErrorBadDatabase naming the file, and writes go through the
// file's lock and a whole-file replacement.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "store.h"

namespace winsim::internal {

// The decoded file, or nullopt when it does not exist.
Result<std::optional<nlohmann::json>> ReadJsonFile(const std::string& path);

// A kErrorBadDatabase error for the file with a reason.
Error BadFile(const std::string& path, std::string_view reason);

// Writes the document as the file's whole new content (indented, one line feed at the end).
Result<void> WriteJsonFile(const std::string& path, const nlohmann::json& doc, uint32_t mode);

}  // namespace winsim::internal
