// Test support for the module check: the module files built for the tests (in
// $QUILO_MODULE_IMAGES) and a writer of small PE32+ DLL images whose export table is laid out
// as a test needs it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/env.h"
#include "testing/testing.h"

namespace quilo::winlogon::test {

inline std::string ImagePath(const std::string& name) {
  return platform::LookupEnv("QUILO_MODULE_IMAGES").value_or(".") + "/" + name;
}

// The bytes of a built module file; empty when it cannot be read.
inline std::string ReadImage(const std::string& name) { return testing::ReadFile(ImagePath(name)); }

struct PEImageSpec {
  std::vector<std::string> names;  // the export name table, in order
  uint32_t exportRVA = 0x1000;     // data directory 0 (the export directory is at 0x1000)
  bool pe32 = false;               // a 32-bit optional header instead of PE32+
  uint32_t rawCut = 0;             // when set, the section's file data ends this many bytes
                                   // into the first name
};

// A DLL for amd64: headers, one section ".edata" at 0x1000 (file offset 0x200) holding the
// export directory, the name pointer table and the names.
inline std::string CraftPE(const PEImageSpec& spec) {
  auto put16 = [](std::string& s, size_t at, uint32_t v) {
    if (s.size() < at + 2) s.resize(at + 2);
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](std::string& s, size_t at, uint32_t v) {
    put16(s, at, v & 0xffff);
    put16(s, at + 2, v >> 16);
  };
  constexpr uint32_t kVA = 0x1000, kRaw = 0x200;
  std::string sec;
  uint32_t n = static_cast<uint32_t>(spec.names.size());
  put32(sec, 24, n);
  put32(sec, 32, kVA + 40);
  std::string strings;
  uint32_t firstName = 40 + 4 * n;
  for (uint32_t i = 0; i < n; ++i) {
    put32(sec, 40 + 4 * i, kVA + firstName + static_cast<uint32_t>(strings.size()));
    strings += spec.names[i];
    strings += '\0';
  }
  sec.resize(firstName);
  sec += strings;
  uint32_t rawSize = spec.rawCut ? firstName + spec.rawCut : static_cast<uint32_t>(sec.size());

  std::string img(kRaw, '\0');
  img[0] = 'M';
  img[1] = 'Z';
  put32(img, 0x3c, 0x40);
  img.replace(0x40, 4, std::string("PE\0\0", 4));
  const uint32_t fh = 0x44, opt = fh + 20, optSize = spec.pe32 ? 224 : 240;
  put16(img, fh, 0x8664);
  put16(img, fh + 2, 1);
  put16(img, fh + 16, optSize);
  put16(img, fh + 18, 0x2022);  // DLL, executable image, large addresses
  put16(img, opt, spec.pe32 ? 0x10b : 0x20b);
  const uint32_t dirs = spec.pe32 ? 96 : 112;
  put32(img, opt + dirs - 4, 16);
  put32(img, opt + dirs, spec.exportRVA);
  put32(img, opt + dirs + 4, 40);
  const uint32_t table = opt + optSize;
  img.replace(table, 6, ".edata");
  put32(img, table + 8, static_cast<uint32_t>(sec.size()));
  put32(img, table + 12, kVA);
  put32(img, table + 16, rawSize);
  put32(img, table + 20, kRaw);
  img.resize(kRaw);
  return img + sec.substr(0, rawSize);
}

}  // namespace quilo::winlogon::test
