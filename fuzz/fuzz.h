// Helpers shared by the fuzz targets: the input as text, inputs in several parts, a scratch
// folder for targets that feed files, and property checks whose failure ends the run as a
// finding (libFuzzer keeps the input that caused it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The parts of text between separators (n parts at most; the last takes the rest).
inline std::vector<std::string_view> Split(std::string_view text, char sep, size_t n = SIZE_MAX) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

// Ends the run when a property does not hold.
inline void Require(bool ok, std::string_view what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// A folder of this process for the files a target writes, made once.
const std::string& ScratchDir();

// Replaces the file at path with data.
void WriteFile(const std::string& path, std::string_view data);

}  // namespace quilo::fuzz
