/*
 * Parses and writes whole JSON files, turning parse exceptions into errors that name the file.
 */
#include "json_file.h"

namespace winsim::internal {

Error BadFile(const std::string& path, std::string_view reason) {
  return MakeError(kErrorBadDatabase, path, reason);
}

Result<std::optional<nlohmann::json>> ReadJsonFile(const std::string& path) {
  auto text = ReadOptional(path);
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<nlohmann::json>();
  try {
    return std::optional<nlohmann::json>(nlohmann::json::parse(**text));
  } catch (const nlohmann::json::exception& e) {
    return Fail(BadFile(path, e.what()));
  }
}

// No lock is taken in this function; a caller that reads, changes and writes back holds one
// throughout, as SetMachineFacts does.
Result<void> WriteJsonFile(const std::string& path, const nlohmann::json& doc, uint32_t mode) {
  std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return ReplaceFile(path, text, mode);
}

}  // namespace winsim::internal
