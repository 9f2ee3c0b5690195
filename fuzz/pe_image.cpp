// A module file read as a PE image: headers, section table, export names and the module
// check, as the setup and doctor commands read the registered module.
#include "fuzz.h"
#include "winlogon/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  std::string bytes(fuzz::Text(data, size));
  winlogon::checkPE(bytes, winlogon::findArch("amd64"));
  auto img = winlogon::peImage::Parse(bytes);
  if (!img) return 0;
  fuzz::Require(img->sections.size() <= winlogon::kMaxSections, "at most 96 sections");
  fuzz::Require(img->directories.size() <= 16, "at most 16 data directories");
  for (const winlogon::peSection& s : img->sections) {
    auto r = img->readRVA(s.virtualAddress, 8);
    if (r) fuzz::Require(r->size() == 8, "a range read is as long as asked");
  }
  if (auto names = winlogon::exportNames(*img)) {
    fuzz::Require(names->size() <= winlogon::kMaxExportNames, "at most 4096 names");
    for (const std::string& n : *names) {
      fuzz::Require(n.size() <= 256, "a name is at most 256 bytes", n);
      fuzz::Require(n.empty() || (n.front() != ' ' && n.back() != ' '), "names are trimmed", n);
    }
  }
  return 0;
}
