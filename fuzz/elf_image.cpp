// A module file read as an ELF object: header, section table, dynamic symbols and the module
// check, as the Linux build's setup and doctor commands read the registered module.
#include "fuzz.h"
#include "winlogon/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  std::string bytes(fuzz::Text(data, size));
  winlogon::checkELF(bytes, winlogon::findArch("amd64"));
  auto img = winlogon::elfImage::Parse(bytes);
  if (!img) return 0;
  img->sharedObject();
  if (auto names = img->exportedSymbols()) {
    fuzz::Require(names->size() <= winlogon::kMaxExportNames, "at most 4096 names");
    for (const std::string& n : *names)
      fuzz::Require(n.size() <= 256 && n.find('\0') == std::string::npos,
                    "a name is at most 256 bytes without NUL", n);
  }
  return 0;
}
