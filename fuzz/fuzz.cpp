#include "fuzz.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quilo::fuzz {

const std::string& ScratchDir() {
  // Never destroyed: the removal at exit runs after the destructors of function statics.
  static const std::string* dir = [] {
    // In memory where possible: targets that force files to disk would otherwise measure the
    // disk, and a slow sync would pass for a hang.
    std::error_code ec;
    bool shm = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
    auto* pattern = new std::string(shm ? "/dev/shm/quilo-fuzz.XXXXXX" : "/tmp/quilo-fuzz.XXXXXX");
    if (!::mkdtemp(pattern->data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return pattern;
  }();
  return *dir;
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) std::abort();
}

}  // namespace quilo::fuzz
